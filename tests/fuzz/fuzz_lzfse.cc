// LZFSE and bare LZVN streams through their decoders. The first byte picks the
// decoder (its low bit) and the next three give the size the stream must make
// (up to 1 MiB); the rest is the stream. A stream that decodes makes exactly
// that size, and so cannot also decode to one byte more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/lzfse.h"
#include "archive/source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dromlin;
    if (size < 4) return 0;
    const bool bare_lzvn = data[0] & 1;
    const size_t declared = (data[1] | data[2] << 8 | data[3] << 16) & 0xFFFFF;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 4, size - 4);
    auto decode = [&](size_t n) { return bare_lzvn ? decodeLzvn(stream, n) : decodeLzfse(stream, n); };
    try {
        if (decode(declared).size() != declared) __builtin_trap();
    } catch (const ArchiveError& e) {
        if (e.message.empty()) __builtin_trap();
        return 0;
    }
    try {
        decode(declared + 1);
        __builtin_trap();
    } catch (const ArchiveError&) {
    }
    return 0;
}
