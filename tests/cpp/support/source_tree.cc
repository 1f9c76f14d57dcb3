/*
 * Joins the compiled-in root and the relative path with one slash, without checking that the
 * result exists.
 */
#include "support/source_tree.h"

#ifndef ZELVOR_SOURCE_DIR
#error "ZELVOR_SOURCE_DIR must name the root of the source tree"
#endif

namespace zelvor::testing {

std::string source_path(std::string_view relative) {
    std::string path = ZELVOR_SOURCE_DIR;
    path += '/';
    path += relative;
    return path;
}

}  // namespace zelvor::testing
