#pragma once

// Small helpers shared by the tests of the file-system readers.
#include <string>
#include <vector>

#include "archive/source.h"

namespace dromlin::testing_support {

// The whole content of a file entry.
inline std::string contentOf(const ImageEntry& e) {
    std::string s(e.size, '\0');
    if (e.size) e.content.read(0, s.data(), s.size());
    return s;
}

inline std::string joinedPath(const std::vector<std::string>& path) {
    std::string s;
    for (const std::string& p : path) s += (s.empty() ? "" : "/") + p;
    return s;
}

}  // namespace dromlin::testing_support
