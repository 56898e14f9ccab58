# Validates the GPU this build runs on: the whole suite and the self-tests with no device test
# skipped, every test program under each compute-sanitizer tool, then the GPU benchmarks; prints
# a short verdict and fails on any failure or sanitizer report.
#
# Inputs: BUILD_DIR, CTEST, PROBE, SANITIZER, TESTS and BENCHES (program paths joined with "|"),
# SKIPPED (verdict lines for what the build left out, joined with "|"), PYTHON (may be empty),
# REPORT (the table writer), OUT_DIR.

string(REPLACE "|" ";" TESTS "${TESTS}")
string(REPLACE "|" ";" BENCHES "${BENCHES}")
string(REPLACE "|" ";" SKIPPED "${SKIPPED}")
file(REMOVE_RECURSE "${OUT_DIR}")
file(MAKE_DIRECTORY "${OUT_DIR}")
set(failures)

execute_process(COMMAND "${PROBE}" OUTPUT_VARIABLE devices ERROR_VARIABLE reason
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
if(devices MATCHES "^0")
  message(FATAL_ERROR "card validation: FAILED: no CUDA device (${reason})")
endif()
string(REGEX REPLACE "^[0-9]+\n" "" devices "${devices}")
message(STATUS "card validation on ${devices}")

# The suite itself, this test excluded. A GPU in exclusive-process compute mode (common on
# clusters) takes one process at a time, so there the tests run one after another.
set(jobs 4)
if(devices MATCHES "compute mode (exclusive|prohibited)")
  set(jobs 1)
endif()
execute_process(COMMAND "${CTEST}" --test-dir "${BUILD_DIR}" -LE card_validation
                        --output-on-failure --no-tests=error -j ${jobs}
                RESULT_VARIABLE status OUTPUT_FILE "${OUT_DIR}/suite.log"
                ERROR_FILE "${OUT_DIR}/suite.log")
file(STRINGS "${OUT_DIR}/suite.log" summary REGEX "tests passed|tests failed")
set(suite_line "suite and self-tests (${jobs} at a time): ${summary}")
if(NOT status EQUAL 0)
  list(APPEND failures "suite (see ${OUT_DIR}/suite.log)")
endif()

# Every program with device code under each tool; --error-exitcode turns any report into a
# failure. The tests provoke refused launches on purpose and check every runtime result
# themselves, so the tools report what happens inside kernels and device memory, not API errors.
set(sanitizer_line "compute-sanitizer: not run, ${SANITIZER} not found")
if(EXISTS "${SANITIZER}")
  set(dirty)
  foreach(tool memcheck initcheck racecheck synccheck)
    set(options --tool ${tool} --error-exitcode 97 --print-limit 20 --report-api-errors no)
    if(tool STREQUAL "memcheck")
      list(APPEND options --leak-check full)
    endif()
    foreach(program IN LISTS TESTS)
      get_filename_component(name "${program}" NAME)
      set(log "${OUT_DIR}/${tool}_${name}.log")
      set(arguments)
      if(name MATCHES "^test_")
        set(arguments --gtest_brief=1)
      endif()
      execute_process(COMMAND "${SANITIZER}" ${options} "${program}" ${arguments}
                      WORKING_DIRECTORY "${BUILD_DIR}/tests" RESULT_VARIABLE status
                      OUTPUT_FILE "${log}" ERROR_FILE "${log}")
      if(NOT status EQUAL 0)
        list(APPEND dirty "${tool} ${name}")
        list(APPEND failures "${tool} on ${name} (see ${log})")
      endif()
    endforeach()
  endforeach()
  list(LENGTH TESTS programs)
  list(LENGTH dirty dirty_runs)
  math(EXPR runs "4 * ${programs}")
  if(dirty)
    set(sanitizer_line "compute-sanitizer: ${dirty_runs} of ${runs} runs reported or failed")
  else()
    string(CONCAT sanitizer_line "compute-sanitizer: memcheck, initcheck, racecheck and "
                  "synccheck clean on ${programs} programs")
  endif()
else()
  list(APPEND failures "compute-sanitizer missing")
endif()

# The GPU benchmarks and their table of ratios.
set(bench_line "benchmarks: not built (RAVUZAV_BUILD_BENCH is OFF)")
if(SKIPPED MATCHES "benchmarks:")
  set(bench_line)
endif()
if(BENCHES)
  set(bench_line "benchmarks: failed, logs in ${OUT_DIR}")
  foreach(program IN LISTS BENCHES)
    get_filename_component(name "${program}" NAME)
    execute_process(COMMAND "${program}" --benchmark_repetitions=5
                            --benchmark_report_aggregates_only=true --benchmark_min_time=0.2
                            "--benchmark_out=${OUT_DIR}/${name}.json" --benchmark_out_format=json
                    RESULT_VARIABLE status OUTPUT_FILE "${OUT_DIR}/${name}.log"
                    ERROR_FILE "${OUT_DIR}/${name}.log")
    # A benchmark whose routine failed is skipped with an error, and the program still exits 0.
    set(json "")
    if(EXISTS "${OUT_DIR}/${name}.json")
      file(READ "${OUT_DIR}/${name}.json" json)
    endif()
    if(NOT status EQUAL 0 OR json MATCHES "\"error_occurred\": true")
      list(APPEND failures "benchmark ${name} (see ${OUT_DIR}/${name}.log)")
    endif()
  endforeach()
  if(PYTHON)
    execute_process(COMMAND "${PYTHON}" "${REPORT}" --results "${OUT_DIR}"
                            --out "${OUT_DIR}/RESULTS-gpu.md" --device "${devices}"
                    RESULT_VARIABLE status)
    if(status EQUAL 0 AND NOT failures MATCHES "benchmark")
      set(bench_line "benchmarks: table in ${OUT_DIR}/RESULTS-gpu.md")
    else()
      list(APPEND failures "benchmark table")
    endif()
  elseif(NOT failures MATCHES "benchmark")
    set(bench_line "benchmarks: JSON in ${OUT_DIR} (no python3 for the table)")
  endif()
endif()

message(STATUS "${suite_line}")
message(STATUS "${sanitizer_line}")
foreach(line IN LISTS bench_line SKIPPED)
  message(STATUS "${line}")
endforeach()
if(failures)
  list(JOIN failures "\n  " listed)
  message(FATAL_ERROR "card validation: FAILED on ${devices}:\n  ${listed}")
endif()
message(STATUS "card validation: PASSED on ${devices}")
