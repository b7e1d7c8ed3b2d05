#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace dromlin {

// Damaged compressed data; `message` says what the decoder found.
struct DecompressError : Error {
    explicit DecompressError(std::string message) : Error(std::move(message), "decompression") {}
};

enum class Compression { None, Zlib, Gzip, Bzip2, Xz };

// "zlib", "gzip", "bzip2", "xz" or "none": the word messages use.
const char* compressionName(Compression c);

// Decodes a whole stream that must yield exactly `size` bytes: more, less, or
// data after the stream's end is an error. The output is sized by the caller's
// checked figure, never by the input.
std::string decompressExactly(Compression c, std::string_view in, size_t size);  // throws DecompressError
// The same into `out`, whose size is the declared one: a caller decoding many
// pieces reuses one buffer's room instead of fresh pages for each.
void decompressInto(Compression c, std::string_view in, std::string& out);  // throws DecompressError

// A streaming decoder: feed input as it comes, take output as it is made.
// One stream; an end marker followed by more input is an error, except for
// gzip and bzip2, whose members may follow one another.
struct Decompressor {
    // bzip2 and xz with `threads` above 1 are decoded block by block on up to
    // that many threads (ParallelBzip2, liblzma's own); the others take one.
    explicit Decompressor(Compression c, unsigned threads = 1);  // throws DecompressError
    ~Decompressor();
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    struct Step {
        size_t consumed = 0;  // input bytes used
        size_t produced = 0;  // output bytes written
        bool ended = false;   // the stream's end marker was read
    };
    // Decodes from `in` into `out`; call again with the rest of the input
    // while `produced` fills `out`. Throws DecompressError.
    Step run(const char* in, size_t in_size, char* out, size_t out_size);

    Compression kind;
    struct State;
    std::unique_ptr<State> state;
};

// The threads for a Decompressor of a stream of `compressed_size` bytes: one
// per core (at most 8) when it holds enough blocks to share, else one.
unsigned decodingThreads(uint64_t compressed_size);

// CRC-32 (the one zlib, gzip and UDIF use), continued from `crc`.
uint32_t crc32Update(uint32_t crc, const char* data, size_t size);
// The CRC-32 of A followed by B from those of A and B, B being `b_size` bytes long.
uint32_t crc32Combine(uint32_t a, uint32_t b, uint64_t b_size);

}  // namespace dromlin
