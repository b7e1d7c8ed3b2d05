/*
 * Decodes ADC by walking the input one code at a time into an output buffer allocated at the
 * declared size up front. Each code is either a literal run copied from the input or a copy of
 * bytes already written, found by a distance back from the current output position. Every length
 * is checked against both the input left and the room left, so the output never grows past `size`,
 * and the final count must equal it exactly.
 */
#include "archive/adc.h"

#include <cstdint>
#include <cstring>

#include "archive/source.h"

namespace dromlin {

namespace {

[[noreturn]] void fail(const std::string& what) { throw ArchiveError{"ADC data: " + what}; }

}  // namespace

std::string decodeAdc(std::string_view in, size_t size) {
    std::string out(size, '\0');
    size_t at = 0, pos = 0;
    while (pos < in.size()) {
        uint8_t code = static_cast<uint8_t>(in[pos]);
        if (code & 0x80) {
            size_t length = (code & 0x7F) + 1u;
            // Bit 0x80 set marks a literal run of (code & 0x7F) + 1 bytes that follow the code
            // byte: code 0x85 gives 6 bytes, so 7 input bytes are used.
            if (length > in.size() - pos - 1) fail("a literal run is cut off at byte " + std::to_string(pos));
            if (length > size - at) fail("more than the " + std::to_string(size) + " bytes declared");
            std::memcpy(out.data() + at, in.data() + pos + 1, length);
            pos += 1 + length;
            at += length;
            continue;
        }
        // Bit 0x40 chooses a three-byte copy code (6-bit length plus 4, 16-bit big-endian
        // distance) over a two-byte one (4-bit length plus 3, 10-bit distance).
        size_t code_size = code & 0x40 ? 3 : 2;
        if (code_size > in.size() - pos) fail("a copy is cut off at byte " + std::to_string(pos));
        const char* p = in.data() + pos;
        size_t length, distance;
        if (code_size == 3) {
            length = (code & 0x3Fu) + 4;
            distance = be16(p + 1) + 1u;
        } else {
            // For example code 0x1D followed by 0x07: length ((0x1D >> 2) & 0x0F) + 3 = 7 + 3 =
            // 10, distance ((0x1D & 3) << 8 | 0x07) + 1 = 263 + 1 = 264.
            length = ((code >> 2) & 0x0Fu) + 3;
            distance = ((code & 3u) << 8 | static_cast<uint8_t>(p[1])) + 1u;
        }
        // Distance is at least 1, so a copy never reads the byte it writes; a distance above `at`
        // would read from before the output's start.
        if (distance > at)
            fail("a copy at byte " + std::to_string(pos) + " reaches " + std::to_string(distance) +
                 " bytes back from output byte " + std::to_string(at));
        if (length > size - at) fail("more than the " + std::to_string(size) + " bytes declared");
        // Byte by byte: a copy may read what it has just written.
        for (size_t i = 0; i < length; ++i, ++at) out[at] = out[at - distance];
        pos += code_size;
    }
    // Input that runs out before `size` bytes are written is caught here.
    if (at != size) fail(std::to_string(at) + " bytes where " + std::to_string(size) + " are declared");
    return out;
}

}  // namespace dromlin
