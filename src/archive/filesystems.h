#pragma once

#include <optional>
#include <string>

#include "archive/fat.h"
#include "archive/hfsplus.h"
#include "archive/iso9660.h"
#include "archive/source.h"

namespace dromlin {

// A file system that these readers read.
struct FileSystem {
    const char* id;  // "fat", "iso9660", "hfsplus"
    // What a volume of this file system is ("FAT32", "HFS+ in an HFS wrapper"...); nothing when it is none.
    std::optional<std::string> (*probe)(const ByteSource& volume);
    VolumeTree (*read)(const ByteSource& volume);
    // Whether its volume may span a disk whose partition map sits in its unused first sectors,
    // as in the hybrids of hdiutil makehybrid and xorriso -hfsplus.
    bool beside_map;
};

// In the order of choice: where a disk holds the same files in several volumes
// (hybrids do), the first of these is read.
inline constexpr FileSystem FILE_SYSTEMS[] = {
    {"fat", probeFat, readFat, false},
    {"iso9660", probeIso9660, readIso9660, true},
    {"hfsplus", probeHfsPlus, readHfsPlus, false},
};

}  // namespace dromlin
