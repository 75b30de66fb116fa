# Run at install time (cmake --install, and cpack's staging): the files that
# name the installed program carry the prefix given then, not the one the
# build was configured with. cmake --install --prefix /usr/local gets units
# that start /usr/local/bin/wiki_query; the package, /usr/bin/wiki_query.
#
# Set before this runs: WIKI_SOURCE_DIR, WIKI_BINARY_DIR.
set(CMAKE_INSTALL_FULL_BINDIR ${CMAKE_INSTALL_PREFIX}/bin)
set(WIKI_FULL_DOC_DIR ${CMAKE_INSTALL_PREFIX}/share/doc/wiki-query)
# One folder per prefix: installs for two prefixes may run at once.
set(units ${WIKI_BINARY_DIR}/installed-units${CMAKE_INSTALL_PREFIX})
foreach(unit wiki-query@.service wiki-query-metrics@.service)
  configure_file(${WIKI_SOURCE_DIR}/packaging/systemd/${unit}.in ${units}/${unit} @ONLY)
endforeach()
file(INSTALL ${units}/wiki-query@.service ${WIKI_SOURCE_DIR}/packaging/systemd/wiki-query@.socket
             ${units}/wiki-query-metrics@.service
             ${WIKI_SOURCE_DIR}/packaging/systemd/wiki-query-metrics@.timer
     DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
# Debian's configuration lives in /etc for the prefix /usr, as GNUInstallDirs
# has it; under another prefix, in its etc/.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconf /etc)
else()
  set(sysconf ${CMAKE_INSTALL_PREFIX}/etc)
endif()
file(INSTALL ${WIKI_SOURCE_DIR}/packaging/logrotate/wiki-query DESTINATION ${sysconf}/logrotate.d)
