# Hardening of everything compiled here: our code and each library built from
# source (pass WIKI_HARDENING_C_FLAGS and WIKI_HARDENING_LINK_FLAGS to its
# build, as cmake/mariadb_client.cmake does). The program parses bytes from
# the network, so its addresses change per run (static PIE: glibc's static
# start-up relocates it), the stack is guarded and not executable, libc calls
# check their buffer sizes, and the relocated data is read-only once started.
#
# Off under the sanitizer and fuzz builds, whose run-times bring checks of
# their own and do not link statically.
if(WIKI_SANITIZE OR WIKI_FUZZ)
  set(WIKI_HARDENING OFF)
  set(WIKI_HARDENING_C_FLAGS "")
  set(WIKI_HARDENING_LINK_FLAGS "")
  return()
endif()
set(WIKI_HARDENING ON)

# Level 3 also checks buffers whose size is known only at run time (GCC 12
# and glibc 2.34 or later). It needs optimisation: a Debug build keeps the
# other protections without it.
set(WIKI_HARDENING_C_FLAGS
    "-fPIE -fstack-protector-strong -fstack-clash-protection -U_FORTIFY_SOURCE")
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  string(APPEND WIKI_HARDENING_C_FLAGS " -D_FORTIFY_SOURCE=3")
endif()
# Control-flow protection: CET on x86-64, BTI and return-address signing on
# 64-bit ARM.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  string(APPEND WIKI_HARDENING_C_FLAGS " -fcf-protection")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  string(APPEND WIKI_HARDENING_C_FLAGS " -mbranch-protection=standard")
endif()
set(WIKI_HARDENING_LINK_FLAGS "-Wl,-z,relro,-z,now -Wl,-z,noexecstack")

separate_arguments(wiki_hardening_c_options UNIX_COMMAND "${WIKI_HARDENING_C_FLAGS}")
separate_arguments(wiki_hardening_link_options UNIX_COMMAND "${WIKI_HARDENING_LINK_FLAGS}")
add_compile_options(${wiki_hardening_c_options})
add_link_options(${wiki_hardening_link_options})
