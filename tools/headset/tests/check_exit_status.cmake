# Runs PROGRAM with ARGS (one string, split like a shell command line) and
# fails unless it exits with EXPECTED. Used for the exit statuses that only
# main() decides.
separate_arguments(arguments UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${PROGRAM} ${arguments} RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
if(NOT status EQUAL EXPECTED)
  message(FATAL_ERROR "${PROGRAM} ${ARGS} exited with ${status}, expected ${EXPECTED}")
endif()
