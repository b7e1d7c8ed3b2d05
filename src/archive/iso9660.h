#pragma once

#include <optional>
#include <string>

#include "archive/source.h"

namespace dromlin {

// "ISO 9660" when `volume` holds a volume descriptor ("CD001") at sector 16; nothing otherwise.
std::optional<std::string> probeIso9660(const ByteSource& volume);

// The files, directories and symbolic links of an ISO 9660 volume. The names
// are Rock Ridge's where the volume has Rock Ridge, else Joliet's where it has
// a Joliet tree, else the plain ISO 9660 names without their ";1" versions.
// Times are Rock Ridge's modification times, else the directory records' own
// (both with their zone). A symbolic link's content is its target. Files in
// several extents are read as one. ArchiveError on damage: records beyond
// their sector or the image, a directory within itself, looping continuation
// areas; UnsupportedLayer for blocks other than 2048 bytes.
VolumeTree readIso9660(const ByteSource& volume);

}  // namespace dromlin
