# The same source gives the same bytes wherever it is built: the source and
# build folders are renamed in everything the compiler writes (__FILE__ in
# assertions, debug information). Pass WIKI_REPRODUCIBLE_C_FLAGS to each
# library built from source here too. Dates come from SOURCE_DATE_EPOCH
# (scripts/release.sh sets it from the last commit); nothing uses __DATE__.
#
# The vendored libraries are compiled from their patched copies in the build
# folder's third_party/ (cmake/vendored_source.cmake), named as the vendored
# trees are: ./third_party/<name>/..., with their patches applied.
#
# GCC tries the last map given first: the build folder, which may lie inside
# the source folder, comes after it, and its third_party/ last.
set(WIKI_REPRODUCIBLE_C_FLAGS
    "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build -ffile-prefix-map=${CMAKE_BINARY_DIR}/third_party=./third_party")
separate_arguments(wiki_reproducible_options UNIX_COMMAND "${WIKI_REPRODUCIBLE_C_FLAGS}")
add_compile_options(${wiki_reproducible_options})
