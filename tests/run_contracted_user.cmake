# Runs the deterministic self-tests from the library's own runner (REFERENCE), from a program
# whose first object is a user's file compiled with contraction (USER) and from the control,
# whose user file claims the strict names (CONTROL); also reads the symbols of both programs and
# of the library (LIBRARY) with NM.
set(names test_cuarray test_kelcumath1 test_kelcurarray1 test_cucomp128_1 test_cucomp64_1
          test_dprg64 test_dprg32 test_cuvect2_1 test_cuvect2f_1 test_cudavect_logic1
          test_cudavectf_logic1)
foreach(program SELFTEST USER CONTROL)
  execute_process(COMMAND "${${program}}" ${names} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out_${program} ERROR_VARIABLE err)
  # The runner's closing line on standard error is the only text expected there.
  string(REGEX REPLACE "[^\n]*: finished [0-9]+ self-tests?, exit status 0\n" "" err "${err}")
  if(NOT status EQUAL 0 OR err)
    message(FATAL_ERROR "${${program}} exited with ${status}\n${err}")
  endif()
endforeach()
if(NOT out_USER STREQUAL out_SELFTEST)
  message(FATAL_ERROR "the contracted user's copies changed the library's self-tests:\n"
                      "${out_USER}\nnot\n${out_SELFTEST}")
endif()

# Each out-of-line copy the library keeps is still in the user's program beside the user's own
# copy of the same routine under the other name; the control has no copy under that name.
execute_process(COMMAND "${NM}" -C "${LIBRARY}" OUTPUT_VARIABLE library_symbols
                RESULT_VARIABLE status)
foreach(program USER CONTROL)
  execute_process(COMMAND "${NM}" -C "${${program}}" OUTPUT_VARIABLE symbols_${program}
                  RESULT_VARIABLE nm_status)
  if(NOT status EQUAL 0 OR NOT nm_status EQUAL 0)
    message(FATAL_ERROR "${NM} failed")
  endif()
endforeach()
string(REPLACE "\n" ";" library_symbols "${library_symbols}")
set(pairs 0)
foreach(line IN LISTS library_symbols)
  if(NOT line MATCHES "^[0-9a-f]* W (.*fp_strict.*)$")
    continue()
  endif()
  set(library_copy "${CMAKE_MATCH_1}")
  string(REPLACE "fp_strict" "fp_free" user_copy "${library_copy}")
  string(FIND "${symbols_USER}" " ${library_copy}\n" kept)
  string(FIND "${symbols_USER}" " ${user_copy}\n" own)
  if(kept EQUAL -1)
    message(FATAL_ERROR "the user's program lost the library's ${library_copy}")
  endif()
  if(NOT own EQUAL -1)
    math(EXPR pairs "${pairs} + 1")
    message(STATUS "both in the user's program: ${library_copy} and ${user_copy}")
  endif()
endforeach()
if(pairs EQUAL 0)
  message(FATAL_ERROR "no routine has both a library copy and a user copy in ${USER}")
endif()
string(FIND "${symbols_CONTROL}" "fp_free" control_free)
if(NOT control_free EQUAL -1)
  message(FATAL_ERROR "the control's copies are not under the library's names")
endif()

if(out_CONTROL STREQUAL out_SELFTEST)
  # An optimised library may inline every routine its self-tests call, or a machine lack FMA.
  message("no fused copy here: the control's copies leave the library's results as they are in "
          "this build, so the comparison shows nothing")
else()
  message(STATUS "the control's fused copies did change the self-tests; the user's did not")
endif()
