# Runs exit-child in one mode and checks that it ends promptly and cleanly:
# status 0, nothing on standard error, and for "write" something written.
# For systems without posix_spawn and poll, which exit_test.cpp needs.
#   cmake -DCHILD=... -DMODE=sleep|write [-DEMULATOR=...] -P exit_check.cmake
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
string(TIMESTAMP begin "%s")
execute_process(COMMAND ${emulator} "${CHILD}" ${MODE} TIMEOUT 20
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(TIMESTAMP end "%s")
math(EXPR took "${end} - ${begin}")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "exit-child ${MODE}: status '${status}' after ${took} s, expected 0")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "exit-child ${MODE}: standard error is not empty:\n${err}")
endif()
if(MODE STREQUAL "write" AND NOT out MATCHES "is still writing")
  message(FATAL_ERROR "exit-child write: nothing written")
endif()
message(STATUS "exit-child ${MODE}: status 0 after ${took} s")
