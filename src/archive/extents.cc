/*
 * Presents a list of a volume's extents as one contiguous file. Building the source checks every
 * extent fits the volume, drops empty ones and records the file offset where each piece starts;
 * the reader finds the piece holding a position by binary search and continues through following
 * pieces. The piece table is shared through a shared_ptr, so copies of the returned source use one
 * table.
 */
#include "archive/extents.h"

#include <algorithm>
#include <memory>

namespace dromlin {

namespace {

struct Piece {
    uint64_t start;  // within the file
    Extent extent;
};

}  // namespace

ByteSource extentSource(const ByteSource& volume, const std::vector<Extent>& extents, const std::string& what) {
    auto pieces = std::make_shared<std::vector<Piece>>();
    uint64_t size = 0;
    for (const Extent& e : extents) {
        if (!fitsWithin(volume.size, e.offset, e.length))
            throw ArchiveError{what + " lies beyond the end of the data (" + std::to_string(e.length) + " bytes at " +
                               std::to_string(e.offset) + " of " + std::to_string(volume.size) + ")"};
        // Zero-length extents add no piece, so every piece holds at least one byte.
        if (e.length == 0) continue;
        pieces->push_back(Piece{size, e});
        size += e.length;
    }
    auto read = volume.read;
    return ByteSource{size, [pieces, read](uint64_t at, char* out, size_t n) {
                          // upper_bound finds the first piece starting after `at`, so the one
                          // before it holds `at`: with pieces starting at 0 (4096 bytes) and 4096,
                          // at = 5000 lands in the second, 904 bytes in.
                          auto it = std::upper_bound(pieces->begin(), pieces->end(), at,
                                                     [](uint64_t v, const Piece& p) { return v < p.start; });
                          // The loop runs until n bytes are taken, so a request must stay within
                          // `size`.
                          for (--it; n > 0; ++it) {
                              uint64_t within = at - it->start;
                              size_t take = static_cast<size_t>(std::min<uint64_t>(n, it->extent.length - within));
                              read(it->extent.offset + within, out, take);
                              out += take;
                              at += take;
                              n -= take;
                          }
                      }};
}

}  // namespace dromlin
