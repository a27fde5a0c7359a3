# Run as a test (cmake -DCHECK=<check_license_lines.cmake> -DWORK=<scratch
# folder> -P): the license-line check names each file of a repository that
# carries such a line in any of the forms it looks for, whatever the file's
# name, and passes one that carries none. The words are put together here,
# so that this file carries none of them.
set(word "Copy")
string(APPEND word "right")
set(tag "SP")
string(APPEND tag "DX-License-Identifier")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/with space")

function(run_git)
  execute_process(COMMAND git -C "${WORK}" ${ARGV} RESULT_VARIABLE status ERROR_VARIABLE error OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "git ${ARGV} failed: ${error}")
  endif()
endfunction()

# Runs the check; `said` is what it said.
function(run_check expect_failure)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${WORK} -P "${CHECK}" RESULT_VARIABLE status OUTPUT_QUIET
                  ERROR_VARIABLE out)
  if(expect_failure AND status EQUAL 0)
    message(FATAL_ERROR "the check passed a repository with license lines")
  endif()
  if(NOT expect_failure AND NOT status EQUAL 0)
    message(FATAL_ERROR "the check refused a repository without license lines:\n${out}")
  endif()
  set(said "${out}" PARENT_SCOPE)
endfunction()

function(require_named name)
  string(FIND "${said}" "${name}:" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check did not name ${name}:\n${said}")
  endif()
endfunction()

run_git(init -q)
# Words that only come near the forms: no hit.
file(WRITE "${WORK}/clean.txt" "The ${word} notice goes.\n${word} holders: none\nSPDX is a format.\n")
run_git(add clean.txt)
run_check(FALSE)

file(WRITE "${WORK}/tag.c" "int x;\n// ${tag}: MIT\n")
file(WRITE "${WORK}/sign.txt" "first\n${word} © Someone\n")
file(WRITE "${WORK}/year.h" "/* ${word} 2019 Someone */\n")
string(TOLOWER "${word}" lower)
file(WRITE "${WORK}/letter.md" "${lower} (C) 2001 Someone\n")
string(ASCII 59 semicolon)
file(WRITE "${WORK}/semi${semicolon}colon.txt" "${word} (c) 2020 Someone\n")
file(WRITE "${WORK}/with space/tab.txt" "${word}\t2024 Someone\n")
# A binary file's text counts too.
string(ASCII 1 2 3 binary)
file(WRITE "${WORK}/font.bin" "${binary}${word} (C) 2003 Font Maker${binary}")
run_git(add -A)
run_check(TRUE)
require_named("tag.c")
require_named("sign.txt")
require_named("year.h")
require_named("letter.md")
require_named("semi${semicolon}colon.txt")
require_named("with space/tab.txt")
require_named("font.bin")
string(FIND "${said}" "clean.txt" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the check named a file without a license line:\n${said}")
endif()
file(REMOVE_RECURSE "${WORK}")
