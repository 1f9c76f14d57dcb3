# zelvor_library(<name> [DEPS <targets>...] [PCH <headers>...])
# One static library per folder: every *.cc beside the CMakeLists.txt that calls it.
# Headers are included as "base/rt/task.h" etc., rooted at src/.
function(zelvor_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
endfunction()

# zelvor_test(<name> DEPS <targets>...): one GoogleTest binary from every *_test.cc in the
# calling folder, registered with ctest case by case.
function(zelvor_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT sources)
    # A folder whose tests are still being written builds to an empty suite instead of breaking
    # the configure step for everyone.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/no_tests_yet.cc "// no test sources yet\n")
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/no_tests_yet.cc)
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zelvor_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE -Wall -Wno-unused-parameter)
  # Every suite may start the loopback fake model provider.
  target_compile_definitions(${name} PRIVATE
    ZELVOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZELVOR_FAKE_PROVIDER_SCRIPT="${PROJECT_SOURCE_DIR}/tests/fixtures/fake_provider.py")
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <filesystem>)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
