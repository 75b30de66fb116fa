# The same source gives the same bytes wherever it is built: the source and
# build folders are renamed in everything the compiler writes (__FILE__ in
# assertions, debug information). Pass WIKI_REPRODUCIBLE_C_FLAGS to each
# library built from source here too. Dates come from SOURCE_DATE_EPOCH
# (scripts/release.sh sets it from the last commit); nothing uses __DATE__.
#
# GCC tries the last map given first: the build folder, which may lie inside
# the source folder, comes after it.
set(WIKI_REPRODUCIBLE_C_FLAGS
    "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
separate_arguments(wiki_reproducible_options UNIX_COMMAND "${WIKI_REPRODUCIBLE_C_FLAGS}")
add_compile_options(${wiki_reproducible_options})
