# AWS-LC, built from third_party/aws-lc: TLS for the MySQL client, its login
# methods' RSA and hashes, and the SHA-224 route. It replaces the system's
# OpenSSL 3.0, whose set-up in every new process cost several milliseconds
# per request over TLS. Only the two static libraries are built, once per
# build directory, with the pre-generated assembly (no Go, no Perl).
include(ExternalProject)
include(${CMAKE_CURRENT_LIST_DIR}/vendored_source.cmake)

# The release with its local patches, in the build folder; its built-in
# object table rewritten without pointers, which a static PIE's start-up would
# write (scripts/relocation_free/).
wiki_vendored_source(aws-lc TLS_LIBRARY_SOURCE_DIR
                     GENERATE scripts/relocation_free/aws_lc_objects.py crypto/obj/obj_dat.h)
set(TLS_LIBRARY_BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/aws-lc-build)
set(TLS_LIBRARY_INCLUDE_DIR ${TLS_LIBRARY_SOURCE_DIR}/include)
set(TLS_LIBRARY_CRYPTO ${TLS_LIBRARY_BINARY_DIR}/crypto/libcrypto.a)
set(TLS_LIBRARY_SSL ${TLS_LIBRARY_BINARY_DIR}/ssl/libssl.a)

# Sections per function, so that the static link drops what is never called;
# hardened and with its paths renamed as our code is (cmake/hardening.cmake,
# cmake/reproducible.cmake); like the MySQL client, no printf-family call may
# take a format that is not a literal (none does today: the flags keep it so).
# The sanitizer build leaves the library uninstrumented, as the system's was.
#
# No constructor: the CPU's features are read by CRYPTO_library_init(), which
# the SHA-224 route calls and the MySQL client's set-up does
# (OPENSSL_init_ssl), so a request that uses neither skips it.
set(tls_library_flags
    "-DBORINGSSL_NO_STATIC_INITIALIZER -ffunction-sections -fdata-sections -Wformat -Wformat-security -Wformat-nonliteral -Werror=format-security ${WIKI_HARDENING_C_FLAGS} ${WIKI_REPRODUCIBLE_C_FLAGS}")

if(CMAKE_GENERATOR MATCHES "Makefiles")
  # Shares the job slots of the make that runs it.
  set(tls_library_build $(MAKE) crypto ssl)
else()
  set(tls_library_build ${CMAKE_COMMAND} --build <BINARY_DIR> --target crypto ssl)
endif()

ExternalProject_Add(aws_lc
  SOURCE_DIR ${TLS_LIBRARY_SOURCE_DIR}
  BINARY_DIR ${TLS_LIBRARY_BINARY_DIR}
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DCMAKE_C_FLAGS=${tls_library_flags}
    -DCMAKE_CXX_FLAGS=${tls_library_flags}
    -DCMAKE_EXE_LINKER_FLAGS=${WIKI_HARDENING_LINK_FLAGS}
    -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
    -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
    --no-warn-unused-cli
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_TESTING=OFF
    -DBUILD_TOOL=OFF
    -DDISABLE_GO=ON
    -DDISABLE_PERL=ON
    # The headers in the tree are the release's; never rewrite them.
    -DENABLE_SOURCE_MODIFICATION=OFF
    # Seeds from the kernel, not from timing loops run in every process.
    -DDISABLE_CPU_JITTER_ENTROPY=ON
  BUILD_COMMAND ${tls_library_build}
  DEPENDS aws-lc_source
  # Its own make decides what changed in the patched copy.
  BUILD_ALWAYS TRUE
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${TLS_LIBRARY_CRYPTO} ${TLS_LIBRARY_SSL})

add_library(tls_crypto STATIC IMPORTED GLOBAL)
set_target_properties(tls_crypto PROPERTIES
  IMPORTED_LOCATION ${TLS_LIBRARY_CRYPTO}
  INTERFACE_INCLUDE_DIRECTORIES ${TLS_LIBRARY_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES pthread)
add_dependencies(tls_crypto aws_lc)
# libssl is C++: the executable links the C++ runtime anyway.
add_library(tls_ssl STATIC IMPORTED GLOBAL)
set_target_properties(tls_ssl PROPERTIES
  IMPORTED_LOCATION ${TLS_LIBRARY_SSL}
  INTERFACE_LINK_LIBRARIES tls_crypto)
add_dependencies(tls_ssl aws_lc)
