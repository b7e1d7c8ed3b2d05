#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/source.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace dromlin {

// A name of a disk image's entry as it may be written on `sys`: nothing when
// it is not an entry name there ("", ".", "..", a separator or NUL); on
// Windows, the plainWindowsName of it ("CON.txt" -> "CON_.txt").
std::optional<std::string> safeEntryName(const std::string& name, const HostSystem& sys);

struct WrittenTree {
    uint64_t files = 0;
    uint64_t directories = 0;
    uint64_t bytes = 0;
    uint64_t symlinks_left_out = 0;
};

// Bytes of the files of `tree`, for the free-space check before writing.
uint64_t treeFileBytes(const VolumeTree& tree);

// Writes the files and directories of `tree` into `dir` (which exists and is
// empty), their dates kept; symbolic links are not created. A refused name is
// an ArchiveError naming the entry. Draws a progress line on the error
// stream while it is a terminal.
WrittenTree writeVolumeTree(const VolumeTree& tree, const std::string& dir, const HostSystem& sys);

// The status line for links not made, when there were any.
void reportLeftOutLinks(uint64_t count);

// What of another tool's unpacking of a disk image makes the folder, by the
// rules writeVolumeTree keeps: the volume's top level, files and folders only.
struct ToolFolder {
    std::vector<std::string> top;                   // the volume's folder in the output; empty for the output itself
    std::vector<std::vector<std::string>> dropped;  // what goes, each with all it holds
    uint64_t symlinks_left_out = 0;
    bool empty = true;  // nothing stays under `top`
};
ToolFolder planToolFolder(const std::vector<TreeEntry>& output);

}  // namespace dromlin
