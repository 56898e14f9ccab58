# Runs PROGRAM (exit_stuck.cu) with a short patience at exit: the work that ends must have run
# (its line on standard output), the kernel that never ends must be named in the one line on
# standard error, and the process must end with status 1 well within the test's timeout.
set(ENV{RAVUZAV_EXIT_WAIT_SECONDS} 0.3)
set(ENV{RAVUZAV_WORKERS} 2)
execute_process(COMMAND "${PROGRAM}" RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err TIMEOUT 60)
if(NOT status EQUAL 1)
  message(FATAL_ERROR "exit_stuck ended with ${status}, not 1\n${out}\n${err}")
endif()
if(NOT out STREQUAL "slow work done: 64 blocks\n")
  message(FATAL_ERROR "the slow work did not run to its end before the exit:\n${out}\n${err}")
endif()
if(NOT err MATCHES "^ravuzav: the program ends while kernel [^\n]*spin_forever[^\n]* still runs, with nothing of it finishing for 0\\.3 s; the process exits with status 1 without waiting for it\n$")
  message(FATAL_ERROR "standard error is not the one line naming spin_forever:\n${err}")
endif()
