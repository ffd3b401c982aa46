# Helpers that make a component, its tests, a benchmark or a fuzz target one line each.

set(MIRVOK_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)

function(mirvok_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wdouble-promotion -ffp-contract=off -Werror=unused-result)
endfunction()

if(MIRVOK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(MIRVOK_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# mirvok_component(NAME [DEPS dep...] [TEST_DEPS dep...])
# Builds every .cc below the calling folder (except *_test.cc) into the static library NAME,
# linked publicly to DEPS. Every *_test.cc below the folder goes into NAME_tests, a GoogleTest
# binary registered with CTest.
function(mirvok_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  foreach(source IN LISTS all_sources)
    if(source MATCHES "_test\\.cc$")
      list(APPEND test_sources ${source})
    else()
      list(APPEND lib_sources ${source})
    endif()
  endforeach()
  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC ${MIRVOK_SRC_ROOT})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${MIRVOK_SRC_ROOT})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(lib_sources)
    mirvok_warnings(${name})
  endif()
  if(test_sources AND MIRVOK_TESTS)
    add_executable(${name}_tests ${test_sources})
    mirvok_warnings(${name}_tests)
    # Under the sanitizers the library code keeps its optimisation, which is where the tests
    # spend their time; the test bodies themselves are compiled without it, which cuts
    # about a third of their (large) compile time.
    if(MIRVOK_SANITIZE)
      target_compile_options(${name}_tests PRIVATE -O0)
    endif()
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      MIRVOK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      MIRVOK_SHARED_DATA_DIR="${CMAKE_SOURCE_DIR}/../shared/data")
    gtest_discover_tests(${name}_tests
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# mirvok_bench(NAME SOURCES src... [DEPS dep...]): a benchmark program built into build/bench/.
# Its first source's leading // comment is its usage: `NAME --help` prints it (bench_help.cc.in).
# MIRVOK_PEER_PYTHON_DEFAULT is the PyPI venv's interpreter that tools/setup.sh makes, where the
# peer readers a bench compares against live (bench/peer.h: peer_python).
function(mirvok_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  list(GET ARG_SOURCES 0 main_source)
  file(READ ${main_source} content)
  string(REGEX MATCH "^(//[^\n]*\n)+" block "${content}")
  string(REGEX REPLACE "(^|\n)// ?" "\\1" BENCH_USAGE "${block}")
  set(BENCH_NAME ${name})
  set(help_source ${CMAKE_BINARY_DIR}/bench/help/${name}_help.cc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/bench_help.cc.in ${help_source} @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${main_source})
  add_executable(${name} ${ARG_SOURCES} ${help_source})
  mirvok_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_definitions(${name} PRIVATE MIRVOK_PEER_PYTHON_DEFAULT="${CMAKE_BINARY_DIR}/pypi-venv/bin/python")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# mirvok_fuzz(NAME SOURCE src [DEPS dep...] [CORPUS dir])
# With MIRVOK_FUZZ the source becomes a libFuzzer binary in build/fuzz/. Without it, the same
# LLVMFuzzerTestOneInput is linked with a small replay driver and run over the seed corpus as
# an ordinary test, so every corpus file is checked on each test run.
function(mirvok_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  if(MIRVOK_FUZZ)
    add_executable(${name} ${ARG_SOURCE})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  elseif(MIRVOK_TESTS)
    add_executable(${name}_replay ${ARG_SOURCE} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cc)
    mirvok_warnings(${name}_replay)
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
    set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    if(ARG_CORPUS)
      add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${ARG_CORPUS})
      set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 600)
    endif()
  endif()
endfunction()
