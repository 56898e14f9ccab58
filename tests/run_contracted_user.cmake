# Runs the deterministic self-tests from the library's own runner (REFERENCE), from a program
# whose first object is a user's file compiled with contraction (USER) and from the control,
# whose user file claims the strict names (CONTROL); also reads both programs' symbols with NM.
set(names test_cuarray test_kelcumath1 test_kelcurarray1 test_cucomp128_1 test_cucomp64_1
          test_dprg64 test_dprg32 test_cuvect2_1 test_cuvect2f_1 test_cudavect_logic1
          test_cudavectf_logic1)
foreach(program SELFTEST USER CONTROL)
  execute_process(COMMAND "${${program}}" ${names} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out_${program} ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR err)
    message(FATAL_ERROR "${${program}} exited with ${status}\n${err}")
  endif()
endforeach()
if(NOT out_USER STREQUAL out_SELFTEST)
  message(FATAL_ERROR "the contracted user's copies changed the library's self-tests:\n"
                      "${out_USER}\nnot\n${out_SELFTEST}")
endif()

# The user's copy and the library's are two symbols in the user's program, one in the control.
set(user_copy "ravuzav::detail::fp_free::mat3_inverse<double>(double*)")
set(library_copy "ravuzav::detail::fp_strict::mat3_inverse<double>(double*)")
foreach(program USER CONTROL)
  execute_process(COMMAND "${NM}" -C "${${program}}" OUTPUT_VARIABLE symbols_${program}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${${program}}")
  endif()
endforeach()
string(FIND "${symbols_USER}" "${user_copy}" user_has_own)
string(FIND "${symbols_USER}" "${library_copy}" user_has_library)
string(FIND "${symbols_CONTROL}" "${user_copy}" control_has_free)
if(user_has_own EQUAL -1 OR user_has_library EQUAL -1 OR NOT control_has_free EQUAL -1)
  message(FATAL_ERROR "expected both ${user_copy} and ${library_copy} in ${USER}, and only the "
                      "second in ${CONTROL}")
endif()

if(out_CONTROL STREQUAL out_SELFTEST)
  message("no fused copy here: the control's copies give the library's results, so the "
          "comparison proves nothing on this machine")
else()
  message(STATUS "the control's fused copies did change the self-tests; the user's did not")
endif()
