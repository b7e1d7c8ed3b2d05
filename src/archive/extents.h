#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/source.h"

namespace dromlin {

// A run of a volume's bytes that holds part of a file.
struct Extent {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// A file whose bytes are `extents` of `volume`, one after the other; ArchiveError
// naming `what` when one of them lies beyond the end of the volume.
ByteSource extentSource(const ByteSource& volume, const std::vector<Extent>& extents, const std::string& what);

}  // namespace dromlin
