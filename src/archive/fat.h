#pragma once

#include <optional>
#include <string>

#include "archive/source.h"

namespace dromlin {

// "FAT12", "FAT16" or "FAT32" when `volume` starts with a FAT boot sector: a
// jump instruction and a BIOS parameter block that describes a geometry this
// reader reads; nothing otherwise.
std::optional<std::string> probeFat(const ByteSource& volume);

// The files and directories of a FAT12, FAT16 or FAT32 volume (FAT32 by the
// layout of its boot sector, as Linux, macOS and 7-Zip tell it: no 16-bit FAT
// size; FAT12 and FAT16 by their cluster count), with their long names where
// they have intact ones and their 8.3 names otherwise. Each file's content
// follows its cluster chain, checked when the tree is read. Times are the
// entries' last-write times; FAT stores local time without a zone, which is
// taken as UTC. ArchiveError on damage: a chain that loops, leaves the data
// area, is shared or is shorter than its file, a directory within itself.
VolumeTree readFat(const ByteSource& volume);

}  // namespace dromlin
