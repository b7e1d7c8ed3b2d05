#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/source.h"

namespace dromlin {

// How far a file system's walk may go, whatever its directories claim. Real
// volumes stay far below both; together they bound the tree's memory (to some
// hundreds of MiB for a hostile volume whose entries cost a few hundred bytes each).
constexpr size_t kMaxPathDepth = 256;                       // components of one entry's path
constexpr uint64_t kMaxPathComponents = uint64_t{1} << 20;  // summed over all entries

// A volume's tree as it is walked, and how many path components it holds so far.
struct TreeBuilder {
    std::string layer;  // names the volume in messages, e.g. "FAT32 volume"
    VolumeTree tree;
    uint64_t components = 0;
};

// Appends `entry`; ArchiveError when its path is nested too deep or the tree outgrows its bound.
void addEntry(TreeBuilder& builder, ImageEntry entry);

// `path` joined with '/' and quoted, for messages; long paths lose their middle.
std::string quotedPath(const std::vector<std::string>& path);

}  // namespace dromlin
