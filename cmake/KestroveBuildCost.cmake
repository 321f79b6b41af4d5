# What a build costs: precompiled headers and (optionally) unity batches for every C++ target of the tree.
#
# Most of a translation unit's time goes to parsing the same heavy headers again (the standard library,
# nlohmann's JSON, GoogleTest, Qt) and to generating the same inline code of the shared test fixtures again.
# kestrove_tune_build_cost(), called once at the end of the top-level CMakeLists.txt, walks every target the tree
# defined and gives each C++ library and program a precompiled header of the third-party and standard headers it
# is likely to parse (GoogleTest for test programs, Qt for the programs that draw). The header is precompiled per
# target, with that target's own flags, so a sanitizer build or a target with its own definitions gets a header
# that matches it. Files added later are covered without a change here: the header is the target's, not a list
# of files.
#
# Unity builds (KESTROVE_UNITY, on by default) compile the sources of every library, program and test program in
# batches of KESTROVE_UNITY_BATCH_SIZE files: a file's own code is small next to the headers and fixtures it
# parses and the inline code it generates again, so a batch costs far less than its files alone (batches of
# sixteen cost about a quarter less than batches of eight, and batches of 32 about a tenth less than sixteen over the
# whole tree, the largest compile then peaking under 1.8 GiB). The files of a batch share one translation unit, so two files of a target never give different things
# the same name in their anonymous namespaces (or at namespace scope at all); the build says so at once when they
# do. A file that cannot share a batch is listed in KESTROVE_UNITY_SKIP (paths relative to the source tree) and
# compiled alone; a target that sets UNITY_BUILD OFF itself is left alone. A developer who rebuilds one file often
# can configure with -DKESTROVE_UNITY=OFF: a change then recompiles that file, not its batch.
#
# Test programs compile at KESTROVE_TEST_OPTIMIZE (-O1) instead of the build type's -O2 in RelWithDebInfo and
# Release builds: most of a test file's time goes to optimising the inline code of GoogleTest and the fixtures,
# which the suite's run time hardly depends on (the code under test keeps -O2). Debug information stays; Debug
# builds and sanitizer builds keep their own levels.
#
# With ccache: a precompiled header is hashed with the objects that use it; the top-level CMakeLists.txt runs
# ccache with the sloppiness that precompiled headers need, and -fpch-preprocess keeps its preprocessor mode
# usable.

# Off by default: on GCC 12 it saved about 14 % of the compile time measured, for 100-155 MB of disk per target,
# and it turns three optimizer warnings (array-bounds, stringop-overflow, restrict) from errors into warnings.
# Those flags reach a test file's own code too: a planted overlapping sprintf or an out-of-bounds memcpy in a test
# still warns under the header but no longer stops the build. Test programs alone do not gain from it at batches of
# sixteen or more either: loading the header instead of parsing its text saves about 2.6 CPU-s a batch, precompiling it
# costs about 10 CPU-s a program, and at 32 only four test programs compile more than one batch.
option(KESTROVE_PCH "Precompile the heavy standard and third-party headers per target" OFF)
option(KESTROVE_UNITY "Compile every target's sources in unity batches" ON)
set(KESTROVE_PCH_MIN_SOURCES 3 CACHE STRING "Targets with fewer C++ sources get no precompiled header")
set(KESTROVE_UNITY_BATCH_SIZE 32 CACHE STRING "Source files per unity batch")
set(KESTROVE_UNITY_TEST_BATCH_SIZE 32 CACHE STRING "Source files per unity batch of a test program")
set(KESTROVE_TEST_OPTIMIZE -O1 CACHE STRING "Optimisation of test programs in RelWithDebInfo and Release builds (empty: the build type's)")
set(KESTROVE_UNITY_SKIP "" CACHE STRING "More sources (relative to the source tree) kept out of unity batches")
# Files whose classes of external linkage hold a type of their anonymous namespace (coroutines run on a fake of it,
# or a member's type is the file's own): GCC refuses that (-Wsubobject-linkage) in any file but the one it compiles.
set(kestrove_unity_skip_always appshared/tests/container_test.cpp appshared/tests/sharing/backends_test.cpp
    testserver/src/test_server.cpp platform/src/provider/host.cpp
    # libfuse's headers read FUSE_USE_VERSION, and two files of the front ask for different levels of its API.
    platform/fuse/src/front/session_io.cpp
    # Two public headers of the client name their own kNoProfile; this file means its own header's.
    client/src/profile_api.cpp)
# Every library compiles in batches too, also those that programs link against fakes of the core without the core
# itself: a static library links by the object, so a batch names the exports of every file in it, and those
# programs get the refusing core (cmake/KestroveRefusingCore.cmake) for the exports no fake of theirs answers.
set(kestrove_unity_whole_files "")

# The standard headers of the language level the tree is written in; each of them is included by dozens to
# hundreds of files, and together they are a second or two of parsing for every translation unit.
set(KESTROVE_PCH_STANDARD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <deque> <expected> <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <string> <string_view> <system_error> <thread> <tuple> <type_traits> <unordered_map>
  <utility> <variant> <vector>)
# Header-only JSON, reached through the client's public headers by most of the tree.
set(KESTROVE_PCH_THIRD_PARTY <nlohmann/json.hpp>)
set(KESTROVE_PCH_TESTS <gtest/gtest.h>)
set(KESTROVE_PCH_QT <QApplication> <QPainter> <QWidget> <QVBoxLayout> <QHBoxLayout> <QLabel> <QLineEdit>
                    <QPushButton> <QString> <QTimer>)

# A unity batch takes more memory than one file: at most one batch per 3 GiB of the machine is compiled at a
# time, whatever the build's parallelism.
cmake_host_system_information(RESULT kestrove_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR kestrove_heavy_jobs "${kestrove_memory_mib} / 3072")
if(kestrove_heavy_jobs LESS 1)
  set(kestrove_heavy_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS kestrove_heavy=${kestrove_heavy_jobs})

function(kestrove_collect_targets out dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    kestrove_collect_targets(sub "${subdir}")
    list(APPEND targets ${sub})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# How many C++ sources a target compiles (the C tests of ffi/ and BLAKE3's sources count none).
function(kestrove_count_cxx out target)
  get_target_property(sources ${target} SOURCES)
  set(count 0)
  foreach(source ${sources})
    if(source MATCHES "\\.(cpp|cc|cxx)$")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  set(${out} ${count} PARENT_SCOPE)
endfunction()

# True when a target links one of the given names directly (the names as written in target_link_libraries).
function(kestrove_links_any out target)
  get_target_property(libs ${target} LINK_LIBRARIES)
  set(found FALSE)
  foreach(lib ${libs})
    foreach(pattern ${ARGN})
      if(lib MATCHES "${pattern}")
        set(found TRUE)
      endif()
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# True when a target reaches a library matching one of the patterns through its link libraries, at any depth.
function(kestrove_reaches out target)
  set(seen "")
  set(queue ${target})
  set(found FALSE)
  while(queue AND NOT found)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
      continue()
    endif()
    get_target_property(libs ${current} INTERFACE_LINK_LIBRARIES)
    get_target_property(type ${current} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      list(APPEND libs ${direct})
    endif()
    foreach(lib ${libs})
      if(NOT lib)
        continue()
      endif()
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      foreach(pattern ${ARGN})
        if(lib MATCHES "${pattern}")
          set(found TRUE)
        endif()
      endforeach()
      list(APPEND queue ${lib})
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(kestrove_tune_build_cost)
  kestrove_collect_targets(targets "${PROJECT_SOURCE_DIR}")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    kestrove_count_cxx(cxx_sources ${target})
    if(cxx_sources EQUAL 0)
      continue()
    endif()
    kestrove_links_any(is_test ${target} "^GTest::")
    # Qt's headers only where its keywords are off (kestrove_app_ui says so for itself and every program on it).
    kestrove_links_any(draws ${target} "^kestrove_app_ui$")
    if(target STREQUAL "kestrove_app_ui")
      set(draws TRUE)
    endif()

    # A header precompiled for one or two files costs about what it saves.
    if(KESTROVE_PCH AND cxx_sources GREATER_EQUAL KESTROVE_PCH_MIN_SOURCES)
      set(headers ${KESTROVE_PCH_STANDARD})
      # JSON only where it is parsed anyway: loading it costs a TU that never includes it about a second.
      kestrove_reaches(reads_json ${target} "^nlohmann_json::")
      if(reads_json)
        list(APPEND headers ${KESTROVE_PCH_THIRD_PARTY})
      endif()
      if(is_test)
        list(APPEND headers ${KESTROVE_PCH_TESTS})
      endif()
      if(draws)
        list(APPEND headers ${KESTROVE_PCH_QT})
      endif()
      list(TRANSFORM headers REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
      target_precompile_headers(${target} PRIVATE ${headers})
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # ccache's preprocessor mode sees the #pragma of the precompiled header instead of its text.
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
        # GCC 12 loses the system-header status of the standard headers it reads from a precompiled header for
        # the warnings of its optimizers: std::string's operator+ inlined into a test's EXPECT_EQ then reports
        # the array-bounds false positive that the same code compiled from the headers' text never shows.
        # Those warnings stay visible; they just do not stop the build.
        target_compile_options(${target} PRIVATE
          $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=restrict>)
      endif()
    endif()

    # A program over the bindings without the core (nor the core's test exports): the refusing core's weak
    # definitions stand in for every export its own fakes or stub core do not define.
    if(type STREQUAL "EXECUTABLE" AND TARGET kestrove_ffi_refusing)
      kestrove_reaches(on_bindings ${target} "^kestrove(_|::)kern$")
      kestrove_reaches(on_core ${target} "^kestrove(_|::)ffi$")
      if(on_bindings AND NOT on_core)
        target_link_libraries(${target} PRIVATE kestrove_ffi_refusing)
      endif()
    endif()

    if(is_test AND KESTROVE_TEST_OPTIMIZE AND NOT KESTROVE_SANITIZE AND NOT KESTROVE_FFI_SANITIZE)
      target_compile_options(${target} PRIVATE
        "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:RelWithDebInfo,Release>>:${KESTROVE_TEST_OPTIMIZE}>")
    endif()

    # A batch of one file saves nothing; a target may keep its files apart itself.
    get_target_property(unity_set ${target} UNITY_BUILD)
    if(KESTROVE_UNITY AND cxx_sources GREATER 1 AND unity_set STREQUAL "unity_set-NOTFOUND"
       AND NOT target IN_LIST kestrove_unity_whole_files)
      set(batch_size ${KESTROVE_UNITY_BATCH_SIZE})
      if(is_test)
        set(batch_size ${KESTROVE_UNITY_TEST_BATCH_SIZE})
      endif()
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch_size}
                                                 JOB_POOL_COMPILE kestrove_heavy)
      # A coroutine's frame is a class of external linkage, and in a library it mostly holds the file's own helpers
      # of its anonymous namespace or the lambdas of its body. GCC refuses that (-Wsubobject-linkage) in any file
      # but the main one, since a header that did it would give each translation unit its own, different class
      # under one name. A .cpp in a unity batch is included exactly once, so its own types cannot break that rule:
      # a coroutine file says so for its own code only (a diagnostic push after its includes, popped at its end),
      # and the headers it includes stay checked. A coroutine file that does not say so is compiled alone.
      if(NOT is_test)
        get_target_property(sources ${target} SOURCES)
        foreach(source ${sources})
          if(source MATCHES "\\.cpp$" AND IS_ABSOLUTE "${source}" AND EXISTS "${source}")
            file(STRINGS "${source}" coroutine REGEX "co_(await|return|yield)[ ;(]" LIMIT_COUNT 1)
            file(STRINGS "${source}" own_types REGEX "diagnostic ignored \"-Wsubobject-linkage\"" LIMIT_COUNT 1)
            if(coroutine AND NOT own_types)
              set_source_files_properties("${source}" TARGET_DIRECTORY ${target}
                                          PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
            endif()
          endif()
        endforeach()
      endif()
      foreach(skip ${kestrove_unity_skip_always} ${KESTROVE_UNITY_SKIP})
        get_target_property(sources ${target} SOURCES)
        foreach(source ${sources})
          if(source STREQUAL "${PROJECT_SOURCE_DIR}/${skip}")
            set_source_files_properties("${source}" TARGET_DIRECTORY ${target}
                                        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
          endif()
        endforeach()
      endforeach()
    endif()
  endforeach()
endfunction()
