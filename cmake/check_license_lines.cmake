# Run as a test (cmake -DROOT=<source dir> -P): every file the project holds
# is the project's own, and the project writes no license tag or copyright
# notice in its files; such a line in one of them came with text taken from
# another project (a fixture, a snippet), whose terms it carries. The words
# searched for are spelled as classes so that this file does not match
# itself. git searches every file it tracks, whatever its name, as bytes (a
# binary file's too), so a "©" matches as written; each hit is shown with a
# little of what follows it.
# A source tree that is no git checkout (an unpacked archive) has no list of
# its files to read: nothing is checked there. One owned by another user
# (a root build of a user's checkout) is read all the same.
execute_process(COMMAND git -C "${ROOT}" -c "safe.directory=${ROOT}" rev-parse --is-inside-work-tree
                OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE checkout)
if(NOT checkout EQUAL 0)
  message(STATUS "${ROOT} is no git checkout; no file was checked")
  return()
endif()
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C git -C "${ROOT}" -c "safe.directory=${ROOT}" -c core.quotePath=false grep --no-color -a -n -o -E
          "([S]PDX-License-Identifier|[Cc]opyright[[:blank:]]+(\\([Cc]\\)|©|[0-9][0-9][0-9][0-9]))[^[:cntrl:]]{0,60}"
  OUTPUT_VARIABLE found RESULT_VARIABLE status ERROR_VARIABLE error)
if(status EQUAL 1)
  return()
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "git grep failed in ${ROOT}: ${error}")
endif()
string(STRIP "${found}" found)
string(REPLACE "\n" "\n  " shown "${found}")
message(FATAL_ERROR "These files carry another project's license or copyright line; write the text anew, "
                    "without it:\n  ${shown}")
