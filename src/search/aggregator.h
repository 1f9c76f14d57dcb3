// search — merging the result lists of several engines into one ranked list.
//
// Results are the same when their URLs are the same after normalisation (scheme and host lower-cased,
// fragment and one trailing "/" dropped, "www." dropped from the host). A result's score is the sum over
// the engines that returned it of weight / position (position from 1): results that several engines
// rank high come first. Ties keep the order in which the results were first seen.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "search/engine.h"
#include "search/types.h"

namespace zelvor::search {

std::string normalize_url(std::string_view url);

// `lists`: (engine name, its results in its order), in the order the engines were added.
// `weights`: engine name -> weight; a name that is missing weighs 1.0.
std::vector<SearchResult> aggregate(const std::vector<std::pair<std::string, std::vector<RawResult>>>& lists,
                                    const std::map<std::string, double>& weights);

}  // namespace zelvor::search
