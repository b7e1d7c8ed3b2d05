/*
 * Checks decodeLzfse and decodeLzvn three ways: against sample files, against streams built here
 * by hand, and against a table of broken streams. Expected writes out the plain bytes an LZ77 code
 * should make, so each hand-built stream is checked against bytes worked out apart from the
 * decoder. lzvnSample pairs one LZVN code with its plain text. FseBlock describes a degenerate FSE
 * block; v2Block and v1Block lay it out in the two header formats, and both take their 360
 * frequencies from frequenciesOf. Each failure is checked by the start of the text failureOf
 * reports and by a part of it.
 */
#include "archive/lzfse.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "archive/source.h"
#include "failure_support.h"
#include "lzfse_support.h"
#include "test_support.h"

namespace dromlin {
namespace {

using namespace testing_support;

// Reads a file from the lzfse folder of the test data directory, whose path DROMLIN_TEST_DATA
// gives at build time.
std::string sample(const std::string& name) { return readFile(std::string(DROMLIN_TEST_DATA) + "/lzfse/" + name); }

// What an LZ77 code means, written out: literals, and copies from a distance back.
struct Expected {
    std::string bytes;
    Expected& literal(const std::string& s) {
        bytes += s;
        return *this;
    }
    Expected& copy(size_t distance, size_t length) {
        // Copies one byte at a time, so a copy longer than its distance reads bytes it has just
        // appended and repeats a period: after "x", copy(1, 10) appends ten more "x". The distance
        // must lie between 1 and the number of bytes so far.
        for (size_t i = 0; i < length; ++i) bytes += bytes[bytes.size() - distance];
        return *this;
    }
};

// Builds the string byte by byte, so a value of 0 stays in it instead of ending it as in a C
// string literal.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// Every instruction class: literals alone and carried by matches, each distance form,
// the previous distance, matches that repeat a short period, and nops.
struct LzvnSample {
    std::string code;
    std::string plain;
};

LzvnSample lzvnSample() {
    LzvnSample s;
    Expected e;
    std::string first = "0123456789abcdefghij";
    // The long literal form carries its count less 16 in a second byte, here 20 - 16 = 4, the same
    // form lzvnLiterals uses for runs of 16 or more.
    s.code += bytes({0xE0, 20 - 16}) + first;
    e.literal(first);
    s.code += bytes({0x90, 10}) + "XY";  // small distance: 2 literals, M 5, D 10
    e.literal("XY").copy(10, 5);
    // The previous-distance forms here and in the two lines after reuse the distance of 10 set
    // just before, so reordering these steps changes what they copy.
    s.code += bytes({0x4E}) + "Z";  // previous distance: 1 literal, M 4
    e.literal("Z").copy(10, 4);
    // Nops make no output, so Expected gets nothing for them.
    s.code += bytes({0x0E, 0x16});  // nops
    s.code += bytes({0xF3});        // small match of 3 from the same distance
    e.copy(10, 3);
    // Copies 21 bytes from 10 back, so the copy overlaps its own output and repeats a 10-byte
    // period; Expected's byte-at-a-time copy makes the same bytes.
    s.code += bytes({0xF0, 21 - 16});  // large match of 21, longer than its distance
    e.copy(10, 21);
    s.code += bytes({0xA4, 0x79, 0x00});  // medium distance: M 20, D 30
    e.copy(30, 20);
    s.code += bytes({0xCF, 50, 0}) + "pqr";  // large distance: 3 literals, M 4, D 50
    e.literal("pqr").copy(50, 4);
    s.code += bytes({0x38, 1});  // one byte repeated: M 10, D 1
    e.copy(1, 10);
    s.code += bytes({0xA0, 0x01, 0x01});  // medium distance reaching 64 back, M 4
    e.copy(64, 4);
    s.code += bytes({0xE3}) + "end";
    e.literal("end");
    s.code += LZVN_END;
    // Taken only after the last step, so plain holds every literal and copy in the order the code
    // gives them.
    s.plain = e.bytes;
    return s;
}

// A version 2 LZFSE block whose tables each give one symbol every state, so that it
// reads no bits: `matches` triples of (l, m, d symbol) and `literals` copies of 'A'.
struct FseBlock {
    // The block's declared output. The default of 4 is what the default block makes, four literals
    // and no match bytes; the raw = 5 case fails one byte short.
    uint32_t raw = 4;
    uint32_t literals = 4, matches = 1;
    // The one symbol that holds all of each table's frequency, so every L, M and D decoded is this
    // symbol; a d_symbol of 0 repeats an earlier distance, as the cases show.
    unsigned l = 4, m = 0, d_symbol = 1;
    // v2Block stores these plus 7, and v1Block stores them as they are.
    int literal_bits = 0, lmd_bits = 0;
    uint32_t l_state = 0, m_state = 0, d_state = 0, literal_state = 0;
    std::string literal_payload, lmd_payload;
    bool frequencies = true;
    // Added to the v2 header size; uint64_t(-1) wraps around, so the field comes out one less than
    // the real header.
    uint64_t header_size_change = 0;
    // The literal table's total. The default of 1024 matches its states, and cases move it off
    // that to reach the sum check.
    uint16_t literal_sum = 1024;
};

// Frequency `v` in the header's prefix code, appended at bit `pos` of `bits`.
void putFrequency(std::string& bits, uint64_t& pos, uint32_t v) {
    uint32_t w;
    unsigned n;
    // Five code lengths, chosen by value: 0–1 in 2 bits, 2–3 in 3, 4–7 in 5, 8–23 in 8, and from
    // 24 in 14 bits, which leave 10 bits for v - 24 and so reach 1047. For 5, w = 3 | 1 << 3 = 11
    // over 5 bits; for 64, w = 15 | 40 << 4 over 14 bits.
    if (v < 2) w = v << 1, n = 2;
    else if (v < 4) w = 1 | (v - 2) << 2, n = 3;
    else if (v < 8) w = 3 | (v - 4) << 3, n = 5;
    else if (v < 24) w = 7 | (v - 8) << 4, n = 8;
    else w = 15 | (v - 24) << 4, n = 14;
    // Writes the bits least significant first within each byte and appends a byte only when pos
    // passes the end, so calls in a row pack their values with no gaps.
    for (unsigned i = 0; i < n; ++i, ++pos) {
        if (pos / 8 >= bits.size()) bits += '\0';
        if (w >> i & 1) bits[pos / 8] = static_cast<char>(bits[pos / 8] | 1 << (pos % 8));
    }
}

// Puts each table's whole total on one symbol: L at index l, M from 20, D from 40 and literals
// from 104. The totals are 64, 64, 256 and literal_sum, one for each state of the table.
std::array<uint16_t, 360> frequenciesOf(const FseBlock& b) {
    std::array<uint16_t, 360> f{};
    f[b.l] = 64;
    f[20 + b.m] = 64;
    f[40 + b.d_symbol] = 256;
    f[104 + 'A'] = b.literal_sum;
    return f;
}

std::string v2Block(const FseBlock& b) {
    std::string code;
    uint64_t pos = 0;
    if (b.frequencies)
        for (uint16_t v : frequenciesOf(b)) putFrequency(code, pos, v);
    // With four nonzero frequencies of at least 24 and 356 zeros, the code takes 4 × 14 + 356 × 2
    // = 768 bits, or 96 bytes, so the default header is 128 bytes; with frequencies off it is 32.
    uint64_t header = 32 + code.size() + b.header_size_change;
    uint64_t s = b.literal_state;
    // Packs the literal count from bit 0, the literal payload size from bit 20, the match count
    // from bit 40 and literal_bits + 7 from bit 60; 40004 literals and 10001 matches still fit
    // their fields.
    uint64_t p0 = b.literals | uint64_t{b.literal_payload.size()} << 20 | uint64_t{b.matches} << 40 |
                  uint64_t(b.literal_bits + 7) << 60;
    // Puts the one literal state in all four 10-bit slots; a literal state of 1024 would run into
    // the next slot, and the case that uses it builds a v1 block.
    uint64_t p1 = s | s << 10 | s << 20 | s << 30 | uint64_t{b.lmd_payload.size()} << 40 |
                  uint64_t(b.lmd_bits + 7) << 60;
    // Puts the header size in the low 32 bits, then the L, M and D states 10 bits apart.
    uint64_t p2 = header | uint64_t{b.l_state} << 32 | uint64_t{b.m_state} << 42 | uint64_t{b.d_state} << 52;
    std::string out = "bvx2";
    putLe(out, b.raw, 4);
    putLe(out, p0, 8);
    putLe(out, p1, 8);
    putLe(out, p2, 8);
    return out + code + b.literal_payload + b.lmd_payload;
}

// Lays out the fixed-width version 1 header. It holds 32 bytes of magic, counts and sizes, four
// 16-bit literal states, lmd_bits, three 16-bit states and 360 16-bit frequencies, 770 bytes in
// all. Two zero bytes and the payloads follow, so cutting at 700 stops inside the frequencies.
std::string v1Block(const FseBlock& b) {
    std::string out = "bvx1";
    putLe(out, b.raw, 4);
    // The total of both payloads, stored as well as each size on its own.
    putLe(out, b.literal_payload.size() + b.lmd_payload.size(), 4);
    putLe(out, b.literals, 4);
    putLe(out, b.matches, 4);
    putLe(out, b.literal_payload.size(), 4);
    putLe(out, b.lmd_payload.size(), 4);
    putLe(out, static_cast<uint32_t>(b.literal_bits), 4);
    for (int i = 0; i < 4; ++i) putLe(out, b.literal_state, 2);
    putLe(out, static_cast<uint32_t>(b.lmd_bits), 4);
    putLe(out, b.l_state, 2);
    putLe(out, b.m_state, 2);
    putLe(out, b.d_state, 2);
    for (uint16_t v : frequenciesOf(b)) putLe(out, v, 2);
    return out + std::string(2, '\0') + b.literal_payload + b.lmd_payload;
}

TEST(Lzfse, TheSampleStreamsDecodeByteExact) {
    // An LZVN block holding a GPT header: its own CRC-32 shows every byte.
    std::string header = decodeLzfse(sample("gpt-header.lzfse"), 512);
    ASSERT_EQ(header.substr(0, 8), "EFI PART");
    // Reads the header size and its CRC at offsets 12 and 16, little-endian.
    uint32_t size = le32(header.data() + 12), crc = le32(header.data() + 16);
    ASSERT_EQ(size, 92u);
    // The CRC-32 covers the first `size` bytes with its own field set to zero, so that field is
    // cleared before the CRC is worked out again.
    std::string zeroed = header.substr(0, size).replace(16, 4, std::string(4, '\0'));
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(zeroed.data()), size), crc);
    // The rest of the 512-byte sector must be zero.
    EXPECT_EQ(header.substr(size), std::string(512 - size, '\0'));
    EXPECT_EQ(decodeLzvn(sample("compressed-file.lzvn"), 19), "My compressed file\n");
}

TEST(Lzfse, EveryLzvnInstructionAndBlockKindInOneStream) {
    LzvnSample s = lzvnSample();
    EXPECT_EQ(decodeLzvn(s.code, s.plain.size()), s.plain);
    // Stored, LZVN and LZFSE blocks of both versions; the second LZVN block and the
    // LZFSE matches reach back into the blocks before them; bytes after the end are no part.
    FseBlock repeat;  // four literals, then 7 bytes from 1 back
    // 11 = four literals plus a match of 7 from one back.
    repeat.raw = 11;
    repeat.m = 7;
    // The third block's one instruction must make Expected's copy(30, 8), whose 30-byte distance
    // lands in the sample block's output.
    std::string stream = storedBlock("stored ") + lzvnBlock(s.code, s.plain.size()) +
                         lzvnBlock(bytes({0x00 | (8 - 3) << 3, 30}) + LZVN_END, 8) + v2Block(repeat) +
                         v1Block(repeat) + LZFSE_END + "padding";
    Expected e;
    e.literal("stored ").literal(s.plain).copy(30, 8).literal("AAAA").copy(1, 7).literal("AAAA").copy(1, 7);
    EXPECT_EQ(decodeLzfse(stream, e.bytes.size()), e.bytes);
    // An end marker alone and an empty stored block both decode to nothing.
    EXPECT_EQ(decodeLzfse(LZFSE_END, 0), "");
    EXPECT_EQ(decodeLzfse(storedBlock("") + LZFSE_END, 0), "");
}

TEST(Lzfse, HostileStreamsEndWithArchiveError) {
    // Builds a default block, lets the case change it, writes it as version 2 unless v1 is set,
    // and ends the stream with the end marker.
    auto fse = [](const std::function<void(FseBlock&)>& change, bool v1 = false) {
        FseBlock b;
        change(b);
        return (v1 ? v1Block(b) : v2Block(b)) + LZFSE_END;
    };
    auto lzvn = [](const std::string& code, size_t n) { return lzvnBlock(code, n) + LZFSE_END; };
    struct Case {
        const char* what;
        std::string in;
        size_t size;
        const char* message;
    };
    // One literal first, so a later match has output to reach back into and the distance checks,
    // not an empty output, decide the failure.
    const std::string literal = bytes({0xE1}) + "a";
    // `size` is the output size decodeLzfse is told to expect, so some cases differ only in size.
    const std::vector<Case> cases = {
        {"nothing", "", 0, "ends without its end marker"},
        {"a magic cut off", "bvx", 0, "ends without its end marker"},
        {"no end marker", storedBlock("abc"), 3, "ends without its end marker"},
        {"an unknown block", "bvxZ" + std::string(8, '\0'), 0, "unknown block magic 5A787662"},
        {"a stored block cut off", storedBlock("abc").substr(0, 10), 3, "its 3 bytes are cut off"},
        {"a stored block beyond the size", storedBlock("abcd") + LZFSE_END, 3, "more than the stream's declared size"},
        {"less than the size", storedBlock("ab") + LZFSE_END, 3, "2 bytes where 3 are declared"},
        {"an LZVN block that makes nothing", lzvn(LZVN_END, 0), 0, "an LZVN block that makes nothing"},
        {"an LZVN block cut off", lzvnBlock(lzvnLiterals("abc"), 3).substr(0, 16), 3, "bytes are cut off"},
        {"an LZVN block larger than the size", lzvn(lzvnLiterals("abc"), 3), 2, "more than the stream's declared"},
        {"undefined opcode 0x1E", lzvn(literal + bytes({0x1E}) + LZVN_END, 1), 1, "undefined opcode 0x1E"},
        {"undefined opcode 0x70", lzvn(literal + bytes({0x70}) + LZVN_END, 1), 1, "undefined opcode 0x70"},
        {"undefined opcode 0xD0", lzvn(literal + bytes({0xD0}) + LZVN_END, 1), 1, "undefined opcode 0xD0"},
        {"a distance of 0", lzvn(literal + bytes({0x00, 0x00}) + LZVN_END, 4), 4, "reaches 0 bytes back"},
        {"a match before any distance", lzvn(literal + bytes({0xF3}) + LZVN_END, 4), 4, "reaches 0 bytes back"},
        {"a distance beyond the output", lzvn(literal + bytes({0x00, 0x02}) + LZVN_END, 4), 4, "reaches 2 bytes back"},
        {"literals cut off", lzvn(bytes({0xE5}) + "ab", 5), 5, "literals at byte 1 are cut off"},
        {"an instruction cut off", lzvn(literal + bytes({0xA0, 0x01}), 4), 4, "is cut off"},
        {"no end-of-stream", lzvn(literal, 1), 1, "before its end-of-stream instruction"},
        {"an end-of-stream cut off", lzvn(literal + LZVN_END.substr(0, 5), 1), 1, "is cut off"},
        {"bytes after end-of-stream", lzvn(literal + LZVN_END + "x", 1), 1, "1 bytes follow the end-of-stream"},
        {"LZVN output short", lzvn(literal + LZVN_END, 2), 2, "1 bytes short of its declared size"},
        {"LZVN output beyond the block", lzvn(lzvnLiterals("abc"), 2), 3, "makes more than its declared size"},
        {"a v2 header cut off", v2Block(FseBlock{}).substr(0, 20), 4, "its header is cut off"},
        {"a v1 header cut off", v1Block(FseBlock{}).substr(0, 700), 4, "its header is cut off"},
        {"a v2 header under 32 bytes", fse([](FseBlock& b) {
             // No frequency code and one byte taken off gives a header size of 31.
             b.frequencies = false;
             b.header_size_change = uint64_t(-1);
         }), 4, "does not fit"},
        {"a v2 header beyond the input", fse([](FseBlock& b) { b.header_size_change = 100; }), 4, "does not fit"},
        {"frequencies cut off", fse([](FseBlock& b) { b.header_size_change = uint64_t(-1); }), 4, "tables are cut off"},
        {"a header longer than its tables", fse([](FseBlock& b) { b.header_size_change = 1; }), 4, "runs past its"},
        {"no tables for what is used", fse([](FseBlock& b) { b.frequencies = false; }), 4, "add up to 0 of 64"},
        {"literal frequencies short of their states", fse([](FseBlock& b) { b.literal_sum = 1000; }), 4,
         "literal frequencies add up to 1000 of 1024"},
        {"literal frequencies beyond their states", fse([](FseBlock& b) { b.literal_sum = 1040; }), 4,
         "literal frequencies add up to 1040"},
        {"literals not in fours", fse([](FseBlock& b) { b.literals = 6; }), 4, "not a multiple of four"},
        {"too many literals", fse([](FseBlock& b) { b.literals = 40004; }), 4, "are too many"},
        {"too many matches", fse([](FseBlock& b) { b.matches = 10001; }), 4, "are too many"},
        {"an L state beyond its table", fse([](FseBlock& b) { b.l_state = 64; }), 4, "lie beyond their tables"},
        {"a D state beyond its table", fse([](FseBlock& b) { b.d_state = 256; }, true), 4, "lie beyond their tables"},
        {"a literal state beyond its table", fse([](FseBlock& b) { b.literal_state = 1024; }, true), 4,
         "a literal state of 1024"},
        {"v1 padding out of range", fse([](FseBlock& b) { b.literal_bits = 3; }, true), 4, "padding of 3"},
        {"non-zero padding bits",
         fse([](FseBlock& b) {
             // A payload byte with a set bit where the check reads padding.
             b.literal_bits = -3;
             b.literal_payload = "\x20";
         }),
         4, "padding bits of its literal payload are not zero"},
        {"padding bits beyond an empty payload", fse([](FseBlock& b) { b.lmd_bits = -1; }), 4,
         "its L, M, D payload ends early"},
        {"payloads cut off", fse([](FseBlock& b) { b.lmd_payload = std::string(8, '\0'); }).substr(0, 130), 4,
         "bytes are cut off"},
        {"a block beyond the size", fse([](FseBlock& b) { b.raw = 0xFFFFFFFF; }), 4, "more than the stream's declared"},
        {"a repeated distance first", fse([](FseBlock& b) { b.d_symbol = 0; }), 4, "repeats a distance never given"},
        {"a distance beyond the output",
         fse([](FseBlock& b) {
             // An L symbol of 0 takes no literals, so the first match reaches 3 back from output
             // byte 0, before any output exists.
             b.l = 0;
             b.d_symbol = 3;  // 3 back
             b.m = 3;
             b.raw = 3;
         }),
         3, "reaches 3 bytes back from output byte 0"},
        {"more literals than decoded", fse([](FseBlock& b) { b.l = 8; }), 8, "takes more literals than the block has"},
        {"matches beyond the block",
         fse([](FseBlock& b) {
             // Four literals and 7 match bytes make 11, more than the block's 8; the stream size
             // of 11 keeps the stream's own limit from failing first.
             b.m = 7;
             b.raw = 8;
         }),
         11, "makes more than its declared size"},
        {"matches short of the block", fse([](FseBlock& b) { b.raw = 5; }), 5, "1 bytes short of its declared size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string failure = failureOf([&] { decodeLzfse(c.in, c.size); });
        // rfind from position 0 returns 0 only when the failure starts with this prefix.
        EXPECT_EQ(failure.rfind("error: LZFSE data: ", 0), 0u) << failure;
        EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
    }
    // A bare LZVN stream: the same limits, its own name.
    const std::vector<std::pair<std::string, size_t>> bare = {
        {"", 0}, {literal, 1}, {literal + LZVN_END, 2}, {literal + LZVN_END + "x", 1}, {bytes({0xF1}) + LZVN_END, 1}};
    // The bare streams are empty, without an end, short of their size, with a byte after the end,
    // and with a match before any distance; each must fail under the LZVN name.
    for (const auto& [code, size] : bare) {
        std::string failure = failureOf([&] { decodeLzvn(code, size); });
        EXPECT_EQ(failure.rfind("error: LZVN data: ", 0), 0u) << failure;
    }
}

}  // namespace
}  // namespace dromlin
