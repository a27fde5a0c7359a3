# Run as a test (cmake -DROOT=<source dir> -P): Boost.Asio and Boost.Beast
# stay out of headers, so that only the few units that use them pay for
# compiling them. A header that needs them hides them behind a pimpl or
# forward declarations.
file(GLOB_RECURSE headers "${ROOT}/src/*.hpp" "${ROOT}/src/*.h" "${ROOT}/tests/*.hpp" "${ROOT}/tests/*.h")
set(offenders "")
foreach(header IN LISTS headers)
  file(STRINGS "${header}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]boost/(asio|beast)")
  if(lines)
    file(RELATIVE_PATH shown "${ROOT}" "${header}")
    list(APPEND offenders "${shown}")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " shown)
  message(FATAL_ERROR "These headers include Boost.Asio or Boost.Beast; move the include into a .cpp unit "
                      "(pimpl or forward declarations):\n  ${shown}")
endif()
