# Shared helpers for the project's targets.
#
# Sources are collected by glob (CONFIGURE_DEPENDS re-runs the glob on every
# build), so adding a module means adding its files, not editing a list.

set(VANTREL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
    -Wcast-qual -Wformat=2 -Wimplicit-fallthrough -Wno-missing-field-initializers)

# The warnings (errors with VANTREL_WERROR), and with VANTREL_SANITIZE the
# sanitizers, on one of the project's targets. Modules loaded into other
# programs (the web extension) get the warnings only.
function(vantrel_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VANTREL_WARNINGS}>)
  if(VANTREL_WERROR)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
  endif()
  get_target_property(_type ${target} TYPE)
  if(NOT _type STREQUAL "MODULE_LIBRARY")
    target_link_libraries(${target} PRIVATE vantrel_sanitizers)
  endif()
endfunction()

# vantrel_library(<name> <dir>): a static library from <dir>/src/**.cpp with
# public headers in <dir>/include.
function(vantrel_library name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c)
  if(NOT _srcs)
    # A library whose modules are not written yet still links.
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_empty} "")
    set(_srcs ${_empty})
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir}/src)
  vantrel_warnings(${name})
endfunction()

# vantrel_tests(<name> <dir> LIBS ...): one GoogleTest program from
# <dir>/*.cpp (recursively), registered with CTest test by test.
function(vantrel_tests name dir)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${dir} ${PROJECT_SOURCE_DIR}/tests/support)
  vantrel_warnings(${name})
  # With the sanitizers, GCC 12 reports "may be used uninitialized" inside
  # <regex>'s own automaton (a known false positive of that compiler). Only
  # test files use <regex>; they alone are spared that one warning.
  if(VANTREL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    foreach(_src IN LISTS _srcs)
      file(STRINGS ${_src} _uses_regex REGEX "^#include <regex>" LIMIT_COUNT 1)
      if(_uses_regex)
        set_property(SOURCE ${_src} APPEND PROPERTY COMPILE_OPTIONS -Wno-maybe-uninitialized)
      endif()
    endforeach()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "VANTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
