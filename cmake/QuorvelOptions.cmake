# Compiler flags shared by every target of the project.

# Warnings are errors under CI so that none slip in unnoticed.
if(DEFINED ENV{CI})
  set(_werror_default ON)
else()
  set(_werror_default OFF)
endif()
option(QUORVEL_WERROR "Treat compiler warnings as errors" ${_werror_default})

set(QUORVEL_SANITIZE "" CACHE STRING
    "Sanitizers to build with: empty, 'address;undefined' or 'thread'")

add_compile_options(-Wall -Wextra)
if(QUORVEL_WERROR)
  add_compile_options(-Werror)
endif()

# The IK results must not depend on whether the machine fuses multiply-add,
# and nothing may relax IEEE semantics.
add_compile_options(-ffp-contract=off -fno-fast-math)

if(QUORVEL_SANITIZE)
  list(JOIN QUORVEL_SANITIZE "," _san)
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_san})
  if("undefined" IN_LIST QUORVEL_SANITIZE)
    # The web engine is built without run-time type information yet exports
    # vtables of standard templates (shared_ptr's control blocks); in a
    # process linked to it the dynamic-type check then sees our objects with
    # its vtables and reports them as invalid.
    add_compile_options(-fno-sanitize=vptr)
  endif()
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Adds a GoogleTest executable and registers its cases with CTest, labelled
# with the subsystem (the first folder below tests/), which also collects the
# executable in the global property QUORVEL_TESTS_<subsystem>. The program
# keeps its data directory in a temporary folder (quorvel_test_data_dir).
#   quorvel_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2)
function(quorvel_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main quorvel_test_data_dir)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" _subsystem "${_rel}")
  set_property(GLOBAL APPEND PROPERTY QUORVEL_TESTS_${_subsystem} ${T_NAME})
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${_subsystem} ENVIRONMENT QT_QPA_PLATFORM=offscreen
                                  ENVIRONMENT_MODIFICATION QUORVEL1_NO_UPDATE_CHECK=set:1)
endfunction()

# Adds a Google Benchmark executable (with the data directory of its own
# that every test program has).
function(quorvel_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark quorvel_test_data_dir)
endfunction()
