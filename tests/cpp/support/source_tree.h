// Test support: files of the source tree the suites use (fixture programs, saved pages, golden texts).
// Where the tree lies is compiled into source_tree.cc alone, so every other test source compiles to
// the same object in every clone and a fresh clone's build is served from the compile cache.
#pragma once
#include <string>
#include <string_view>

namespace zelvor::testing {

// `relative` (e.g. "tests/fixtures/fake_provider.py") beneath the root of the source tree.
std::string source_path(std::string_view relative);

}  // namespace zelvor::testing
