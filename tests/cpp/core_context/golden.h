// Test support: the golden copies of the system's fixed texts, kept beside these tests.
#pragma once
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/source_tree.h"

namespace zelvor::core::context::testing {

inline std::string golden(std::string_view name) {
    std::string path = zelvor::testing::source_path("tests/cpp/core_context/golden/" + std::string(name));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing golden file " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace zelvor::core::context::testing
