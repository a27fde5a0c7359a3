# Run at build time (cmake -DNM=<nm> -DMODULE=<window module>
# -DARCHIVES=<library>,<library>... -DOUT=<list> -P): writes the dynamic list
# of the executables that load the window module: every symbol the module
# names (those it uses, and the inline and template copies it holds itself)
# that those static libraries define. An executable that holds the libraries
# whole exports exactly those: the module then uses the program's one copy of
# each, and the dynamic loader does not wade through the program's other
# symbols. The list is rewritten only when it changes, so that the
# executables are not linked again for nothing.
function(symbols_of out)
  execute_process(COMMAND "${NM}" -P ${ARGN} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} could not list the symbols of ${ARGN}")
  endif()
  # Lines are "name[@version] type [value size]"; an archive also names its
  # members ("library.a[unit.o]:").
  string(REGEX MATCHALL "(^|\n)[^ @\n]+(@[^ \n]*)? [A-Za-z]" found "${listing}")
  list(TRANSFORM found REPLACE "^\n?([^ @]+).*" "\\1")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

symbols_of(wanted -D "${MODULE}")
foreach(name IN LISTS wanted)
  set("wanted:${name}" TRUE)
endforeach()
string(REPLACE "," ";" archives "${ARCHIVES}")
symbols_of(defined --defined-only ${archives})
set(names "")
foreach(name IN LISTS defined)
  if(DEFINED "wanted:${name}")
    list(APPEND names "${name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(JOIN names ";\n  " body)
set(text "{\n  ${body};\n};\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
