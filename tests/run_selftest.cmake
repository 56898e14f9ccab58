# Runs every self-test in a fresh directory with test_scripts/, as a user would, so that the
# sanitizer builds watch the whole program, the random-fill file included. CHECK_FILE is ON, OFF,
# or the device probe, in which case the file is checked when the probe finds a device.
set(dir "${WORK_DIR}/selftest_run")
file(REMOVE_RECURSE "${dir}")
file(MAKE_DIRECTORY "${dir}/test_scripts")
execute_process(COMMAND "${SELFTEST}" WORKING_DIRECTORY "${dir}" RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ravuzav_selftest exited with ${status}\n${out}\n${err}")
endif()
# Standard error holds only the runner's last line, with every routine counted.
execute_process(COMMAND "${SELFTEST}" --list OUTPUT_VARIABLE names)
string(REGEX MATCHALL "\n" name_lines "${names}")
list(LENGTH name_lines count)
if(NOT err STREQUAL "ravuzav_selftest: finished ${count} self-tests, exit status 0\n")
  message(FATAL_ERROR "ravuzav_selftest wrote to standard error, not just that its ${count} "
                      "self-tests finished:\n${err}")
endif()

if(CHECK_FILE AND NOT CHECK_FILE STREQUAL "ON")
  execute_process(COMMAND "${CHECK_FILE}" OUTPUT_VARIABLE devices ERROR_QUIET)
  if(devices MATCHES "^0")
    set(CHECK_FILE OFF)
  endif()
endif()
if(CHECK_FILE)
  # Two records, each the count 2, the dimensions 5000 and 5000, then 5000 x 5000 floats:
  # uniform draws first, normal draws second. A fill that never ran leaves zeros behind.
  set(file "${dir}/test_scripts/test_dbuff_rand_dpr32.bin")
  file(SIZE "${file}" size)
  if(NOT size EQUAL 200000024)
    message(FATAL_ERROR "the random-fill file holds ${size} bytes, not 200000024")
  endif()
  foreach(record 0 100000012)
    file(READ "${file}" header OFFSET ${record} LIMIT 12 HEX)
    if(NOT header STREQUAL "020000008813000088130000")
      message(FATAL_ERROR "the record at byte ${record} starts with ${header}, not the shape "
                          "2, 5000, 5000")
    endif()
    math(EXPR first "${record} + 12")
    file(READ "${file}" values OFFSET ${first} LIMIT 64 HEX)
    if(values MATCHES "^0+$")
      message(FATAL_ERROR "the record at byte ${record} starts with 16 zeros: its fill did not run")
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE "${dir}")
