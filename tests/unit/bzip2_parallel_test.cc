#include "platform/bzip2-parallel.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/decompress.h"

namespace dromlin {
namespace {

// Bytes a level-1 block holds when nothing repeats four times in a row.
constexpr size_t BLOCK = 100000 - 19;

std::string bz(const std::string& plain, int level) {
    std::string out(plain.size() + plain.size() / 50 + 1024, '\0');
    unsigned n = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(plain.data()),
                                       static_cast<unsigned>(plain.size()), level, 0, 0),
              BZ_OK);
    out.resize(n);
    return out;
}

// Bytes drawn from `alphabet`, none twice in a row, so a level-1 block holds BLOCK of them.
std::string drawn(size_t size, const std::string& alphabet, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(size);
    while (s.size() < size) {
        char c = alphabet[rng() % alphabet.size()];
        if (s.empty() || s.back() != c) s += c;
    }
    return s;
}

std::string anyBytes() {
    std::string a;
    for (int c = 0; c < 256; ++c) a += static_cast<char>(c);
    return a;
}

struct Decoded {
    std::string out;
    bool ended = false;
};

// Input and output handed over `in_step` and `out_step` bytes at a time, until
// nothing moves: the contract a payload reader relies on.
Decoded decode(const std::string& packed, unsigned threads = 2, size_t in_step = 1 << 20,
               size_t out_step = 1 << 20) {
    Decompressor d(Compression::Bzip2, threads);
    Decoded r;
    std::string buf(out_step, '\0');
    size_t at = 0;
    for (;;) {
        size_t give = std::min(in_step, packed.size() - at);
        Decompressor::Step s = d.run(packed.data() + at, give, buf.data(), buf.size());
        at += s.consumed;
        r.out.append(buf.data(), s.produced);
        r.ended = s.ended;
        if (!s.consumed && !s.produced) break;
    }
    if (r.ended) {
        EXPECT_EQ(at, packed.size());
    }
    return r;
}

// The stream as a string of '0' and '1', for cutting at bit positions.
std::string toBits(const std::string& bytes) {
    std::string bits;
    for (unsigned char c : bytes)
        for (int k = 7; k >= 0; --k) bits += (c >> k) & 1 ? '1' : '0';
    return bits;
}

std::string fromBits(const std::string& bits) {
    std::string bytes((bits.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
    return bytes;
}

const std::string BLOCK_MARKER = toBits("\x31\x41\x59\x26\x53\x59");
const std::string END_MARKER = toBits(std::string("\x17\x72\x45\x38\x50\x90", 6));

std::vector<size_t> findAll(const std::string& bits, const std::string& marker) {
    std::vector<size_t> at;
    for (size_t p = bits.find(marker); p != std::string::npos; p = bits.find(marker, p + 1)) at.push_back(p);
    return at;
}

TEST(ParallelBzip2, RoundTripsAtBlockBoundaries) {
    const std::string alphabet = anyBytes();
    for (size_t size : {size_t{0}, size_t{1}, BLOCK, BLOCK + 1, BLOCK + 2, 2 * BLOCK + 1, 2 * BLOCK + 2, 7 * BLOCK}) {
        SCOPED_TRACE(size);
        const std::string plain = drawn(size, alphabet, static_cast<unsigned>(size));
        const std::string packed = bz(plain, 1);
        // The last block takes one byte more.
        EXPECT_EQ(findAll(toBits(packed), BLOCK_MARKER).size(), size < 2 ? size : (size - 2) / BLOCK + 1);
        for (unsigned threads : {1u, 2u, 3u}) {  // one: libbz2 alone, to the same contract
            Decoded d = decode(packed, threads);
            EXPECT_TRUE(d.ended);
            EXPECT_TRUE(d.out == plain);
        }
    }
}

TEST(ParallelBzip2, ManyBlocksInPiecesOfAnySize) {
    const std::string plain = drawn(6 * BLOCK + 777, "Boot Camp drivers\n0123456789", 7);
    const std::string packed = bz(plain, 1);
    const std::pair<size_t, size_t> steps[] = {{1, 1}, {7, 13}, {4096, 65536}, {packed.size(), 1 << 22}};
    for (auto [in_step, out_step] : steps) {
        SCOPED_TRACE(std::to_string(in_step) + " in, " + std::to_string(out_step) + " out");
        Decoded d = decode(packed, 3, in_step, out_step);
        EXPECT_TRUE(d.ended);
        EXPECT_TRUE(d.out == plain);
    }
}

TEST(ParallelBzip2, StreamsOneAfterAnother) {
    const std::string a = drawn(3 * BLOCK, anyBytes(), 1), b = drawn(250000, "xyz", 2), c = "tail";
    const std::string packed = bz(a, 1) + bz(b, 9) + bz("", 5) + bz(c, 3);
    for (unsigned threads : {1u, 2u})
        for (size_t in_step : {size_t{3}, size_t{1} << 20}) {
            Decoded d = decode(packed, threads, in_step);
            EXPECT_TRUE(d.ended);
            EXPECT_TRUE(d.out == a + b + c);
        }
    Decoded empty = decode(bz("", 9));
    EXPECT_TRUE(empty.ended);
    EXPECT_EQ(empty.out, "");
}

// Bytes whose level-1 blocks each begin with a symbol map that spells
// `marker`: 16 bits for the ranges of 16 byte values in use, then 16 for each
// range used, the first two ranges spelling the rest.
std::string alphabetSpelling(const std::string& marker_bits) {
    const std::string ranges = marker_bits.substr(0, 16), first = marker_bits.substr(16, 16),
                      second = marker_bits.substr(32, 16);
    std::string alphabet;
    int used = 0;
    for (int r = 0; r < 16; ++r) {
        if (ranges[r] != '1') continue;
        const std::string* map = used == 0 ? &first : used == 1 ? &second : nullptr;
        for (int j = 0; j < 16; ++j)
            if (map ? (*map)[j] == '1' : j == 0) alphabet += static_cast<char>(16 * r + j);
        ++used;
    }
    return alphabet;
}

TEST(ParallelBzip2, MarkersInsideBlockDataDoNotCutThem) {
    for (const std::string* marker : {&BLOCK_MARKER, &END_MARKER}) {
        SCOPED_TRACE(marker == &BLOCK_MARKER ? "block marker" : "end marker");
        const std::string plain = drawn(4 * BLOCK + 30000, alphabetSpelling(*marker), 3);
        const std::string packed = bz(plain, 1) + bz(plain.substr(0, 5000), 1);
        const std::string bits = toBits(packed);
        // The real encoder wrote the marker inside every block, right after the block's header fields.
        std::vector<size_t> blocks = findAll(bits, BLOCK_MARKER), inside = findAll(bits, *marker);
        size_t false_ones = 0;
        for (size_t b : blocks)
            for (size_t m : inside) false_ones += m == b + 48 + 32 + 1 + 24;
        EXPECT_EQ(false_ones, 6u);
        for (size_t in_step : {size_t{1} << 20, size_t{1000}}) {
            Decoded d = decode(packed, 2, in_step);
            EXPECT_TRUE(d.ended);
            EXPECT_TRUE(d.out == plain + plain.substr(0, 5000));
        }
    }
}

TEST(ParallelBzip2, BlocksThatExpandManyFold) {
    // Long runs: each level-1 block makes about 5 MB.
    std::string plain(12 << 20, '\0');
    for (size_t i = 0; i < plain.size(); i += 1 << 20) plain[i] = static_cast<char>(i >> 20);
    const std::string packed = bz(plain, 1);
    for (size_t out_step : {size_t{1} << 16, size_t{3} << 20}) {
        Decoded d = decode(packed, 2, 1 << 20, out_step);
        EXPECT_TRUE(d.ended);
        EXPECT_TRUE(d.out == plain);
    }
    // Damage there shows once the block is out.
    std::string bits = toBits(packed);
    size_t second = findAll(bits, BLOCK_MARKER).at(1);
    bits[second + 48 + 5] ^= 1;  // its CRC
    EXPECT_THROW(decode(fromBits(bits)), DecompressError);
}

// Each case must end with an error, or without an end when the input stops
// early; never with an end, and never with bytes that are not the plain text's.
TEST(ParallelBzip2, HostileInputEndsWithAnErrorOrWithoutAnEnd) {
    const std::string plain = drawn(5 * BLOCK, anyBytes(), 11);
    const std::string packed = bz(plain, 1);
    const std::string bits = toBits(packed);
    const std::vector<size_t> blocks = findAll(bits, BLOCK_MARKER);
    const size_t end = findAll(bits, END_MARKER).back();
    ASSERT_EQ(blocks.size(), 5u);

    auto flipped = [&](size_t bit) {
        std::string b = bits;
        b[bit] = b[bit] == '1' ? '0' : '1';
        return fromBits(b);
    };
    std::string storm = "BZh9";
    for (int i = 0; i < 100000; ++i) storm += "\x31\x41\x59\x26\x53\x59";
    std::string endless = "BZh1\x31\x41\x59\x26\x53\x59";
    endless += drawn(1 << 20, anyBytes(), 5);
    std::string nine = bz(drawn(400000, anyBytes(), 9), 9);
    nine[3] = '1';  // a 400 kB block in a stream of 100 kB blocks

    struct Case {
        const char* name;
        std::string input;
        bool error;  // else it just does not end
    };
    const Case cases[] = {
        {"not bzip2", "hello, world", true},
        {"bad block size digit", "BZh0" + packed.substr(4), true},
        {"damage inside a block", flipped(blocks[2] + 5000), true},
        {"a block's CRC", flipped(blocks[1] + 60), true},
        {"the stream's CRC", flipped(end + 60), true},
        {"a block left out", fromBits(bits.substr(0, blocks[2]) + bits.substr(blocks[3])), true},
        {"two blocks swapped", fromBits(bits.substr(0, blocks[1]) + bits.substr(blocks[2], blocks[3] - blocks[2]) +
                                        bits.substr(blocks[1], blocks[2] - blocks[1]) + bits.substr(blocks[3])),
         true},
        {"a block too large for the level", nine, true},
        {"garbage after the end", packed + "x", true},
        {"a bad second header", packed + "BZx9", true},
        {"nothing but block markers", storm, true},
        {"a block longer than any", endless, true},
        {"truncated in the header", packed.substr(0, 3), false},
        {"truncated in a block", packed.substr(0, packed.size() / 2), false},
        {"truncated in the end marker", fromBits(bits.substr(0, end + 20)), false},
        {"truncated in the stream's CRC", packed.substr(0, packed.size() - 2), false},
        {"an incomplete second header", packed + "BZh", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (unsigned threads : {2u, 4u}) {
            if (c.error) {
                EXPECT_THROW(decode(c.input, threads), DecompressError);
                continue;
            }
            Decoded d = decode(c.input, threads);
            EXPECT_FALSE(d.ended);
            EXPECT_TRUE(plain.compare(0, d.out.size(), d.out) == 0);
        }
    }
}

}  // namespace
}  // namespace dromlin
