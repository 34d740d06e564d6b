# Shared build settings and the helpers every component uses:
#   pb_add_library(NAME [SHARED|STATIC] SOURCES ... [LIBS ...])
#   pb_add_test(NAME SOURCES ... [LIBS ...] [DEFINES ...] [DEPENDS ...] [EXPORTS] [CONCURRENCY])
#     DEFINES: compile definitions (e.g. a module's path, PB_DEMO="$<TARGET_FILE:pb_demo>");
#     DEPENDS: targets built before the test (the modules it loads or runs);
#     EXPORTS: the program exports its symbols (libraries it loads look them up)
#   pb_add_bench(NAME SOURCES ... [LIBS ...])
#   pb_export_only(TARGET MAP): a shared library exports only what its version script lists
#   pb_add_fuzz(NAME SOURCES ... [LIBS ...] [DEFINES ...] [EXPORTS])   (below)

# Every target sees the repository root, so includes read "Platform/Base/WinTypes.h".
add_library(pb_settings INTERFACE)
target_include_directories(pb_settings INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(pb_settings INTERFACE -Wall -Wextra -Wno-unused-parameter)
if(PB_WERROR)
  target_compile_options(pb_settings INTERFACE -Werror)
endif()

if(PB_SANITIZE STREQUAL "address")
  set(_pb_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(PB_SANITIZE STREQUAL "thread")
  set(_pb_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT PB_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PB_SANITIZE must be '', 'address' or 'thread'")
endif()
if(PB_BUILD_FUZZ)
  set(_pb_san -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
endif()
if(_pb_san)
  target_compile_options(pb_settings INTERFACE ${_pb_san})
  target_link_options(pb_settings INTERFACE ${_pb_san})
endif()

# The ThreadSanitizer build only builds and runs tests marked CONCURRENCY.
if(PB_SANITIZE STREQUAL "thread")
  set(PB_CONCURRENCY_ONLY ON)
endif()
add_custom_target(concurrency_tests)
add_custom_target(fuzz_targets)

function(pb_add_library name)
  cmake_parse_arguments(ARG "SHARED;STATIC;INTERFACE" "" "SOURCES;LIBS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE pb_settings ${ARG_LIBS})
    return()
  endif()
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC pb_settings ${ARG_LIBS})
endfunction()

# The test framework's header, parsed once per build instead of once per test
# source: a program of its own (an empty one, compiled with the flags every
# test program has) precompiles it, and every test program reuses that.
# Clang builds only (the sanitizer builds): GCC 12 reports warnings inside
# the standard headers when they come from a precompiled header, which it
# does not when they are included.
function(pb_add_test_header)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  set(_main ${CMAKE_BINARY_DIR}/pb_test_header.cpp)
  if(NOT EXISTS ${_main})
    file(WRITE ${_main} "int main() { return 0; }\n")
  endif()
  add_executable(pb_test_header ${_main})
  target_link_libraries(pb_test_header PRIVATE pb_settings GTest::gtest)
  target_precompile_headers(pb_test_header PRIVATE <gtest/gtest.h>)
endfunction()

# pb_export_only(TARGET MAP): the shared library exports only the names its
# linker version script MAP lists.
function(pb_export_only target map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

function(pb_add_test name)
  if(NOT PB_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "CONCURRENCY;EXPORTS" "" "SOURCES;LIBS;DEFINES;DEPENDS" ${ARGN})
  if(PB_CONCURRENCY_ONLY AND NOT ARG_CONCURRENCY)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE pb_settings pb_testing ${ARG_LIBS} GTest::gmock GTest::gtest)
  if(TARGET pb_test_header)
    target_precompile_headers(${name} REUSE_FROM pb_test_header)
  endif()
  if(ARG_DEFINES)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  if(ARG_EXPORTS)
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  set(_labels unit)
  if(ARG_CONCURRENCY)
    set(_labels concurrency)
    add_dependencies(concurrency_tests ${name})
  endif()
  # One CTest test per suite, "<target>.<suite>": its cases run in one
  # process, so a run starts a process per suite rather than per case (under
  # the sanitizers, starting and ending a process costs more than most cases).
  # The suites are listed when CTest starts (cmake/TestSuites.cmake).
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
  file(GENERATE OUTPUT "${_include}" CONTENT
"set(PB_TEST_PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(PB_TEST_PREFIX [==[${name}.]==])
set(PB_TEST_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(PB_TEST_LABELS [==[${_labels}]==])
set(PB_TEST_TIMEOUT 1200)
set(PB_CMAKE [==[${CMAKE_COMMAND}]==])
set(PB_TEST_SUITES_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/TestSuites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()

function(pb_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE pb_settings ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# pb_add_fuzz(NAME SOURCES ... [LIBS ...] [DEFINES ...] [EXPORTS]): a libFuzzer
# target (Platform/Testing/FuzzTarget.h says what its source defines; EXPORTS
# as for pb_add_test). Its seed corpus is checked in as fuzz/corpus/NAME/
# beside it; binaries land in <build>/fuzz/, each with a link NAME.seeds to its
# corpus, where the test script runs them from it. `--target fuzz_seeds`
# writes every corpus anew from the targets' seeds.
add_custom_target(fuzz_seeds)
function(pb_add_fuzz name)
  if(NOT PB_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "EXPORTS" "" "SOURCES;LIBS;DEFINES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE pb_settings pb_fuzz_support ${ARG_LIBS})
  if(ARG_DEFINES)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  endif()
  if(ARG_EXPORTS)
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_targets ${name})

  set(_corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  file(CREATE_LINK ${_corpus} ${CMAKE_BINARY_DIR}/fuzz/${name}.seeds SYMBOLIC)
  add_custom_target(${name}_seeds
    COMMAND ${CMAKE_COMMAND} -E env PB_FUZZ_WRITE_SEEDS=${_corpus} $<TARGET_FILE:${name}>
    DEPENDS ${name}
    COMMENT "Writing the seed corpus of ${name}")
  add_dependencies(fuzz_seeds ${name}_seeds)
endfunction()
