#include "platform/decompress.h"

#include <gtest/gtest.h>

#include <string>

#include "compress_support.h"

namespace dromlin {
namespace {

using testing_support::compress;

std::string sample() {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += std::to_string(i * 7919 % 10007) + (i % 13 ? " " : "\n");
    return s;
}

const Compression ALL[] = {Compression::None, Compression::Zlib, Compression::Gzip, Compression::Bzip2,
                           Compression::Xz};

TEST(Decompress, ExactSizeRoundTripsAndAnythingElseIsRefused) {
    const std::string plain = sample();
    for (Compression c : ALL) {
        SCOPED_TRACE(compressionName(c));
        const std::string packed = compress(c, plain);
        EXPECT_EQ(decompressExactly(c, packed, plain.size()), plain);
        EXPECT_THROW(decompressExactly(c, packed, plain.size() - 1), DecompressError);  // more than declared
        EXPECT_THROW(decompressExactly(c, packed, plain.size() + 1), DecompressError);  // less
        EXPECT_THROW(decompressExactly(c, packed.substr(0, packed.size() / 2), plain.size()), DecompressError);
        if (c != Compression::None) {
            EXPECT_THROW(decompressExactly(c, packed + "x", plain.size()), DecompressError);  // data after the end
            std::string flipped = packed;
            flipped[flipped.size() / 2] ^= 0x55;
            EXPECT_THROW(decompressExactly(c, flipped, plain.size()), DecompressError);
        }
    }
}

// Input and output handed over a few bytes at a time, as a network or a file reader does.
std::string streamed(Compression c, const std::string& packed, size_t in_step, size_t out_step, unsigned threads = 1) {
    Decompressor d(c, threads);
    std::string out;
    std::string buf(out_step, '\0');
    size_t at = 0;
    bool ended = false;
    while (!ended) {
        size_t give = std::min(in_step, packed.size() - at);
        Decompressor::Step s = d.run(packed.data() + at, give, buf.data(), buf.size());
        at += s.consumed;
        out.append(buf.data(), s.produced);
        ended = s.ended || (c == Compression::None && at == packed.size());
        if (!s.consumed && !s.produced) break;
    }
    return out;
}

TEST(Decompress, StreamsInPiecesOfAnySize) {
    const std::string plain = sample();
    for (Compression c : ALL) {
        SCOPED_TRACE(compressionName(c));
        const std::string packed = compress(c, plain);
        EXPECT_EQ(streamed(c, packed, 7, 13), plain);
        EXPECT_EQ(streamed(c, packed, 1 << 20, 1 << 20), plain);
    }
}

// An xz stream of many blocks, as a multi-threaded xz writes: shared among threads, it still
// comes out whole and in order, and damage in one block is caught.
TEST(Decompress, XzOfSeveralBlocksOnSeveralThreads) {
    std::string plain;
    for (int i = 0; i < 8; ++i) plain += sample();
    lzma_mt mt{};
    mt.threads = 2;
    mt.block_size = 64 << 10;
    mt.preset = 1;
    mt.check = LZMA_CHECK_CRC64;
    lzma_stream z = LZMA_STREAM_INIT;
    ASSERT_EQ(lzma_stream_encoder_mt(&z, &mt), LZMA_OK);
    std::string packed(plain.size(), '\0');
    z.next_in = reinterpret_cast<const uint8_t*>(plain.data());
    z.avail_in = plain.size();
    z.next_out = reinterpret_cast<uint8_t*>(packed.data());
    z.avail_out = packed.size();
    ASSERT_EQ(lzma_code(&z, LZMA_FINISH), LZMA_STREAM_END);
    packed.resize(z.total_out);
    lzma_end(&z);
    ASSERT_GT(plain.size() / mt.block_size, 20u);

    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(streamed(Compression::Xz, packed, 1 << 20, 1 << 20, threads), plain);
        EXPECT_EQ(streamed(Compression::Xz, packed, 4099, 1 << 16, threads), plain);
        std::string flipped = packed;
        flipped[flipped.size() / 2] ^= 0x55;
        EXPECT_THROW(streamed(Compression::Xz, flipped, 1 << 20, 1 << 20, threads), DecompressError);
    }
}

// An xz stream whose block header asks for a 1.5 GiB dictionary: refused, not reserved.
TEST(Decompress, XzDictionaryBeyondTheMemoryLimitIsRefused) {
    std::string packed = compress(Compression::Xz, "small");
    // Stream header (12 bytes), then the block header: size, flags, the sizes the flags announce
    // (variable-length numbers), filter id 0x21 (LZMA2), props size 1, the dictionary's.
    size_t block = 12, header_size = (static_cast<unsigned char>(packed[block]) + 1) * 4;
    unsigned flags = static_cast<unsigned char>(packed[block + 1]);
    size_t at = block + 2;
    for (unsigned present : {0x40u, 0x80u})
        if (flags & present)
            while (static_cast<unsigned char>(packed[at++]) & 0x80) {
            }
    ASSERT_EQ(packed[at], '\x21');
    packed[at + 2] = 40;  // 1.5 GiB
    uint32_t crc = crc32Update(0, packed.data() + block, header_size - 4);
    for (int i = 0; i < 4; ++i) packed[block + header_size - 4 + i] = static_cast<char>(crc >> (8 * i));
    try {
        decompressExactly(Compression::Xz, packed, 5);
        ADD_FAILURE() << "not refused";
    } catch (const DecompressError& e) {
        EXPECT_EQ(e.message, "corrupt xz data: needs too much memory");
    }
}

TEST(Decompress, Crc32CombinesAsOneRun) {
    const std::string a = "Boot Camp ", b = sample();
    uint32_t whole = crc32Update(0, (a + b).data(), a.size() + b.size());
    EXPECT_EQ(crc32Update(crc32Update(0, a.data(), a.size()), b.data(), b.size()), whole);
    EXPECT_EQ(crc32Combine(crc32Update(0, a.data(), a.size()), crc32Update(0, b.data(), b.size()), b.size()), whole);
    EXPECT_EQ(crc32Update(0, "123456789", 9), 0xCBF43926u);
    // Lengths beyond 32 bits, as a disk image's data fork may have.
    for (uint64_t n : {(1ull << 30) + 1, 3ull << 31, (5ull << 32) + 12345})
        EXPECT_EQ(crc32Combine(0x12345678u, 0x9ABCDEF0u, n),
                  crc32_combine64(0x12345678u, 0x9ABCDEF0u, static_cast<z_off64_t>(n)));
}

}  // namespace
}  // namespace dromlin
