# Run as a test (cmake -DROOT=<source dir> -P): every file the project holds
# is the project's own, and the project writes no license tag or copyright
# notice in its files; such a line in one of them came with text taken from
# another project (a fixture, a snippet), whose terms it carries. The words
# searched for are spelled as classes so that this file does not match
# itself.
execute_process(COMMAND git -C "${ROOT}" -c core.quotePath=false ls-files OUTPUT_VARIABLE listed
                RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "git ls-files failed in ${ROOT}: ${error}")
endif()
string(REPLACE "\n" ";" files "${listed}")
set(offenders "")
foreach(file IN LISTS files)
  if(file STREQUAL "" OR IS_DIRECTORY "${ROOT}/${file}" OR NOT EXISTS "${ROOT}/${file}")
    continue()
  endif()
  file(STRINGS "${ROOT}/${file}" lines
       REGEX "[S]PDX-License-Identifier|[Cc]opyright[ \t]+(\\([Cc]\\)|©|[0-9][0-9][0-9][0-9])")
  if(lines)
    list(GET lines 0 first)
    string(STRIP "${first}" first)
    list(APPEND offenders "${file}: ${first}")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " shown)
  message(FATAL_ERROR "These files carry another project's license or copyright line; write the text anew, "
                      "without it:\n  ${shown}")
endif()
