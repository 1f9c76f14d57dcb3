// System prompts as successive requests of one client send them: the same again, changed, back,
// with text JSON escapes, empty, absent. For tests that the kept wire text of a prompt is the text
// written afresh.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace zelvor::testing {

inline std::vector<std::optional<std::string>> system_prompt_sequence() {
    const std::string long_prompt = std::string(6000, 'p') + " tools: read, write\n";
    return {"You are a helpful agent.",
            "You are a helpful agent.",
            long_prompt,
            long_prompt,
            "Quotes \" and \\ backslashes, \n new lines,\t tabs, \x01 controls, ü, \xE2\x80\xA8 and \xF0\x9F\x98\x80",
            "You are a helpful agent.",
            std::string(),
            std::nullopt,
            "You are a helpful agent. "};
}

}  // namespace zelvor::testing
