# Run by cpack on the staged package tree: what Debian expects beyond the
# installed layout. gzip -n keeps names and times out, so the package
# builds the same twice.
set(root ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(doc ${root}/share/doc/wiki-query)

function(gzip_to source destination)
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${destination}
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()

gzip_to(${root}/share/man/man1/wiki_query.1 ${root}/share/man/man1/wiki_query.1.gz)
file(REMOVE ${root}/share/man/man1/wiki_query.1)
gzip_to(${CPACK_WIKI_CHANGELOG} ${doc}/changelog.gz)
file(MAKE_DIRECTORY ${root}/share/lintian/overrides)
file(COPY_FILE ${CPACK_WIKI_LINTIAN_OVERRIDES} ${root}/share/lintian/overrides/wiki-query)
