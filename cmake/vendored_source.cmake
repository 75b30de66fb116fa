# The vendored libraries are kept as their upstream releases
# (third_party/<name>/, checked by scripts/check_vendored.sh) plus a series of
# numbered patches (third_party/<name>/patches/*.patch, applied in name order).
# The build compiles a patched copy, build/third_party/<name>, made by one
# step: cmake/apply_patches.cmake. It runs again when a file of the tree or a
# patch changes, or a patch is added or removed, and fails the build when a
# patch does not apply exactly. Configuring a new build folder makes the copy
# at once, so that the libraries' builds find their sources.
#
# A table that the release keeps in a form costly at start-up can be
# rewritten in the copy by a generator of scripts/relocation_free/, run on the
# host after the patches: GENERATE SCRIPT FILE runs `python3 SCRIPT FILE FILE`
# on the copy's FILE, whose table is still the release's text.
include_guard(GLOBAL)
find_program(WIKI_PATCH_PROGRAM patch REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# wiki_vendored_source(NAME OUT_DIR [GENERATE SCRIPT FILE]): prepares
# third_party/NAME in a target NAME_source and sets OUT_DIR to the patched
# copy's folder.
function(wiki_vendored_source name out_dir)
  cmake_parse_arguments(PARSE_ARGV 2 vendored "" "" GENERATE)
  set(generate "")
  set(generator_files "")
  if(vendored_GENERATE)
    list(LENGTH vendored_GENERATE count)
    if(NOT count EQUAL 2)
      message(FATAL_ERROR "wiki_vendored_source(${name}): GENERATE takes a script and a file")
    endif()
    list(GET vendored_GENERATE 0 generator)
    list(GET vendored_GENERATE 1 generated)
    set(generator ${CMAKE_CURRENT_SOURCE_DIR}/${generator})
    get_filename_component(generator_dir ${generator} DIRECTORY)
    file(GLOB generator_files ${generator_dir}/*.py)
    set(generate -DPYTHON=${Python3_EXECUTABLE} -DGENERATOR=${generator} -DGENERATED=${generated})
  endif()
  set(tree ${CMAKE_CURRENT_SOURCE_DIR}/third_party/${name})
  set(copy ${CMAKE_BINARY_DIR}/third_party/${name})
  set(stamp ${CMAKE_BINARY_DIR}/third_party/${name}.stamp)
  # Every file, so that an edit of the tree or of a patch is seen, and a new
  # or removed file makes the build reconfigure. The list itself is an input
  # too, rewritten only when it changes: a removed patch leaves nothing newer
  # than the copy otherwise.
  file(GLOB_RECURSE tree_files CONFIGURE_DEPENDS ${tree}/*)
  list(SORT tree_files)
  set(listing ${CMAKE_BINARY_DIR}/third_party/${name}.files)
  string(REPLACE ";" "\n" listing_text "${tree_files}")
  file(WRITE ${listing}.new "${listing_text}\n")
  file(COPY_FILE ${listing}.new ${listing} ONLY_IF_DIFFERENT)
  file(REMOVE ${listing}.new)
  set(apply ${CMAKE_COMMAND} -DTREE=${tree} -DCOPY=${copy} -DPATCH=${WIKI_PATCH_PROGRAM} ${generate}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/apply_patches.cmake)
  if(NOT EXISTS ${stamp})
    execute_process(COMMAND ${apply} COMMAND_ERROR_IS_FATAL ANY)
    file(TOUCH ${stamp})
  endif()
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${apply}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${tree_files} ${listing} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/apply_patches.cmake
            ${generator_files}
    COMMENT "Applying third_party/${name}/patches to build/third_party/${name}"
    VERBATIM)
  add_custom_target(${name}_source DEPENDS ${stamp})
  set(${out_dir} ${copy} PARENT_SCOPE)
endfunction()
