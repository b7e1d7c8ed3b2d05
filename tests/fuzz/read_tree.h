#pragma once

// Reads every file of a volume's tree to its end, as the writer does.
#include <algorithm>
#include <string>

#include "archive/source.h"

inline void readWholeTree(const dromlin::VolumeTree& tree) {
    std::string buffer(1 << 16, '\0');
    for (const dromlin::ImageEntry& e : tree.entries) {
        if (e.path.empty() || (e.kind != dromlin::ImageEntry::Directory && e.content.size != e.size)) __builtin_trap();
        for (uint64_t at = 0; at < e.size;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), e.size - at));
            e.content.read(at, buffer.data(), n);
            at += n;
        }
    }
}
