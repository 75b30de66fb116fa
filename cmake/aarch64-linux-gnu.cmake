# Cross-building for 64-bit ARM on Debian: the compilers of
# crossbuild-essential-arm64 and the :arm64 library packages, which multiarch
# puts in /usr/lib/aarch64-linux-gnu and /usr/include/aarch64-linux-gnu,
# where the cross compilers look by themselves.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Library searches look in the target's multiarch folders, and so does
# pkg-config (the MySQL client's build asks it where OpenSSL is).
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Configure checks that must run a test program, and the tests, run the
# target's executables through qemu-user.
find_program(WIKI_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(WIKI_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WIKI_QEMU_AARCH64})
endif()
