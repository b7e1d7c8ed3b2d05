// Whole zlib streams of a declared size (UDIF's, HFS+'s and zisofs's chunks,
// the xar table of contents) through decompressExactly against zlib's own
// streaming inflate: the same bytes where zlib yields exactly that many and
// stops at the end of the input; a refusal, with zlib's words, everywhere else.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/decompress.h"

namespace {

// The input's first two bytes declare the size, up to 64 KiB; a few bytes of zlib make that much.
std::optional<std::string> reference(const char* data, size_t size, size_t declared) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) __builtin_trap();
    std::string out(declared + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    size_t produced = out.size() - z.avail_out;
    bool whole = rc == Z_STREAM_END && produced == declared && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    out.resize(declared);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 2) return 0;
    size_t declared = size_t{bytes[0]} << 8 | bytes[1];
    const char* data = reinterpret_cast<const char*>(bytes) + 2;
    std::optional<std::string> want = reference(data, size - 2, declared);
    try {
        std::string got = dromlin::decompressExactly(dromlin::Compression::Zlib, std::string_view(data, size - 2),
                                                     declared);
        if (!want || got != *want) __builtin_trap();
    } catch (const dromlin::DecompressError& e) {
        if (want || e.message.rfind("corrupt zlib data: ", 0) != 0) __builtin_trap();
    }
    return 0;
}
