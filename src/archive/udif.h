#pragma once

#include <functional>
#include <string>

#include "archive/source.h"

namespace dromlin {

// A disk image opened for reading: a UDIF image (the `koly` trailer, the blkx
// tables of its property list and their chunks) or, without a trailer, the
// raw disk itself.
struct DiskImage {
    std::string description;  // e.g. "UDIF image with zlib and raw chunks", "raw disk image"
    // The assembled disk. Chunks are decoded where they are read and a few MiB
    // of them kept; sectors that no chunk covers read as zeros. Reads from
    // several threads take turns.
    ByteSource disk;
    // Checks the CRC-32s that need every byte (the data fork's, each table's),
    // decoding the chunks not read yet: call it once the disk has been read,
    // so that nothing is decoded twice. ArchiveError on a mismatch.
    std::function<void()> verify;
};

// Opens `dmg`, checking its trailer, tables and master checksum. ArchiveError
// for a damaged or hostile image (tables or chunks that overlap or lie beyond
// the data, chunks larger than any encoder writes); UnsupportedLayer for an
// encrypted, sparse or segmented image and for chunks of an unknown type.
// With `threads` above 1, that many workers decode the compressed chunks
// after the one read, a few each ahead of the reader; failures are the same,
// raised where the reader reaches the chunk.
DiskImage openDiskImage(const ByteSource& dmg, unsigned threads = 1);

}  // namespace dromlin
