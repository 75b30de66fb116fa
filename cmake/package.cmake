# The version header, the installed layout and the Debian package.
#
#   cmake --install BUILD --prefix DIR   bin/, share/man/man1/, share/doc/wiki-query/,
#                                        lib/systemd/system/, etc/logrotate.d/ (/etc
#                                        for the prefix /usr)
#   cpack --config BUILD/CPackConfig.cmake -G DEB

configure_file(${CMAKE_CURRENT_LIST_DIR}/wiki_query_version.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/wiki_query_version.h @ONLY)
target_include_directories(wiki_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

set(WIKI_DOC_DIR share/doc/wiki-query)
install(TARGETS wiki_query RUNTIME DESTINATION bin)
install(FILES doc/wiki_query.1 DESTINATION share/man/man1)
# The service's units, templates with one instance per wiki, not enabled,
# written for the prefix given at install time; and its log rotation.
install(CODE "set(WIKI_SOURCE_DIR \"${CMAKE_CURRENT_SOURCE_DIR}\")
              set(WIKI_BINARY_DIR \"${CMAKE_CURRENT_BINARY_DIR}\")")
install(SCRIPT cmake/install_units.cmake)
install(FILES README.md packaging/copyright DESTINATION ${WIKI_DOC_DIR})
install(FILES packaging/examples/wiki-query.default DESTINATION ${WIKI_DOC_DIR}/examples)
install(DIRECTORY licenses/ DESTINATION ${WIKI_DOC_DIR}/licenses)
install(FILES third_party/mariadb-connector-c/COPYING.LIB DESTINATION ${WIKI_DOC_DIR}/licenses
        RENAME mariadb-connector-c.COPYING.LIB)
install(FILES third_party/aws-lc/LICENSE DESTINATION ${WIKI_DOC_DIR}/licenses
        RENAME aws-lc.LICENSE)

# Debian names the architecture its own way; the build's target decides it,
# not the machine that builds.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(WIKI_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(WIKI_DEB_ARCH amd64)
else()
  set(WIKI_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(WIKI_PACKAGE_MAINTAINER "wiki_query maintainers <wiki-query@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
configure_file(packaging/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog @ONLY)

set(CPACK_GENERATOR DEB)
# Our code is MIT; packaging/copyright also names each built-in library's licence.
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_NAME wiki-query)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${WIKI_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "query program of a wiki engine")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${WIKI_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
# The executable is static: nothing to depend on at run time.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# What the package puts in /etc is the administrator's to edit: an upgrade
# asks before replacing it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The wiki's web server starts wiki_query once per request with a route name
and its arguments; it reads the wiki's database (an SQLite file or a
MySQL/MariaDB server) and writes one JSON reply on standard output.

One statically linked executable with SQLite, MariaDB Connector/C, AWS-LC
and zlib built in.")
# Debian's layout for what cmake --install leaves plain: gzipped manual page
# and changelog, lintian's notes on the static executable.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_layout.cmake)
# Variables named CPACK_* reach that script through CPackConfig.cmake.
set(CPACK_WIKI_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog)
set(CPACK_WIKI_LINTIAN_OVERRIDES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/lintian-overrides)
include(CPack)

if(WIKI_TESTS)
  target_compile_definitions(e2e_tests PRIVATE WIKI_EXPECTED_VERSION="${PROJECT_VERSION}")

  find_program(WIKI_MANDOC mandoc)
  if(WIKI_MANDOC)
    add_test(NAME man_page_lint
             COMMAND ${WIKI_MANDOC} -T lint -W style ${CMAKE_CURRENT_SOURCE_DIR}/doc/wiki_query.1)
  else()
    message(STATUS "mandoc not found: the manual page goes unchecked")
  endif()
  # Packaging a sanitizer build would prove nothing about the shipped one.
  if(WIKI_STATIC)
    add_test(NAME package_answers_demo
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_package.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(package_answers_demo PROPERTIES TIMEOUT 300)
    # The bill of materials, made from this build, names what --version does.
    add_test(NAME bill_of_materials_matches_version
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_sbom.py --from-build ${CMAKE_BINARY_DIR})
    # A tree exported without its history (a release tarball) still dates
    # the bill of materials and the release, with no Git installed.
    add_test(NAME source_date_without_git
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/release/source_date_test.sh ${CMAKE_BINARY_DIR})
  endif()
endif()
