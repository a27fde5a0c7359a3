# Run as a test (cmake -DROOT=<source dir> -DCXX=<clang++> -P): the ordinary
# build never compiles the fuzz harnesses, so this checks with clang, without
# building anything, that the JSON header and every harness still compile
# against the parsers they drive.
file(GLOB sources "${ROOT}/fuzz/*.cpp")
set(failed "")
foreach(source IN ITEMS "${ROOT}/src/core/json.hpp" ${sources})
  execute_process(COMMAND "${CXX}" -std=c++23 -fsyntax-only "-I${ROOT}/src" "${source}"
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    file(RELATIVE_PATH shown "${ROOT}" "${source}")
    string(APPEND failed "${shown}:\n${errors}\n")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "These do not compile with ${CXX}:\n${failed}")
endif()
