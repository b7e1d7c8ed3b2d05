#pragma once

#include <string>
#include <vector>

#include "archive/filesystems.h"
#include "archive/source.h"

namespace dromlin {

// A volume of a disk: a partition, or the whole disk.
struct Volume {
    // The reader whose probe knows it, whatever the map calls it; none for the rest.
    const FileSystem* file_system = nullptr;
    ByteSource source;
    uint64_t offset = 0;  // of its first byte on the disk
    // Where it lies and what it holds, e.g. "GPT partition 2 (Microsoft basic
    // data, FAT32)", "whole disk (ISO 9660)", "APM partition 3 (Apple_HFS, HFS+)".
    std::string description;
    // What the probe or, for file systems not read here, the signature says
    // ("FAT32", "ISO 9660", "HFSX", "APFS", "NTFS"...), "" when unknown.
    std::string content;
    // An EFI system or Apple boot partition: it holds a boot loader, not the files.
    bool boot = false;
};

// The volumes of `disk`, read from its partition map: MBR (primary entries),
// GPT (header and entry-array CRC-32s checked, the backup not read), Apple
// Partition Map, or none (the whole disk is one volume). An ISO 9660 volume
// over the whole disk is listed beside the map that its system area holds, as
// in the hybrids of hdiutil makehybrid and xorriso -hfsplus. ArchiveError for
// a damaged map: entries beyond the disk, MBR or GPT entries that overlap, bad
// CRC-32s, more entries than any map holds.
std::vector<Volume> findVolumes(const ByteSource& disk);

// The volume to read: the first of FILE_SYSTEMS's order, each first in map
// order; a boot partition only when no other volume is readable.
// UnsupportedLayer naming what was found when none is readable but some are
// known (APFS, NTFS, exFAT, HFS); ArchiveError saying that the disk is damaged
// or of an unknown kind when nothing on it is known.
const Volume& chooseVolume(const std::vector<Volume>& volumes);

}  // namespace dromlin
