# What keeps a clean build short on a small machine: ccache when installed,
# small debug information, the faster linker when installed, and precompiled
# headers shared between targets. Included before any target is defined.

# ccache, when installed. Precompiled headers need the sloppiness below: the
# precompiled header is regenerated with a new modification time whenever its
# target is rebuilt, and the macros it defines cannot be seen by ccache.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher "${CMAKE_COMMAND}" -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
endif()

# Line tables and function names are enough for backtraces and crash reports;
# full debug information triples the object files and slows every link.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

# mold links the test executables several times faster than the default linker.
find_program(TESSIVAR_MOLD mold)
if(TESSIVAR_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Precompiled headers: the standard headers nearly every unit includes, built
# once for all module libraries and once (with GoogleTest) for all test
# executables. A module whose units include a heavy third-party header
# (Asio, Beast, ...) in several places lists it in TESSIVAR_PCH_<module>; that
# module then builds its own precompiled header with those headers added.
# Configure with -DTESSIVAR_PCH=OFF to check that every unit includes what it
# uses.
option(TESSIVAR_PCH "Use precompiled headers" ON)
set(TESSIVAR_PCH_STD
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <expected>
    <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span> <string>
    <string_view> <thread> <utility> <vector>)

# tessivar_precompile(TARGET [FROM OTHER] [HEADERS ...]): TARGET reuses the
# precompiled header of OTHER, or builds its own from the standard headers and
# HEADERS. Targets sharing one must have the same compile options.
function(tessivar_precompile target)
  cmake_parse_arguments(arg "" "FROM" "HEADERS" ${ARGN})
  if(NOT TESSIVAR_PCH)
    return()
  endif()
  if(arg_FROM)
    target_precompile_headers(${target} REUSE_FROM ${arg_FROM})
  else()
    target_precompile_headers(${target} PRIVATE ${TESSIVAR_PCH_STD} ${arg_HEADERS})
  endif()
endfunction()
