#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "archive/source.h"
#include "platform/decompress.h"

namespace dromlin {

// Bytes read in order, once: a package member as it is decoded, a payload as
// it is decompressed. `read` fills at most `n` bytes of `out` and returns how
// many, 0 only at the end; it throws ArchiveError on damaged data.
struct ByteStream {
    std::function<size_t(char* out, size_t n)> read;
};

// What the stages hand on at a time: bounded, whatever the input's size.
constexpr size_t STREAM_PIECE = size_t{1} << 20;

// Room for a piece, left uninitialised: a short stream never touches most of its pages.
inline std::unique_ptr<char[]> pieceBuffer() { return std::unique_ptr<char[]>(new char[STREAM_PIECE]); }

// Reads until `n` bytes are in or the stream ends; how many there were.
size_t readFully(const ByteStream& in, char* out, size_t n);

// Reads `in` to its end, keeping nothing.
void drain(const ByteStream& in);

// `in` decoded as `c`. The decoded data must end where `in` does (gzip and
// bzip2 members may follow one another): damage, an early end or anything
// after the end throws ArchiveError naming `what`. `c` None hands `in` on.
// `threads` as for Decompressor: bzip2 and xz on more than one are decoded block by block.
ByteStream decodedStream(Compression c, ByteStream in, const std::string& what, unsigned threads = 1);

}  // namespace dromlin
