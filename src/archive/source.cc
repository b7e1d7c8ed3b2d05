/*
 * Builds ByteSources over a file, a string in memory, a window of another source, or blocks
 * decoded when read. Each is a size plus a read closure that holds its state by shared_ptr, so
 * copies of a source share it. Also holds the range check used by every reader, hex formats for
 * messages, and the big- and little-endian field decoders.
 */
#include "archive/source.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/fs.h"

namespace dromlin {

// Checking `offset <= size` first lets `size - offset` stand in for `offset + n`, which could
// overflow; e.g. size 100, offset 90, n 20 gives 20 > 10, so false.
bool fitsWithin(uint64_t size, uint64_t offset, uint64_t n) { return offset <= size && n <= size - offset; }

ByteSource fileSource(const std::string& path) {
    // Every copy of the source shares this one InputFile, kept until the last copy goes.
    auto file = std::make_shared<InputFile>(path);
    uint64_t size = file->size();
    return ByteSource{size, [file](uint64_t offset, char* out, size_t n) { file->readAt(offset, out, n); }};
}

ByteSource memorySource(std::string bytes) {
    auto held = std::make_shared<const std::string>(std::move(bytes));
    uint64_t size = held->size();
    return ByteSource{size, [held](uint64_t offset, char* out, size_t n) {
                          // No bounds check here: callers keep `offset + n` within `size`, as
                          // ByteSource requires.
                          std::memcpy(out, held->data() + offset, n);
                      }};
}

// The range is checked once, here; later reads trust the window and shift every offset by
// `offset`.
ByteSource subSource(const ByteSource& outer, uint64_t offset, uint64_t length, const std::string& what) {
    if (!fitsWithin(outer.size, offset, length))
        throw ArchiveError{what + " lies beyond the end of the data (" + std::to_string(length) + " bytes at " +
                           std::to_string(offset) + " of " + std::to_string(outer.size) + ")"};
    // The outer read function is copied into the closure, so the window still works after `outer`
    // itself is gone.
    auto read = outer.read;
    return ByteSource{length, [read, offset](uint64_t at, char* out, size_t n) { read(offset + at, out, n); }};
}

ByteSource blockSource(uint64_t size, uint64_t block,
                       std::function<std::string(uint64_t index, size_t length)> decode) {
    struct Cache {
        // UINT64_MAX marks an empty cache, since no block index reaches it.
        uint64_t index = UINT64_MAX;
        std::string bytes;
    };
    auto cache = std::make_shared<Cache>();
    return ByteSource{size, [size, block, decode, cache](uint64_t offset, char* out, size_t n) {
                          while (n > 0) {
                              // E.g. block 4096, offset 10000: index 2, and `within` is 10000 -
                              // 8192 = 1808.
                              uint64_t index = offset / block;
                              if (cache->index != index) {
                                  // The last block may be short: size 10000, block 4096 gives
                                  // block 2 a length of 10000 - 8192 = 1808.
                                  size_t length = static_cast<size_t>(std::min(block, size - index * block));
                                  cache->bytes = decode(index, length);
                                  cache->index = index;
                              }
                              size_t within = static_cast<size_t>(offset - index * block);
                              // A read that crosses a block boundary loops, decoding each block in
                              // turn and replacing the one kept.
                              size_t take = std::min(n, cache->bytes.size() - within);
                              std::memcpy(out, cache->bytes.data() + within, take);
                              out += take;
                              offset += take;
                              n -= take;
                          }
                      }};
}

std::string hex32(uint32_t v) {
    char buf[9];
    // Eight upper-case digits, zero-padded; the ninth byte holds the terminator.
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

std::string hexByte(uint8_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

std::string readAt(const ByteSource& source, uint64_t offset, size_t n, const std::string& what) {
    if (!fitsWithin(source.size, offset, n))
        throw ArchiveError{what + " lies beyond the end of the data (" + std::to_string(n) + " bytes at " +
                           std::to_string(offset) + " of " + std::to_string(source.size) + ")"};
    std::string out(n, '\0');
    // A zero-length read returns "" without calling `read`, even at offset == size.
    if (n) source.read(offset, out.data(), n);
    return out;
}

namespace {

// The cast through unsigned char keeps a byte of 0x80 or more from sign-extending into the high
// bits.
uint64_t byteAt(const char* p, int i) { return static_cast<unsigned char>(p[i]); }

}  // namespace

uint16_t be16(const char* p) { return static_cast<uint16_t>(byteAt(p, 0) << 8 | byteAt(p, 1)); }
// Built from two 16-bit halves, high half first; the little-endian forms below take the high half
// from the later bytes.
uint32_t be32(const char* p) { return static_cast<uint32_t>(uint64_t{be16(p)} << 16 | be16(p + 2)); }
uint64_t be64(const char* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }
uint16_t le16(const char* p) { return static_cast<uint16_t>(byteAt(p, 1) << 8 | byteAt(p, 0)); }
uint32_t le32(const char* p) { return static_cast<uint32_t>(uint64_t{le16(p + 2)} << 16 | le16(p)); }
uint64_t le64(const char* p) { return uint64_t{le32(p + 4)} << 32 | le32(p); }

}  // namespace dromlin
