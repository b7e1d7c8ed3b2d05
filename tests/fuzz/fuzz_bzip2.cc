// The block-parallel bzip2 decoder against libbz2 decoding the same input in
// one go: where libbz2 reaches the end of every stream, the same bytes and an
// end; where it stops or fails, no end, and the same bytes as far as both
// went (how much libbz2 hands out of a block it then finds damaged depends on
// the room it is given).
#include <bzlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/decompress.h"

namespace {

// Output beyond this is not compared: a few bytes of bzip2 make megabytes. It
// is above what a worker holds per block, so blocks finished in order are in.
constexpr size_t OUTPUT_CAP = 3u << 20;

struct Result {
    std::string out;
    bool ended = false;
};

// libbz2 itself, stream after stream.
Result reference(const char* data, size_t size) {
    Result r;
    std::string buf(1 << 16, '\0');
    size_t at = 0;
    while (at < size && r.out.size() < OUTPUT_CAP) {
        bz_stream z{};
        if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) __builtin_trap();
        z.next_in = const_cast<char*>(data + at);
        z.avail_in = static_cast<unsigned>(size - at);
        int rc = BZ_OK;
        while (rc == BZ_OK && r.out.size() < OUTPUT_CAP) {
            z.next_out = buf.data();
            z.avail_out = static_cast<unsigned>(buf.size());
            rc = BZ2_bzDecompress(&z);
            r.out.append(buf.data(), buf.size() - z.avail_out);
            if (rc == BZ_OK && z.avail_out > 0) break;  // wants more input
        }
        at = size - z.avail_in;
        BZ2_bzDecompressEnd(&z);
        r.ended = rc == BZ_STREAM_END;
        if (!r.ended) break;
    }
    return r;
}

Result parallel(const char* data, size_t size, unsigned threads, size_t in_step, size_t out_step) {
    Result r;
    std::string buf(out_step, '\0');
    try {
        dromlin::Decompressor d(dromlin::Compression::Bzip2, threads);
        size_t at = 0;
        while (r.out.size() < OUTPUT_CAP) {
            dromlin::Decompressor::Step s = d.run(data + at, std::min(in_step, size - at), buf.data(), buf.size());
            at += s.consumed;
            r.out.append(buf.data(), s.produced);
            r.ended = s.ended && at == size;
            if (!s.consumed && !s.produced) break;
        }
    } catch (const dromlin::DecompressError& e) {
        if (e.message.empty()) __builtin_trap();
        r.ended = false;
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const char* data = reinterpret_cast<const char*>(bytes);
    // The pieces' sizes and the threads vary with the input, deterministically.
    const unsigned pick = size ? bytes[size / 2] : 0;
    const Result want = reference(data, size);
    const Result got = parallel(data, size, 2 + pick % 3, pick & 1 ? 1 + pick : size, pick & 2 ? 7 : 1 << 16);
    const size_t both = std::min({got.out.size(), want.out.size(), OUTPUT_CAP});
    if (got.out.compare(0, both, want.out, 0, both)) __builtin_trap();
    if (want.out.size() < OUTPUT_CAP) {
        if (got.ended != want.ended) __builtin_trap();
        if (want.ended && got.out.size() != want.out.size()) __builtin_trap();
    }
    return 0;
}
