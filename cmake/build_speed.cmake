# What keeps a clean build short on a small machine: ccache when installed,
# small debug information, the faster linker when installed, unity builds and
# precompiled headers shared between targets. Included before any target is defined.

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

# Unity builds: each target's units are compiled in batches, one compiler run
# per batch, so the headers, the templates they instantiate and the inline
# functions they define are parsed and optimised once per batch instead of
# once per unit (most of a unit's cost here). Units of one batch share a
# scope: a file-local helper must not have the name of another unit's helper
# in the same namespace, nor a `using namespace` make another unit's names
# ambiguous (the compiler reports the clash as a redefinition or an
# ambiguity). Two helpers of one name mostly do one thing: resolve the clash
# by sharing one helper (in src/core when several modules need it), not by
# renaming a copy after its file; two helpers that only share a name get
# names that say what each does. In a test, put the unit's helpers and tests
# in a namespace named after its file. A unit that cannot
# share a batch is compiled alone (tessivar_unity_skip). Configure with
# -DTESSIVAR_UNITY=OFF for quick incremental builds of one unit, and with
# -DTESSIVAR_UNITY_BATCH=0 (each target one batch) to find such clashes
# whatever the batches.
option(TESSIVAR_UNITY "Compile each target's units in batches" ON)
set(TESSIVAR_UNITY_BATCH 12 CACHE STRING "Units per unity batch (0: each target one batch)")
if(TESSIVAR_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${TESSIVAR_UNITY_BATCH})
endif()

# tessivar_unity_skip(FILES...): these units are compiled alone.
function(tessivar_unity_skip)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# tessivar_unity_skip_c_libraries(TARGET): the target's units that include the
# headers of C libraries that define plain-named macros (X11's Status, None
# and Bool; GLib's, GTK's, PulseAudio's, libpng's), directly or through the
# project headers that wrap them, are compiled alone: in a batch the macros
# would reach the units after them. The includes are read when the build is
# configured: a unit that starts including such a header needs a new
# configure (a clean build does one).
function(tessivar_unity_skip_c_libraries target)
  if(NOT TESSIVAR_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(alone "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${source_dir}/${source}")
    endif()
    file(STRINGS "${source}" c_includes
         REGEX "^#include [<\"](X11/|libsecret/|gtk/|gdk/|webkit2/|glib|gio/|pulse/|png\\.h|core/gio_deadline\\.hpp|support/bus_service\\.hpp)")
    if(c_includes)
      list(APPEND alone "${source}")
    endif()
  endforeach()
  if(alone)
    tessivar_unity_skip(${alone})
  endif()
endfunction()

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
