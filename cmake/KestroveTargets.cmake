# One static library per layer, and one test program beside it.
#
#   kestrove_library(<layer> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#     builds kestrove_<layer> from <layer>/src/*.cpp (recursively), public headers in <layer>/include.
#   kestrove_tests(<layer> [DEPS ...])
#     builds kestrove_<layer>_tests from <layer>/tests/*.cpp (recursively) and registers every test with CTest.
#     A test in <layer>/tests/standalone/<name>.cpp is a program of its own, kestrove_<layer>_<name>, for tests
#     that change the whole process (a replaced global operator new, say) and would disturb the others.
#
# Sources are globbed so that adding a module is adding its files; CONFIGURE_DEPENDS re-globs on each build.

set(KESTROVE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(KESTROVE_WERROR)
  list(APPEND KESTROVE_WARNINGS -Werror)
endif()
set(KESTROVE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
# With the sanitizers GCC 12 reports values inside std::optional<std::variant<...>> as maybe uninitialized where
# they are not; the warning stays, it just does not stop a sanitizer build.
set(KESTROVE_SANITIZER_WARNINGS -Wno-error=maybe-uninitialized)

function(kestrove_apply_flags target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KESTROVE_WARNINGS}>)
  if(KESTROVE_SANITIZE)
    target_compile_options(${target} PRIVATE ${KESTROVE_SANITIZER_FLAGS} ${KESTROVE_SANITIZER_WARNINGS})
    target_link_options(${target} PRIVATE ${KESTROVE_SANITIZER_FLAGS})
  endif()
endfunction()

function(kestrove_library layer)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(NOT sources)
    # A layer whose first module is still to come links as an empty library.
    set(placeholder "${CMAKE_CURRENT_BINARY_DIR}/empty_${layer}.cpp")
    file(WRITE "${placeholder}" "")
    set(sources "${placeholder}")
  endif()
  add_library(kestrove_${layer} STATIC ${sources})
  add_library(kestrove::${layer} ALIAS kestrove_${layer})
  target_include_directories(kestrove_${layer}
    PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(kestrove_${layer} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(kestrove_${layer} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  kestrove_apply_flags(kestrove_${layer})
endfunction()

function(kestrove_tests layer)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  file(GLOB standalone CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/standalone/*.cpp")
  if(standalone)
    list(REMOVE_ITEM sources ${standalone})
  endif()
  if(NOT sources AND NOT standalone)
    return()
  endif()
  include(GoogleTest)
  set(programs)
  if(sources)
    add_executable(kestrove_${layer}_tests ${sources})
    list(APPEND programs kestrove_${layer}_tests)
  endif()
  foreach(source ${standalone})
    get_filename_component(name "${source}" NAME_WE)
    add_executable(kestrove_${layer}_${name} "${source}")
    list(APPEND programs kestrove_${layer}_${name})
  endforeach()
  foreach(program ${programs})
    # testsupport/ holds the helpers every layer's tests share (temporary directories, ids).
    target_include_directories(${program} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}/tests"
      "${PROJECT_SOURCE_DIR}/testsupport")
    target_link_libraries(${program} PRIVATE kestrove_${layer} ${ARG_DEPS} GTest::gtest GTest::gtest_main)
    kestrove_apply_flags(${program})
    gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
