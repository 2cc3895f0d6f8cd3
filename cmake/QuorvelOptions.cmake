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

# Debug information keeps its types, functions and lines, but GCC does not
# track where each local variable lives through the optimiser's passes: that
# tracking more than doubles the time to compile the template-heavy files,
# and in an optimised build those variables are mostly "optimised out" in a
# debugger anyway.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fno-var-tracking-assignments)
endif()

# Files name their sources relative to the trees they were built in (in
# __FILE__ and in the debug information: "./kinematics/x.cpp" for the source
# tree, "build/..." for the build tree), so no installed file holds a path of
# the machine that built it. The build tree's map comes last: it is the
# longer prefix when the build tree lies inside the source tree.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)

if(QUORVEL_SANITIZE)
  list(JOIN QUORVEL_SANITIZE "," _san)
  # A sanitizer's report needs functions, files and lines for its stacks,
  # which the smallest level of debug information holds (-g1, after the build
  # type's -g); types and variables would cost most of the compile time of
  # an instrumented file. The instrumented build optimises at -O1, the level
  # the sanitizers are made for: -O2 costs twice the compile time of an
  # instrumented file and no check.
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1 -O1)
  add_link_options(-fsanitize=${_san})
  # GCC's flow warnings see the paths the instrumentation adds and misfire
  # under it (out-of-bounds offsets in libstdc++'s string concatenation under
  # ThreadSanitizer at -O1, an atomic counter held in an optional taken as
  # uninitialised): they are errors in the normal build, which checks
  # the same code without the instrumentation.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-array-bounds -Wno-stringop-overflow -Wno-restrict -Wno-maybe-uninitialized)
  endif()
  if("undefined" IN_LIST QUORVEL_SANITIZE)
    # The web engine is built without run-time type information yet exports
    # vtables of standard templates (shared_ptr's control blocks); in a
    # process linked to it the dynamic-type check then sees our objects with
    # its vtables and reports them as invalid.
    add_compile_options(-fno-sanitize=vptr)
  endif()
endif()

# The fuzz build: every target carries libFuzzer's coverage hooks and the
# fuzz targets are libFuzzer programs (clang only). Without it the fuzz
# targets are drivers that replay the files they are given.
option(QUORVEL_FUZZ "Build the fuzz targets as libFuzzer programs (clang)" OFF)
if(QUORVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUORVEL_FUZZ needs clang and its libFuzzer runtime")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

# Each target's files are compiled in batches of eight, one translation unit
# per batch: the headers they share (the JSON library, Eigen, Qt, the test
# framework) are read and their templates made once per batch instead of once
# per file, which cuts the build's compile time by about a quarter. The files
# of one target therefore share one scope per batch: helpers in a file's
# anonymous namespace must not repeat another file's names (what two files
# both need lives in a header of its own). Set it OFF for the finest-grained
# rebuilds while editing one file.
option(QUORVEL_UNITY_BUILD "Compile each target's files in batches" ON)
set(CMAKE_UNITY_BUILD ${QUORVEL_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
if(QUORVEL_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC takes the files a batch includes for headers, and warns of a class of
  # theirs with a member of an anonymous-namespace type as it would in a
  # header that many files include; within one batch that cannot happen.
  add_compile_options(-Wno-subobject-linkage)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# What every test program's own files are compiled with.
# - -O1: they are fixtures, case tables and assertions, whose optimisation
#   at -O2 costs a third of an instrumented file's compile time and buys
#   nothing; the libraries under test keep their build type's level.
# - One precompiled header: the test framework and the JSON library, parsed
#   once instead of in every test file. GCC takes a precompiled header only
#   under the position independence and the optimisation level it was made
#   with, and Qt asks -fPIC of every file that uses it: the header and the
#   test files are all compiled with -fPIC -O1 (after the build type's -O).
function(quorvel_test_files target)
  set(_options -fPIC -O1)
  if(NOT TARGET quorvel_test_pch)
    add_library(quorvel_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/test_pch.cpp)
    target_compile_options(quorvel_test_pch PRIVATE ${_options})
    target_link_libraries(quorvel_test_pch PRIVATE GTest::gmock GTest::gtest quorvel_common)
    target_precompile_headers(quorvel_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                              ${PROJECT_SOURCE_DIR}/common/json.h)
  endif()
  target_compile_options(${target} PRIVATE ${_options})
  target_precompile_headers(${target} REUSE_FROM quorvel_test_pch)
endfunction()

# Adds a GoogleTest executable and registers its cases with CTest, labelled
# with the subsystem (the first folder below tests/). The program keeps its
# data directory in a temporary folder (quorvel_test_data_dir).
#   quorvel_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2)
function(quorvel_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main quorvel_test_data_dir)
  quorvel_test_files(${T_NAME})
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" _subsystem "${_rel}")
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

# Adds a fuzz target, NAME, whose entry function LLVMFuzzerTestOneInput lies
# in the first of SOURCES (paths from the project's root, the first in
# bench/<subsystem>/), and collects it in the target fuzz_targets. With the
# tests, the test NAME (labels: the subsystem and "fuzz") runs every file of
# its seed corpus, fuzz_corpus/NAME/ beside the entry function, through it
# once, so the committed corpora are replayed on every run.
#   quorvel_add_fuzz(NAME fuzz_x SOURCES bench/subsystem/fuzz_x.cpp LIBS lib1 lib2)
function(quorvel_add_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  list(GET F_SOURCES 0 _entry)
  get_filename_component(_folder ${_entry} DIRECTORY)
  get_filename_component(_subsystem ${_folder} NAME)
  if(QUORVEL_FUZZ)
    add_executable(${F_NAME})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    set(_replay -runs=0)
  else()
    add_executable(${F_NAME} ${PROJECT_SOURCE_DIR}/bench/fuzz_replay_main.cpp)
    set(_replay "")
  endif()
  list(TRANSFORM F_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
  target_sources(${F_NAME} PRIVATE ${F_SOURCES})
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_dependencies(fuzz_targets ${F_NAME})
  if(QUORVEL_BUILD_TESTS)
    add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${_replay} ${PROJECT_SOURCE_DIR}/${_folder}/fuzz_corpus/${F_NAME})
    set_tests_properties(${F_NAME} PROPERTIES LABELS "${_subsystem};fuzz" TIMEOUT 300)
  endif()
endfunction()
