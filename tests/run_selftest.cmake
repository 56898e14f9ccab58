# Runs every self-test in a fresh directory with test_scripts/, as a user would, so that the
# sanitizer builds watch the whole program, the random-fill file included.
set(dir "${WORK_DIR}/selftest_run")
file(REMOVE_RECURSE "${dir}")
file(MAKE_DIRECTORY "${dir}/test_scripts")
execute_process(COMMAND "${SELFTEST}" WORKING_DIRECTORY "${dir}" RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ravuzav_selftest exited with ${status}\n${out}\n${err}")
endif()
if(err)
  message(FATAL_ERROR "ravuzav_selftest wrote to standard error:\n${err}")
endif()
if(CHECK_FILE)
  # Two records of 2 dimensions and 5000 x 5000 floats.
  file(SIZE "${dir}/test_scripts/test_dbuff_rand_dpr32.bin" size)
  if(NOT size EQUAL 200000024)
    message(FATAL_ERROR "the random-fill file holds ${size} bytes, not 200000024")
  endif()
endif()
file(REMOVE_RECURSE "${dir}")
