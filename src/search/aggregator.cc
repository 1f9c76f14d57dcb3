/*
 * Merges the engines' lists in one pass and then sorts. Each address is reduced to a key, and a
 * hash map ties that key to a slot in the output vector, so a later sighting updates the entry
 * made by the first. The sort has to come last, because the map holds slot numbers that sorting
 * would make stale.
 */
#include "search/aggregator.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace zelvor::search {

namespace {
std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
}  // namespace

std::string normalize_url(std::string_view url) {
    std::string_view rest = url;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string scheme;
    if (auto sep = rest.find("://"); sep != std::string_view::npos) {
        scheme = lower(rest.substr(0, sep));
        rest = rest.substr(sep + 3);
    }
    auto host_end = rest.find_first_of("/?");
    std::string host = lower(rest.substr(0, host_end));
    if (host.rfind("www.", 0) == 0) host.erase(0, 4);
    std::string tail(host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end));
    if (tail == "/") tail.clear();
    else if (tail.size() > 1 && tail.back() == '/' && tail.find('?') == std::string::npos) tail.pop_back();
    // http and https lead to the same page often enough that they merge.
    if (scheme == "http") scheme = "https";
    return (scheme.empty() ? std::string() : scheme + "://") + host + tail;
}

std::vector<SearchResult> aggregate(const std::vector<std::pair<std::string, std::vector<RawResult>>>& lists,
                                    const std::map<std::string, double>& weights) {
    std::vector<SearchResult> merged;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& [engine, results] : lists) {
        auto w = weights.find(engine);
        double weight = w == weights.end() ? 1.0 : w->second;
        std::size_t position = 0;
        for (const RawResult& raw : results) {
            // Skipped before the position is raised, so an empty URL costs the results after it
            // nothing.
            if (raw.url.empty()) continue;
            ++position;
            std::string key = normalize_url(raw.url);
            // merged.size() is read before the push, so it is the slot the new entry will fill.
            // Slots are stored because growth of the vector would invalidate pointers.
            auto [it, inserted] = index.try_emplace(key, merged.size());
            if (inserted) merged.push_back(SearchResult{raw.url, raw.title, raw.content, {}, 0.0});
            SearchResult& result = merged[it->second];
            if (result.title.empty()) result.title = raw.title;
            // The longest content seen wins, whichever engine it came from; equal lengths keep the
            // earlier one.
            if (raw.content.size() > result.content.size()) result.content = raw.content;
            // One engine listing a page twice counts once, at its best position.
            if (result.engines.insert(engine).second) result.score += weight / static_cast<double>(position);
        }
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
    return merged;
}

}  // namespace zelvor::search
