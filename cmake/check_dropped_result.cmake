# Run as a test (cmake -DROOT=<source dir> -DCXX=<compiler> -P): a dropped
# Result warns (Result is [[nodiscard]]), and what callers do with one (test
# it, compare it, assign to it, discard it with (void)) compiles without a
# warning.
set(compile "${CXX}" -std=c++23 -Wall -Wextra -fsyntax-only "-I${ROOT}/src" "${ROOT}/cmake/dropped_result.cpp")
execute_process(COMMAND ${compile} RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR errors MATCHES "warning")
  message(FATAL_ERROR "What callers do with a Result does not compile cleanly:\n${errors}")
endif()
execute_process(COMMAND ${compile} -DDROP_RESULT RESULT_VARIABLE status ERROR_VARIABLE errors)
string(REGEX MATCHALL "\\[-Wunused-result\\]" dropped "${errors}")
list(LENGTH dropped warned)
if(NOT status EQUAL 0 OR NOT warned EQUAL 2)
  message(FATAL_ERROR "A dropped Status and a dropped Result<int> must each warn (${warned} warned):\n${errors}")
endif()
