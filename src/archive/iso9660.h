#pragma once

#include <optional>
#include <string>

#include "archive/source.h"

namespace dromlin {

// "ISO 9660" when `volume` holds a volume descriptor ("CD001") at sector 16; nothing otherwise.
std::optional<std::string> probeIso9660(const ByteSource& volume);

// The files, directories and symbolic links of an ISO 9660 volume. A name is
// Rock Ridge's where the entry has an NM entry, else Joliet's where the volume
// has a Joliet tree (hdiutil makehybrid writes Rock Ridge without NM), else
// the plain ISO 9660 name without its ";1" version. Times are Rock Ridge's
// modification times, else the directory records' own (both with their zone).
// A symbolic link's content is its target. Files in several extents are read
// as one; zisofs files (Rock Ridge ZF, zlib blocks) are decoded as `content`
// is read. ArchiveError on damage: records beyond their sector or the image,
// a directory within itself, looping continuation areas, zisofs headers or
// block pointers that do not fit the file, zisofs forms other than zlib's
// first; UnsupportedLayer for blocks other than 2048 bytes.
VolumeTree readIso9660(const ByteSource& volume);

}  // namespace dromlin
