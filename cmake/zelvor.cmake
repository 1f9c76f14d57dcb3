# The headers that cost most to parse in library sources: the standard library, JSON, fmt, the Asio
# coroutine headers and the system's own base headers (errors, the runtime, logging, JSON) that
# nearly every source includes. Parsing them was about two thirds of the compile time of a typical
# source at -O1. Compiled once, by zelvor_library_pch, for every library.
set(ZELVOR_LIBRARY_PCH_HEADERS
  <string> <string_view> <vector> <optional> <memory> <utility> <algorithm> <chrono> <map>
  <unordered_map> <variant> <mutex> <shared_mutex> <atomic> <functional> <filesystem> <deque>
  <system_error> <charconv>
  <nlohmann/json.hpp> <fmt/format.h>
  <boost/asio/awaitable.hpp> <boost/asio/any_io_executor.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/steady_timer.hpp> <boost/asio/post.hpp>
  <boost/asio/detached.hpp> <boost/asio/deferred.hpp> <boost/asio/bind_cancellation_slot.hpp>
  <boost/asio/cancellation_signal.hpp> <boost/asio/this_coro.hpp>
  <base/error/result.h> <base/rt/rt.h> <base/log/log.h> <base/json/json.h> <base/json/fields.h>)

# Settings every library shares, so that one precompiled header fits them all: a precompiled header
# is refused by a compilation that lacks one of the definitions it was made with (-pthread defines
# _REENTRANT; the Asio definitions come with zelvor_asio).
function(zelvor_library_settings name)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter -pthread)
  target_link_libraries(${name} PUBLIC zelvor_asio fmt::fmt nlohmann_json::nlohmann_json)
endfunction()

function(zelvor_library_pch)
  if(TARGET zelvor_library_pch)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/zelvor_library_pch.cc)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// the precompiled header's own translation unit\n")
  endif()
  add_library(zelvor_library_pch STATIC ${source})
  zelvor_library_settings(zelvor_library_pch)
  target_precompile_headers(zelvor_library_pch PRIVATE ${ZELVOR_LIBRARY_PCH_HEADERS})
endfunction()

# Unity batches for a target of the system's own sources (see ZELVOR_UNITY_BUILD). Sources that
# cannot share a batch say so with the source property SKIP_UNITY_BUILD_INCLUSION, beside the reason.
# The batches include their sources by paths relative to the batch file (CMake 3.32 and later), so a
# batch compiles alike in every clone and the compile cache, which looks results up by the files read,
# serves a fresh clone.
function(zelvor_unity_build name)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${ZELVOR_UNITY_BUILD}
    UNITY_BUILD_BATCH_SIZE ${ZELVOR_UNITY_BATCH_SIZE} UNITY_BUILD_RELOCATABLE ON)
endfunction()

# zelvor_library(<name> [DEPS <targets>...])
# One static library per folder: every *.cc beside the CMakeLists.txt that calls it.
# Headers are included as "base/rt/task.h" etc., rooted at src/.
function(zelvor_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(${name} STATIC ${sources})
  zelvor_library_settings(${name})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  target_precompile_headers(${name} REUSE_FROM zelvor_library_pch)
  zelvor_unity_build(${name})
endfunction()

# Settings every test binary shares, so that one precompiled header fits them all: the same include
# paths, definitions and compile options as the target that builds it.
function(zelvor_test_settings name)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/cpp)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock zelvor_asio fmt::fmt nlohmann_json::nlohmann_json)
  # -pthread everywhere: some dependencies add it (it defines _REENTRANT), and a precompiled header
  # is refused by a compilation whose definitions differ from its own.
  target_compile_options(${name} PRIVATE -Wall -Wno-unused-parameter -pthread)
  # No definition naming where the tree lies: test sources find their fixtures through
  # support/source_tree.h, so they compile alike in every clone (and hit the compile cache).
endfunction()

# The headers that cost most to parse in test sources: GoogleTest and the libraries' set. Compiled once, by zelvor_test_pch, for every test binary
# (a precompiled header per binary cost about as much as the smaller test binaries themselves).
set(ZELVOR_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> ${ZELVOR_LIBRARY_PCH_HEADERS})

function(zelvor_test_pch)
  if(TARGET zelvor_test_pch)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/zelvor_test_pch.cc)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "int main() { return 0; }\n")
  endif()
  add_executable(zelvor_test_pch ${source})
  zelvor_test_settings(zelvor_test_pch)
  target_precompile_headers(zelvor_test_pch PRIVATE ${ZELVOR_TEST_PCH_HEADERS})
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
  zelvor_test_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zelvor_testing GTest::gtest_main)
  zelvor_test_pch()
  target_precompile_headers(${name} REUSE_FROM zelvor_test_pch)
  zelvor_unity_build(${name})
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
