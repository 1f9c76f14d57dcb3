// core/llm — ToolList: the tool definitions offered to a model, shared between their holders.
// Copies share one immutable vector, so handing a session's tool list to every run costs a reference
// count instead of a deep copy of each JSON schema. The list never changes under a holder: assigning
// replaces the holder's list.
// Subsets (which tools a turn offers) are kept with the list they were cut from, so the same subset of
// the same list is made once. So is a provider's wire form of the whole list (text()): a request
// offering the same list again reuses it instead of writing every schema anew.
// Uses: core/llm (ToolDefinition).
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/llm/types.h"

namespace zelvor::core::llm {

class ToolList {
public:
    using Definitions = std::vector<ToolDefinition>;

    ToolList() = default;
    ToolList(Definitions tools) : shared_(make(std::move(tools))) {}  // NOLINT: a vector is a list
    ToolList& operator=(Definitions tools) {
        shared_ = make(std::move(tools));
        return *this;
    }

    const Definitions& get() const { return shared_ ? shared_->tools : no_tools(); }
    operator const Definitions&() const { return get(); }  // NOLINT: read wherever a vector is read

    Definitions::const_iterator begin() const { return get().begin(); }
    Definitions::const_iterator end() const { return get().end(); }
    std::size_t size() const { return get().size(); }
    bool empty() const { return get().empty(); }
    const ToolDefinition& operator[](std::size_t i) const { return get()[i]; }

    // The tools whose `keep` entry is true, in order: this list itself when all are kept; otherwise a
    // list made once per distinct selection and shared by every later caller asking for it.
    ToolList subset(const std::vector<bool>& keep) const {
        if (!shared_) return {};
        bool all = true;
        for (std::size_t i = 0; i < shared_->tools.size(); ++i) all = all && i < keep.size() && keep[i];
        if (all) return *this;
        std::lock_guard lock(shared_->subsets_mutex);
        for (const auto& [selection, list] : shared_->subsets) {
            if (selection == keep) return ToolList(list);
        }
        Definitions kept;
        for (std::size_t i = 0; i < shared_->tools.size(); ++i) {
            if (i < keep.size() && keep[i]) kept.push_back(shared_->tools[i]);
        }
        std::shared_ptr<const Shared> list = make(std::move(kept));
        if (shared_->subsets.size() >= kMaxSubsets) shared_->subsets.erase(shared_->subsets.begin());
        shared_->subsets.emplace_back(keep, list);
        return ToolList(std::move(list));
    }

    // What `make` writes for the whole list, made once per list and `make` and kept with the list;
    // the list never changes, so neither does the text. `make` must depend on the definitions only.
    using TextMaker = std::string (*)(const Definitions& tools);
    std::shared_ptr<const std::string> text(TextMaker make) const {
        if (!shared_) return std::make_shared<const std::string>(make(no_tools()));
        {
            std::lock_guard lock(shared_->texts_mutex);
            for (const auto& [maker, text] : shared_->texts) {
                if (maker == make) return text;
            }
        }
        // Made outside the lock; a caller that raced us to it keeps the first one made.
        auto made = std::make_shared<const std::string>(make(shared_->tools));
        std::lock_guard lock(shared_->texts_mutex);
        for (const auto& [maker, text] : shared_->texts) {
            if (maker == make) return text;
        }
        shared_->texts.emplace_back(make, made);
        return made;
    }

    friend bool operator==(const ToolList& a, const ToolList& b) { return a.get() == b.get(); }
    friend bool operator==(const ToolList& a, const Definitions& b) { return a.get() == b; }

private:
    struct Shared {
        Definitions tools;
        mutable std::mutex subsets_mutex;
        mutable std::vector<std::pair<std::vector<bool>, std::shared_ptr<const Shared>>> subsets;
        mutable std::mutex texts_mutex;
        mutable std::vector<std::pair<TextMaker, std::shared_ptr<const std::string>>> texts;
    };
    static constexpr std::size_t kMaxSubsets = 8;

    explicit ToolList(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

    static std::shared_ptr<const Shared> make(Definitions tools) {
        auto shared = std::make_shared<Shared>();
        shared->tools = std::move(tools);
        return shared;
    }
    static const Definitions& no_tools() {
        static const Definitions none;
        return none;
    }

    std::shared_ptr<const Shared> shared_;
};

}  // namespace zelvor::core::llm
