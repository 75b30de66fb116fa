# MariaDB Connector/C, built from third_party/mariadb-connector-c as one static
# library (target mariadb_client). Every login method the program accepts is
# built in, the ones that would hand out the password readable are not built,
# and the library is compiled without dynamic plugin loading, so the executable
# never opens a shared object. Its own CMake build runs apart (ExternalProject)
# so that its flags, checks and install rules stay out of this project.
include(ExternalProject)
include(${CMAKE_CURRENT_LIST_DIR}/vendored_source.cmake)

# The release with its local patches (third_party/mariadb-connector-c/patches),
# in the build folder; its character set table rewritten without pointers,
# which a static PIE's start-up would write (scripts/relocation_free/).
wiki_vendored_source(mariadb-connector-c MARIADB_CLIENT_SOURCE_DIR
                     GENERATE scripts/relocation_free/connector_charsets.py libmariadb/ma_charset.c)
set(MARIADB_CLIENT_BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/mariadb-connector-c-build)
set(MARIADB_CLIENT_LIBRARY ${MARIADB_CLIENT_BINARY_DIR}/libmariadb/libmariadbclient.a)

# Sections per function, so that the static link drops what is never called;
# hardened and with its paths renamed as our code is (cmake/hardening.cmake,
# cmake/reproducible.cmake). Format checks: no printf-family call may take a
# format that is not a literal (a server's text must go through "%s"). Under
# the sanitizer build the library is instrumented for AddressSanitizer and
# UBSan like our code.
set(mariadb_client_c_flags
    "-ffunction-sections -fdata-sections -Wformat -Wformat-security -Wformat-nonliteral -Werror=format-security ${WIKI_HARDENING_C_FLAGS} ${WIKI_REPRODUCIBLE_C_FLAGS}")
set(mariadb_client_link_flags "${WIKI_HARDENING_LINK_FLAGS}")
if(WIKI_SANITIZE)
  string(APPEND mariadb_client_c_flags " -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer")
  set(mariadb_client_link_flags "-fsanitize=address,undefined")
endif()
# A build that instruments the library its own way (the fuzz build) adds its
# flags here, and any further options of the library's build.
string(APPEND mariadb_client_c_flags " ${MARIADB_CLIENT_EXTRA_C_FLAGS}")
string(APPEND mariadb_client_link_flags " ${MARIADB_CLIENT_EXTRA_C_FLAGS}")

if(CMAKE_GENERATOR MATCHES "Makefiles")
  # Shares the job slots of the make that runs it.
  set(mariadb_client_build $(MAKE) mariadbclient)
else()
  set(mariadb_client_build ${CMAKE_COMMAND} --build <BINARY_DIR> --target mariadbclient)
endif()

ExternalProject_Add(mariadb_connector_c
  SOURCE_DIR ${MARIADB_CLIENT_SOURCE_DIR}
  BINARY_DIR ${MARIADB_CLIENT_BINARY_DIR}
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DCMAKE_C_FLAGS=${mariadb_client_c_flags}
    -DCMAKE_EXE_LINKER_FLAGS=${mariadb_client_link_flags}
    -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF
    --no-warn-unused-cli
    -DWITH_UNIT_TESTS=OFF
    -DWITH_DYNCOL=OFF
    -DWITH_CURL=OFF
    # TLS, RSA and hashes from the AWS-LC build of cmake/tls_library.cmake,
    # through the library's OpenSSL interface.
    -DWITH_SSL=OPENSSL
    -DOPENSSL_ROOT_DIR=${TLS_LIBRARY_BINARY_DIR}
    -DOPENSSL_INCLUDE_DIR=${TLS_LIBRARY_INCLUDE_DIR}
    -DOPENSSL_SSL_LIBRARY=${TLS_LIBRARY_SSL}
    -DOPENSSL_CRYPTO_LIBRARY=${TLS_LIBRARY_CRYPTO}
    -DWITH_EXTERNAL_ZLIB=ON
    -DDEFAULT_CHARSET=utf8mb4
    # No server may ask for a client file (LOAD DATA LOCAL), whatever the query.
    -DENABLED_LOCAL_INFILE=OFF
    # Login methods: all built in, none loadable.
    -DCLIENT_PLUGIN_MYSQL_NATIVE_PASSWORD=STATIC
    -DCLIENT_PLUGIN_CACHING_SHA2_PASSWORD=STATIC
    -DCLIENT_PLUGIN_SHA256_PASSWORD=STATIC
    -DCLIENT_PLUGIN_CLIENT_ED25519=STATIC
    # They send the password readable (clear text; a prompt's answer), or an
    # old hash that is easily reversed.
    -DCLIENT_PLUGIN_MYSQL_CLEAR_PASSWORD=OFF
    -DCLIENT_PLUGIN_DIALOG=OFF
    -DCLIENT_PLUGIN_MYSQL_OLD_PASSWORD=OFF
    # Would link Kerberos, curl or zstd, or are never used.
    -DCLIENT_PLUGIN_AUTH_GSSAPI_CLIENT=OFF
    -DCLIENT_PLUGIN_REMOTE_IO=OFF
    -DCLIENT_PLUGIN_ZSTD=OFF
    -DCLIENT_PLUGIN_REPLICATION=OFF
    # Taken as absent by the library's own checks: no dlopen (see its
    # patch 0002-no-dynamic-plugins: no dynamic plugins at all), and no look-up of
    # the system account for an empty user name (the C library would load
    # name-service modules for it).
    -DHAVE_DLOPEN=0
    -DHAVE_GETPWUID=0
    -DHAVE_CUSERID=0
    ${MARIADB_CLIENT_EXTRA_ARGS}
  DEPENDS aws_lc mariadb-connector-c_source
  BUILD_COMMAND ${mariadb_client_build}
  # Its own make decides what changed in the patched copy.
  BUILD_ALWAYS TRUE
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${MARIADB_CLIENT_LIBRARY})

# The public headers are those of the patched copy plus the generated ones.
file(MAKE_DIRECTORY ${MARIADB_CLIENT_BINARY_DIR}/include)
add_library(mariadb_client STATIC IMPORTED GLOBAL)
set_target_properties(mariadb_client PROPERTIES
  IMPORTED_LOCATION ${MARIADB_CLIENT_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES "${MARIADB_CLIENT_SOURCE_DIR}/include;${MARIADB_CLIENT_BINARY_DIR}/include"
  # AWS-LC for TLS and the login methods' hashing and RSA; zlib for the
  # compression code it always carries.
  INTERFACE_LINK_LIBRARIES "tls_ssl;tls_crypto;z;pthread")
add_dependencies(mariadb_client mariadb_connector_c)
