#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/source.h"
#include "platform/system.h"

namespace dromlin {

// A name of a disk image's entry as it may be written on `sys`: nothing when
// it is refused everywhere ("", ".", "..", a separator or NUL); on Windows,
// the characters <>:"|?* and control characters become "_", as do trailing
// dots and blanks, and a device name (CON, NUL, COM1, ...) gains a "_" after
// its stem ("CON.txt" -> "CON_.txt").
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

}  // namespace dromlin
