# Run as a test (cmake -DROOT=<source dir> -P): the window layer's headers
# (framework/gtk_*.hpp, which name GTK's types) are included by the window
# module's own units only. Everything else reaches the desktop backend
# through framework/desktop_backend.hpp, as the program loads the module only
# when it opens its windows.
file(GLOB_RECURSE units "${ROOT}/src/*.cpp" "${ROOT}/src/*.hpp" "${ROOT}/tests/*.cpp" "${ROOT}/tests/*.hpp"
     "${ROOT}/bench/*.cpp" "${ROOT}/bench/*.hpp")
set(offenders "")
foreach(unit IN LISTS units)
  if(unit MATCHES "/src/framework/gtk_[^/]*$")
    continue()
  endif()
  file(STRINGS "${unit}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]framework/gtk_")
  if(lines)
    file(RELATIVE_PATH shown "${ROOT}" "${unit}")
    list(APPEND offenders "${shown}")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " shown)
  message(FATAL_ERROR "These files include a header of the window module; use framework/desktop_backend.hpp:\n  ${shown}")
endif()
