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

# Every mode explicit: what install, gzip and the copy above leave depends on
# the umask and on the checkout's modes (0664 under umask 002).
file(GLOB_RECURSE staged LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
list(APPEND staged ${CPACK_TEMPORARY_DIRECTORY})
foreach(path IN LISTS staged)
  if(IS_DIRECTORY ${path} OR path MATCHES "/bin/[^/]+$")
    file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
