# cmake -DTREE=third_party/NAME -DCOPY=BUILD/third_party/NAME -DPATCH=patch
#       [-DPYTHON=python3 -DGENERATOR=SCRIPT -DGENERATED=FILE] -P apply_patches.cmake
#
# Makes COPY the release in TREE with TREE/patches/*.patch applied in name
# order. The series is applied to a scratch copy, each patch exactly (no fuzz)
# or the step fails; with GENERATOR, the scratch copy's FILE is then rewritten
# by that script (SCRIPT FILE FILE: its table becomes what the script makes
# of the release's). Then only the files whose bytes differ are written into
# COPY (and files no longer there removed), so the library's own build
# recompiles what a change touched and nothing else.
foreach(variable TREE COPY PATCH)
  if(NOT ${variable})
    message(FATAL_ERROR "apply_patches.cmake: ${variable} is not set")
  endif()
endforeach()

set(scratch ${COPY}.new)
file(REMOVE_RECURSE ${scratch})
file(MAKE_DIRECTORY ${scratch})
file(COPY ${TREE}/ DESTINATION ${scratch})
# The release's files only: the project's own (at the top) stay out.
file(REMOVE_RECURSE ${scratch}/patches ${scratch}/README.vendored ${scratch}/VENDORED
     ${scratch}/UPSTREAM.sha256)

file(GLOB patches ${TREE}/patches/*.patch)
list(SORT patches)
foreach(patch_file IN LISTS patches)
  execute_process(
    COMMAND ${PATCH} -p1 --forward --batch --fuzz=0 --no-backup-if-mismatch
            --reject-file=- -i ${patch_file}
    WORKING_DIRECTORY ${scratch}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${patch_file} does not apply to ${TREE} "
                        "(with the patches before it):\n${output}")
  endif()
endforeach()

if(GENERATOR)
  # -B: no bytecode cache written into the source tree.
  execute_process(
    COMMAND ${PYTHON} -B ${GENERATOR} ${scratch}/${GENERATED} ${scratch}/${GENERATED}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${GENERATOR} failed on ${TREE}/${GENERATED}:\n${output}")
  endif()
endif()

# Into COPY: changed and new files, touched so that make sees them newer
# than what was built from them; then removed what the series no longer has.
file(GLOB_RECURSE new_files RELATIVE ${scratch} LIST_DIRECTORIES false ${scratch}/*)
foreach(file IN LISTS new_files)
  get_filename_component(folder ${COPY}/${file} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  if(EXISTS ${COPY}/${file})
    file(SHA256 ${scratch}/${file} new_hash)
    file(SHA256 ${COPY}/${file} old_hash)
    if(new_hash STREQUAL old_hash)
      continue()
    endif()
  endif()
  file(COPY_FILE ${scratch}/${file} ${COPY}/${file})
  file(TOUCH_NOCREATE ${COPY}/${file})
endforeach()
file(GLOB_RECURSE old_files RELATIVE ${COPY} LIST_DIRECTORIES false ${COPY}/*)
foreach(file IN LISTS old_files)
  if(NOT EXISTS ${scratch}/${file})
    file(REMOVE ${COPY}/${file})
  endif()
endforeach()
file(REMOVE_RECURSE ${scratch})
list(LENGTH patches count)
if(GENERATOR)
  get_filename_component(generator_name ${GENERATOR} NAME)
  message(STATUS "${COPY}: the release with ${count} patches applied, ${GENERATED} rewritten by ${generator_name}")
else()
  message(STATUS "${COPY}: the release with ${count} patches applied")
endif()
