# Run as a test (cmake -DROOT=<source dir> -DMODULES=<a,b,...> -P): the
# modules of src/ form layers, in the order of TESSIVAR_MODULES from the
# bottom up, and a module includes headers of its own folder and of the
# modules below it only. A module that needs something from above takes it as
# a callback or has the piece moved down to where both can reach it.
string(REPLACE "," ";" modules "${MODULES}")
if(NOT modules)
  message(FATAL_ERROR "No module order given (-DMODULES=core,framework,...)")
endif()
set(offenders "")
list(LENGTH modules count)
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  list(GET modules ${index} module)
  file(GLOB_RECURSE units "${ROOT}/src/${module}/*.hpp" "${ROOT}/src/${module}/*.h" "${ROOT}/src/${module}/*.cpp")
  foreach(unit IN LISTS units)
    file(STRINGS "${unit}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_0-9]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_0-9]+)/.*$" "\\1" target "${line}")
      list(FIND modules "${target}" target_index)
      if(target_index GREATER index)
        file(RELATIVE_PATH shown "${ROOT}" "${unit}")
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*" "" header "${line}")
        list(APPEND offenders "${shown} (${module}) includes ${header} (${target})")
      endif()
    endforeach()
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " shown)
  list(JOIN modules " " order)
  message(FATAL_ERROR "These units include a header of a module above their own (order from the bottom: "
                      "${order}):\n  ${shown}")
endif()
