/*
 * Builds UDIF images in memory: a data fork, a property list whose blkx entries are base64 mish
 * tables, and a 512-byte koly trailer, all from a Spec of Tables of Chunks. seal fills in the
 * CRC-32s the way a writer would. sample gives a rich image, and small gives a minimal one that
 * the hostile cases change before build. The tests check that openDiskImage reassembles the disk
 * and reads it anywhere with one or more threads. They check that verify catches bad table, data
 * fork and master CRC-32s and damaged chunk data, and that unsupported images and the ADC decoder
 * fail with named errors.
 */
#include "archive/udif.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/adc.h"
#include "compress_support.h"
#include "failure_support.h"
#include "lzfse_support.h"

namespace dromlin {
namespace {

using testing_support::failureOf;

// Chunk and table positions are counted in 512-byte sectors. The other constants are the chunk
// type codes as they are written into mish chunk entries.
constexpr uint64_t SECTOR = 512;
constexpr uint32_t ZERO_FILL = 0, RAW = 1, IGNORE = 2, COMMENT = 0x7FFFFFFE, ADC = 0x80000004, ZLIB = 0x80000005,
                   BZIP2 = 0x80000006, LZFSE = 0x80000007, LZMA = 0x80000008, END = 0xFFFFFFFF;

// Writes big-endian, most significant byte first; put64 writes the high word before the low one.
void put32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
}
void put64(std::string& s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v >> 32));
    put32(s, static_cast<uint32_t>(v));
}
// Overwrites 8 bytes at `at` with a big-endian value, which lets tests patch trailer fields after
// build.
void set64(std::string& s, size_t at, uint64_t v) {
    std::string b;
    put64(b, v);
    s.replace(at, 8, b);
}

// zlib's CRC-32 started from 0, the same checksum the image's checksum blocks carry.
uint32_t crcOf(const std::string& s) {
    return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string zlibOf(const std::string& in) {
    // compressBound gives the worst-case size; compress2 at level 9 then shrinks n to the length
    // actually written.
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
              static_cast<uLong>(in.size()), 9);
    out.resize(n);
    return out;
}

std::string bzip2Of(const std::string& in) {
    // Output room of the input size plus 1% plus 600 bytes. It is passed with block size 9, no
    // verbosity and the default work factor.
    unsigned n = static_cast<unsigned>(in.size() + in.size() / 100 + 600);
    std::string out(n, '\0');
    BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(in.data()), static_cast<unsigned>(in.size()), 9, 0, 0);
    out.resize(n);
    return out;
}

// ADC of `period` repeated to `size`: one literal run, then copies from one period
// back that read what they write, 2-byte and 3-byte ones in turn.
std::string adcRepeating(const std::string& period, size_t size) {
    // A literal run header is 0x80 | (length - 1), so the period must be at most 128 bytes. The
    // 30-byte sample period gives 0x9D.
    std::string out(1, static_cast<char>(0x80 | (period.size() - 1)));
    out += period;
    // Copy distances are stored minus one, so one period back is period.size() - 1; for the
    // 30-byte sample period that is 29.
    size_t distance = period.size() - 1;
    bool short_form = true;
    for (size_t at = period.size(); at < size; short_form = !short_form) {
        size_t left = size - at, n;
        // No copy form is shorter than 3 bytes, so the last one or two bytes go out as a literal
        // taken from the period at its current phase.
        if (left < 3) {
            n = left;
            out += static_cast<char>(0x80 | (n - 1));
            for (size_t i = 0; i < n; ++i) out += period[(at + i) % period.size()];
        } else if (short_form || left < 4) {
            n = std::min<size_t>(left, 18);
            out += static_cast<char>((n - 3) << 2 | distance >> 8);
            out += static_cast<char>(distance);
        } else {
            n = std::min<size_t>(left, 67);
            out += static_cast<char>(0x40 | (n - 4));
            out += static_cast<char>(distance >> 8);
            out += static_cast<char>(distance);
        }
        at += n;
    }
    return out;
}

// Standard base64 with '=' padding for the plist's <data> elements.
std::string base64(const std::string& in) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += i + 1 < in.size() ? alphabet[v >> 6 & 63] : '=';
        out += i + 2 < in.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// A 136-byte checksum block holding type 2 and 32 bits with the CRC, or type 0 and no bits, which
// the tests use to leave a checksum out.
std::string checksum(std::optional<uint32_t> crc) {
    std::string s;
    put32(s, crc ? 2 : 0);
    put32(s, crc ? 32 : 0);
    put32(s, crc.value_or(0));
    return s + std::string(124, '\0');
}

// first and count are sectors from the table's first sector. offset is a data fork position
// counted from the table's data_offset, and length is the byte count found there.
struct Chunk {
    uint32_t type;
    uint64_t first, count, offset, length;
};

// A mish table over sectors first to first + count of the disk. signature and chunk_count can be
// overridden so that tests can make the table itself wrong.
struct Table {
    std::string name = "disk image (Apple_HFS : 1)";
    uint64_t first = 0, count = 0;
    std::vector<Chunk> chunks;
    std::optional<uint32_t> crc;
    uint64_t data_offset = 0;
    std::optional<uint32_t> chunk_count;  // in place of the chunks' number
    std::string signature = "mish";
};

// fork is the data fork's bytes and sectors is the disk size written into the trailer. A CRC left
// empty is written as type 0.
struct Spec {
    std::string fork;
    std::vector<Table> tables;
    uint64_t sectors = 0;
    std::optional<uint32_t> fork_crc, master_crc;
    std::optional<std::string> plist;  // in place of the tables'
};

// The header before the chunks is 204 bytes and each chunk entry is 40, so small()'s two-chunk
// table is 284 bytes, as one hostile case's message states.
std::string mish(const Table& t) {
    std::string s = t.signature;
    put32(s, 1);
    put64(s, t.first);
    put64(s, t.count);
    put64(s, t.data_offset);
    put32(s, 0x208);
    put32(s, 0);
    s += std::string(24, '\0') + checksum(t.crc);
    put32(s, t.chunk_count.value_or(static_cast<uint32_t>(t.chunks.size())));
    for (const Chunk& c : t.chunks) {
        put32(s, c.type);
        put32(s, 0);
        put64(s, c.first);
        put64(s, c.count);
        put64(s, c.offset);
        put64(s, c.length);
    }
    return s;
}

// One blkx <dict> per table, in the order given, with the mish bytes as Data and the table's name
// as Name.
std::string plistOf(const std::vector<Table>& tables) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>resource-fork</key><dict>"
        "<key>blkx</key><array>";
    for (const Table& t : tables)
        xml += "<dict><key>Data</key><data>" + base64(mish(t)) + "</data><key>Name</key><string>" + t.name +
               "</string></dict>";
    return xml + "</array></dict></dict></plist>\n";
}

// Byte offsets of trailer fields that tests patch: KOLY_SEGMENTS is the segment number, and the
// segment count follows it at 60.
constexpr size_t KOLY_VERSION = 4, KOLY_FORK_OFFSET = 24, KOLY_FORK_LENGTH = 32, KOLY_SEGMENTS = 56,
                 KOLY_PLIST_OFFSET = 216, KOLY_PLIST_LENGTH = 224, KOLY_SECTORS = 492;

// The file is the fork, then the plist, then the trailer. The plist offset written at 216
// therefore equals the fork's size, and the fork offset at 24 is 0.
std::string build(const Spec& spec) {
    std::string plist = spec.plist.value_or(plistOf(spec.tables));
    std::string koly = "koly";
    put32(koly, 4);
    put32(koly, 512);
    put32(koly, 1);
    put64(koly, 0);
    put64(koly, 0);
    put64(koly, spec.fork.size());
    put64(koly, 0);
    put64(koly, 0);
    put32(koly, 1);
    put32(koly, 1);
    koly += std::string(16, 'u') + checksum(spec.fork_crc);
    put64(koly, spec.fork.size());
    put64(koly, plist.size());
    koly += std::string(120, '\0') + checksum(spec.master_crc);
    put32(koly, 1);
    put64(koly, spec.sectors);
    koly += std::string(12, '\0');
    return spec.fork + plist + koly;
}

// The CRC-32s a writer gives: each table's over its sectors of `disk` without
// the ignored ones, the data fork's, and the master one over the tables'.
void seal(Spec& spec, const std::string& disk) {
    std::string sums;
    for (Table& t : spec.tables) {
        std::string counted;
        uint64_t at = 0;
        for (const Chunk& c : t.chunks)
            if (c.type == IGNORE) {
                counted += disk.substr((t.first + at) * SECTOR, (c.first - at) * SECTOR);
                at = c.first + c.count;
            }
        // Uncovered sectors after the last ignored chunk are counted from the disk, which holds
        // zeros there.
        counted += disk.substr((t.first + at) * SECTOR, (t.count - at) * SECTOR);
        t.crc = crcOf(counted);
        // The master CRC-32 runs over each table's CRC, big-endian, in the order the tables are
        // listed.
        put32(sums, *t.crc);
    }
    spec.fork_crc = crcOf(spec.fork);
    spec.master_crc = crcOf(sums);
}

// Sector contents from a generator seeded per call, so the different seeds give the disk regions
// different bytes.
std::string sectorsOf(uint64_t count, unsigned seed) {
    std::string s(count * SECTOR, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Chunks of every kind over two tables listed in reverse disk order, chunks out of
// order, and sectors no chunk covers (inside a table and between the tables).
struct Sample {
    std::string disk;
    Spec spec;
};

Sample sample() {
    Sample s;
    std::string& disk = s.disk;
    // 64 sectors: 0-19 generated, 20-21 ADC text, 22-27 zero fill, 28-31 ignored, 32-39 between
    // the tables, 40-55 generated, and 56-63 zeros that no chunk covers. That is 8+8+4+2+10+8+16+8
    // = 64.
    disk = sectorsOf(8, 1) + sectorsOf(8, 2) + sectorsOf(4, 3) + std::string(2 * SECTOR, '\0') +
           std::string(10 * SECTOR, '\0') + std::string(8 * SECTOR, '\0') + sectorsOf(16, 4) +
           std::string(8 * SECTOR, '\0');
    std::string adc_period = "ADC copies reach back 29 bytes";
    std::string adc_plain;
    while (adc_plain.size() < 2 * SECTOR) adc_plain += adc_period;
    adc_plain.resize(2 * SECTOR);
    // Sectors 20-21 become the repeated period, so adcRepeating's output decodes to exactly what
    // the disk holds.
    disk.replace(20 * SECTOR, 2 * SECTOR, adc_plain);

    std::string zlib_a = zlibOf(disk.substr(0, 8 * SECTOR)), bzip2_a = bzip2Of(disk.substr(16 * SECTOR, 4 * SECTOR));
    std::string adc_a = adcRepeating(adc_period, 2 * SECTOR), zlib_b = zlibOf(disk.substr(40 * SECTOR, 16 * SECTOR));
    std::string& fork = s.spec.fork;
    // Appends bytes to the data fork and returns where they start, which becomes a chunk's offset.
    auto add = [&](const std::string& bytes) {
        uint64_t at = fork.size();
        fork += bytes;
        return at;
    };
    uint64_t raw_at = add(disk.substr(8 * SECTOR, 8 * SECTOR)), zlib_at = add(zlib_a), bzip2_at = add(bzip2_a);
    uint64_t adc_at = add(adc_a), zlib_b_at = add(zlib_b);
    // With data_offset 0, table a's chunk offsets are positions in the whole fork.
    Table a{"Master Boot Record (MBR : 0)", 0, 32, {}, {}, 0, {}, "mish"};
    a.chunks = {{COMMENT, 0, 0, 0, 0},
                {RAW, 8, 8, raw_at, 8 * SECTOR},
                {ZLIB, 0, 8, zlib_at, zlib_a.size()},
                {ADC, 20, 2, adc_at, adc_a.size()},
                {BZIP2, 16, 4, bzip2_at, bzip2_a.size()},
                {ZERO_FILL, 22, 6, 0, 0},
                {IGNORE, 28, 4, 0, 0},
                {END, 32, 0, 0, 0}};
    // This table's chunk offsets count from its own data offset.
    Table b{"DOS_FAT_32 (MSDOS_FAT32 : 1)", 40, 24, {{ZLIB, 0, 16, 0, zlib_b.size()}, {END, 24, 0, 0, 0}},
            {}, zlib_b_at, {}, "mish"};
    // Listed b then a, so table 0 is the DOS table that lies later on the disk, and error messages
    // name it as table 0.
    s.spec.tables = {b, a};
    s.spec.sectors = 64;
    // Sealed last, so every CRC covers the final fork and chunk lists.
    seal(s.spec, disk);
    return s;
}

std::string readAll(const ByteSource& source) {
    std::string out(static_cast<size_t>(source.size), '\0');
    // An empty source is not read at all.
    if (!out.empty()) source.read(0, out.data(), out.size());
    return out;
}

TEST(Udif, AssemblesEveryChunkKindWhereverItIsRead) {
    // One thread decodes where it reads; three decode ahead of the reader.
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        Sample s = sample();
        DiskImage image = openDiskImage(memorySource(build(s.spec)), threads);
        // The description names only the kinds that carry data; comment, zero-fill, ignore and end
        // chunks are not listed.
        EXPECT_EQ(image.description, "UDIF image with zlib, bzip2, ADC and raw chunks");
        ASSERT_EQ(image.disk.size, s.disk.size());
        EXPECT_TRUE(readAll(image.disk) == s.disk);
        // Pieces that start and end inside chunks, gaps and tables, in no order.
        for (uint64_t step : {1u, 511u, 777u, 4096u})
            for (uint64_t at = (step * 7919) % s.disk.size(); at < s.disk.size(); at += step * 3) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(step, s.disk.size() - at));
                std::string piece(n, '\0');
                image.disk.read(at, piece.data(), n);
                ASSERT_EQ(piece, s.disk.substr(at, n)) << "at " << at;
            }
        EXPECT_NO_THROW(image.verify());
        char past_end[2];
        // A read that runs one byte past the end must throw rather than return short.
        EXPECT_THROW(image.disk.read(s.disk.size() - 1, past_end, 2), ArchiveError);
    }
}

TEST(Udif, VerifyDecodesWhatWasNeverRead) {
    // With workers, the damaged chunk is decoded ahead of the reader, and its fault waits for verify.
    for (unsigned threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        Sample s = sample();
        // Untouched, every chunk is decoded for the tables' CRC-32s.
        EXPECT_NO_THROW(openDiskImage(memorySource(build(s.spec)), threads).verify());
        // A damaged zlib chunk (sectors 40-55) that no read reached.
        s.spec.fork[s.spec.tables[0].data_offset + 5] ^= 0x40;
        // Without the fork CRC-32 the damage can only be found by decoding the chunk.
        s.spec.fork_crc.reset();
        DiskImage image = openDiskImage(memorySource(build(s.spec)), threads);
        // Sectors 0-31 belong to table a, so this read never needs table b's chunk.
        std::string head(32 * SECTOR, '\0');
        image.disk.read(0, head.data(), head.size());
        EXPECT_EQ(head, s.disk.substr(0, head.size()));
        try {
            image.verify();
            FAIL() << "verify passed";
        } catch (const ArchiveError& e) {
            // rfind at 0 checks that the message starts with the expected text.
            EXPECT_EQ(e.message.rfind("UDIF image: chunk 0 of table 0 (DOS_FAT_32 (MSDOS_FAT32 : 1)): corrupt zlib", 0), 0u)
                << e.message;
        }
    }
}

TEST(Udif, ChecksumsThatNeedAllTheDataFailInVerify) {
    struct Case {
        const char* name;
        std::function<void(Sample&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a raw chunk's byte changed",
         [](Sample& s) { s.spec.fork[s.spec.tables[1].chunks[1].offset + 100] ^= 1; },
         "UDIF image: the data fork's CRC-32 is "},
        {"the same without a data fork CRC-32",
         [](Sample& s) {
             // Without the fork CRC-32, the changed byte shows up only in table 1's CRC-32, which
             // covers the raw chunk's sectors 8-15.
             s.spec.fork[s.spec.tables[1].chunks[1].offset + 100] ^= 1;
             s.spec.fork_crc.reset();
         },
         "UDIF image: table 1 (Master Boot Record (MBR : 0)) has CRC-32 "},
        {"ignored sectors counted as zeros",
         [](Sample& s) {
             // This is a writer that counted sectors 28-31 (zeros) into the table's CRC-32. The
             // master CRC-32 is redone so that only the table check can fail.
             s.spec.tables[1].crc = crcOf(s.disk.substr(0, 32 * SECTOR));
             std::string sums;
             put32(sums, *s.spec.tables[0].crc);
             put32(sums, *s.spec.tables[1].crc);
             s.spec.master_crc = crcOf(sums);
         },
         "UDIF image: table 1 (Master Boot Record (MBR : 0)) has CRC-32 "},
        {"the data fork's CRC-32 off by one",
         [](Sample& s) { *s.spec.fork_crc ^= 1; },
         "UDIF image: the data fork's CRC-32 is "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sample s = sample();
        c.change(s);
        DiskImage image = openDiskImage(memorySource(build(s.spec)));
        // Reading everything must succeed; these checksums fail only when verify checks them.
        readAll(image.disk);
        std::string failure = failureOf([&] { image.verify(); });
        // The expected text must begin the failure after "error: ".
        EXPECT_EQ(failure.rfind(std::string("error: ") + c.message, 0), 0u) << failure;
    }
}

TEST(Udif, ZeroFillOfAHugeDiskIsCheckedWithoutTouchingIt) {
    // 2^40 sectors of zeros: their CRC-32 by doubling, as zlib combines.
    uint64_t sectors = uint64_t{1} << 40;
    uLong zeros = crc32(0, reinterpret_cast<const Bytef*>(std::string(SECTOR, '\0').data()), SECTOR);
    // crc32_combine64 of a CRC with itself gives the CRC of twice as many zeros. Forty doublings
    // take 512 bytes to 2^49.
    for (uint64_t n = SECTOR; n < sectors * SECTOR; n *= 2) zeros = crc32_combine64(zeros, zeros, n);
    Spec spec;
    spec.sectors = sectors;
    spec.tables = {Table{"free", 0, sectors, {{ZERO_FILL, 0, sectors, 0, 0}}, static_cast<uint32_t>(zeros), 0, {}, "mish"}};
    std::string sums;
    put32(sums, static_cast<uint32_t>(zeros));
    spec.master_crc = crcOf(sums);
    DiskImage image = openDiskImage(memorySource(build(spec)));
    EXPECT_EQ(image.description, "UDIF image without data chunks");
    EXPECT_EQ(image.disk.size, sectors * SECTOR);
    std::string tail(SECTOR, 'x');
    // Only the last sector is read, and zero fill must come back as zeros.
    image.disk.read(image.disk.size - SECTOR, tail.data(), SECTOR);
    EXPECT_EQ(tail, std::string(SECTOR, '\0'));
    EXPECT_NO_THROW(image.verify());
    // A table CRC-32 off by one, with no master CRC-32 to fail first, must still be caught by
    // verify.
    spec.tables[0].crc = static_cast<uint32_t>(zeros) ^ 1;
    spec.master_crc.reset();
    EXPECT_THROW(openDiskImage(memorySource(build(spec))).verify(), ArchiveError);
}

// The sample with its first zlib chunk as an LZFSE stream (a stored and an LZVN block) and
// the other as xz, as ULFO and ULMO images hold them.
Sample withLzfseAndLzma() {
    using namespace testing_support;
    Sample s = sample();
    std::string first = s.disk.substr(0, 8 * SECTOR), second = s.disk.substr(40 * SECTOR, 16 * SECTOR);
    // The stream is the first 1000 bytes as a stored block, the remaining 3096 as LZVN literals,
    // and then the end marker.
    std::string lzfse =
        storedBlock(first.substr(0, 1000)) + lzvnBlock(lzvnLiterals(first.substr(1000)), 8 * SECTOR - 1000) + LZFSE_END;
    std::string xz = compress(Compression::Xz, second);
    Table& b = s.spec.tables[0];
    Table& a = s.spec.tables[1];
    // The new chunk data is appended after the old zlib bytes, which are left unused. Table a's
    // offsets are fork positions, while table b's are counted from its data_offset.
    a.chunks[2] = {LZFSE, 0, 8, s.spec.fork.size(), lzfse.size()};
    s.spec.fork += lzfse;
    b.chunks[0] = {LZMA, 0, 16, s.spec.fork.size() - b.data_offset, xz.size()};
    s.spec.fork += xz;
    // Resealed because the fork changed.
    seal(s.spec, s.disk);
    return s;
}

TEST(Udif, LzfseAndLzmaChunksAreDecoded) {
    Sample s = withLzfseAndLzma();
    DiskImage image = openDiskImage(memorySource(build(s.spec)));
    // Both zlib chunks were replaced, so zlib is no longer listed.
    EXPECT_EQ(image.description, "UDIF image with bzip2, ADC, LZFSE, LZMA and raw chunks");
    EXPECT_TRUE(readAll(image.disk) == s.disk);
    EXPECT_NO_THROW(image.verify());
    // Damage in either names its chunk and what its decoder found.
    for (auto [chunk, message] : {std::pair{2u, "chunk 2 of table 1 (Master Boot Record (MBR : 0)): LZFSE data: "},
                                  {0u, "chunk 0 of table 0 (DOS_FAT_32 (MSDOS_FAT32 : 1)): corrupt xz data"}}) {
        Sample damaged = withLzfseAndLzma();
        // Chunk 2 is in table 1 (a) and chunk 0 in table 0 (b). Adding data_offset finds the
        // chunk's bytes in either table.
        const Table& t = damaged.spec.tables[chunk == 2 ? 1 : 0];
        damaged.spec.fork[t.data_offset + t.chunks[chunk].offset + 2] ^= 0x55;
        damaged.spec.fork_crc.reset();
        std::string failure = failureOf([&] { openDiskImage(memorySource(build(damaged.spec))).verify(); });
        EXPECT_EQ(failure.rfind(std::string("error: UDIF image: ") + message, 0), 0u) << failure;
    }
}

TEST(Udif, AFileWithoutTrailerIsTheDiskItself) {
    std::string raw = sectorsOf(3, 9);
    DiskImage image = openDiskImage(memorySource(raw));
    EXPECT_EQ(image.description, "raw disk image");
    EXPECT_EQ(readAll(image.disk), raw);
    EXPECT_NO_THROW(image.verify());
    // Even 4 bytes, not a whole sector, are served as a raw disk.
    EXPECT_EQ(readAll(openDiskImage(memorySource("tiny")).disk), "tiny");
}

TEST(Udif, WhatItDoesNotDecodeIsNamed) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {[] {
             Sample s = sample();
             // Chunk 3 of table a, the ADC chunk, is given a type the reader does not decode.
             s.spec.tables[1].chunks[3].type = 0x80000003;
             return build(s.spec);
         }(),
         "a UDIF image with chunks of type 0x80000003"},
        {"encrcdsa" + std::string(4096, '\x11'), "an encrypted disk image"},
        {std::string(4096, '\x11') + "cdsaencr", "an encrypted disk image"},
        {"sprs" + std::string(4096, '\0'), "a sparse disk image"},
        {[] {
             std::string image = build(sample().spec);
             // Byte 63 is the low byte of the segment count at 60-63, making this segment 1 of 3.
             image[image.size() - 512 + KOLY_SEGMENTS + 7] = 3;
             return image;
         }(),
         "a segmented disk image (segment 1 of 3)"},
        {[] {
             std::string image = build(sample().spec);
             // A property list length of zero.
             set64(image, image.size() - 512 + KOLY_PLIST_LENGTH, 0);
             return image;
         }(),
         "a UDIF image without a property list"},
    };
    for (const auto& [bytes, found] : cases) {
        SCOPED_TRACE(found);
        EXPECT_EQ(failureOf([&] { openDiskImage(memorySource(bytes)); }), std::string("unsupported: ") + found);
    }
}

// Opens, reads everything (at most 1 MiB: the cases claim far more) and verifies.
void exercise(const std::string& bytes, unsigned threads = 1) {
    DiskImage image = openDiskImage(memorySource(bytes), threads);
    // The buffer is capped at 1 MiB, so trailers that claim huge disks never allocate their
    // claimed size.
    std::string buf(static_cast<size_t>(std::min<uint64_t>(image.disk.size, 1 << 20)), '\0');
    if (!buf.empty()) image.disk.read(0, buf.data(), buf.size());
    image.verify();
}

// A table of one zlib and one raw chunk over 8 sectors, sealed.
Spec small() {
    std::string disk = sectorsOf(8, 5);
    std::string z = zlibOf(disk.substr(0, 4 * SECTOR));
    Spec spec;
    spec.fork = z + disk.substr(4 * SECTOR);
    spec.sectors = 8;
    // The zlib data sits at fork offset 0 and the raw sectors follow it at z.size().
    spec.tables = {Table{"disk", 0, 8, {{ZLIB, 0, 4, 0, z.size()}, {RAW, 4, 4, z.size(), 4 * SECTOR}}, {}, 0, {}, "mish"}};
    seal(spec, disk);
    return spec;
}

TEST(Udif, HostileImagesEndWithArchiveError) {
    struct Case {
        const char* name;
        std::function<void(Spec&)> spec;
        std::function<void(std::string&)> bytes;
        std::string message;
    };
    // Returns a change that sets a 64-bit trailer field after build.
    auto koly = [](size_t field, uint64_t value) {
        return [=](std::string& b) { set64(b, b.size() - 512 + field, value); };
    };
    // Returns a change to chunk i of the only table.
    auto chunk = [](size_t i, std::function<void(Chunk&)> f) { return [=](Spec& s) { f(s.tables[0].chunks[i]); }; };
    const uint64_t max = UINT64_MAX;
    // Sizes in the messages follow small(): 8 sectors, a zlib chunk over sectors 0-3 and a raw one
    // over 4-7, 2048 bytes each. So the overlap at sector 3 is at byte 1536, a table starting at
    // sector 7 is at byte 3584, and 3 sectors are 1536 bytes.
    const std::vector<Case> cases = {
        {"trailer of another version", nullptr, [](std::string& b) { b[b.size() - 512 + KOLY_VERSION + 3] = 3; },
         "trailer of version 3"},
        {"data fork beyond the file", nullptr, koly(KOLY_FORK_LENGTH, 1 << 20), "the data fork (1048576 bytes at 0)"},
        {"data fork offset that overflows", nullptr, koly(KOLY_FORK_OFFSET, max), "the data fork"},
        {"property list beyond the file", nullptr, koly(KOLY_PLIST_OFFSET, 1 << 20), "the property list"},
        {"property list length huge", nullptr, koly(KOLY_PLIST_LENGTH, max / 2), "the property list"},
        {"disk of too many sectors", nullptr, koly(KOLY_SECTORS, uint64_t{1} << 41), "sectors are too many"},
        {"property list that is not one", [](Spec& s) { s.plist = std::string(300, '<'); }, nullptr,
         "UDIF image: property list: "},
        {"no blkx tables",
         [](Spec& s) { s.plist = "<plist version=\"1.0\"><dict><key>resource-fork</key><dict/></dict></plist>"; },
         nullptr, "has no blkx tables"},
        {"blkx entry without Data",
         [](Spec& s) {
             s.plist = "<plist version=\"1.0\"><dict><key>resource-fork</key><dict><key>blkx</key><array><dict>"
                       "<key>Name</key><string>x</string></dict></array></dict></dict></plist>";
         },
         nullptr, "blkx entry 0 has no Data"},
        {"table without mish signature", [](Spec& s) { s.tables[0].signature = "mash"; }, nullptr,
         "is not a mish table"},
        {"chunk count beyond the table", [](Spec& s) { s.tables[0].chunk_count = 0xFFFFFFFF; }, nullptr,
         "lists 4294967295 chunks in 284 bytes"},
        {"table beyond the disk", [](Spec& s) { s.tables[0].count = 9; }, nullptr,
         "(9 sectors from 0) reaches beyond the disk's 8 sectors"},
        {"table whose end overflows",
         [](Spec& s) {
             // first plus count wraps past 2^64, so the end check must not rely on the sum.
             s.tables[0].first = max - 3;
             s.sectors = 0;
         },
         nullptr, "reaches beyond the disk's"},
        {"chunk beyond its table", chunk(1, [](Chunk& c) { c.count = 5; }), nullptr,
         "chunk 1 of table 0 (disk) (5 sectors from 4) reaches beyond the table's 8 sectors"},
        {"chunk whose end overflows", chunk(1, [=](Chunk& c) { c.count = max; }), nullptr,
         "reaches beyond the table's 8 sectors"},
        {"chunk data beyond the data fork", chunk(0, [=](Chunk& c) { c.offset = max - 2; }), nullptr,
         "lies beyond the data fork's"},
        {"table data offset beyond the data fork", [=](Spec& s) { s.tables[0].data_offset = max; }, nullptr,
         "lies beyond the data fork's"},
        {"raw chunk shorter than its sectors", chunk(1, [](Chunk& c) { c.length -= 1; }), nullptr,
         "2047 bytes of raw data for 4 sectors"},
        {"compressed chunk longer than any encoder writes", chunk(0, [](Chunk& c) { c.length = 1 << 20; }), nullptr,
         "1048576 bytes of zlib data for 4 sectors"},
        {"compressed chunk of too many sectors",
         [](Spec& s) {
             // The chunks are swapped so that the zlib chunk covers 39996 sectors, more than a
             // chunk may decode to.
             s.sectors = s.tables[0].count = 40000;
             s.tables[0].chunks[0].count = 39996;
             s.tables[0].chunks[0].first = 4;
             s.tables[0].chunks[1].first = 0;
         },
         nullptr, "decodes to 39996 sectors, more than the 32768 a chunk may hold"},
        {"chunks that overlap", chunk(1, [](Chunk& c) { c = Chunk{ZERO_FILL, 3, 5, 0, 0}; }), nullptr,
         "chunks of table 0 (disk) overlap at byte 1536"},
        {"tables that overlap",
         [](Spec& s) {
             s.tables.push_back(s.tables[0]);
             s.tables[1].first = 7;
             s.tables[1].count = 1;
             s.tables[1].chunks = {{ZERO_FILL, 0, 1, 0, 0}};
             // The added table has no entry in the master CRC-32, which is therefore dropped.
             s.master_crc.reset();
         },
         nullptr, "tables overlap at byte 3584"},
        {"chunks that share data fork bytes", chunk(1, [](Chunk& c) { c.offset = 0; c.type = RAW; }), nullptr,
         "chunks' data overlap"},
        {"chunks whose data adds up to more than the data fork",
         [](Spec& s) { s.tables[0].chunks.push_back(s.tables[0].chunks[1]); }, nullptr,
         "chunk 2 of table 0 (disk): the chunks' data adds up to more than the data fork's"},
        {"master CRC-32", [](Spec& s) { *s.master_crc ^= 1; }, nullptr, "the tables' master CRC-32 is "},
        {"zlib data that yields more than declared", chunk(0, [](Chunk& c) { c.count = 3; }), nullptr,
         "chunk 0 of table 0 (disk): corrupt zlib data: more than the 1536 bytes declared"},
        {"zlib data that yields less than declared",
         [](Spec& s) {
             s.tables[0].chunks[0].count = 5;
             s.tables[0].chunks[1].first = 5;
             s.tables[0].chunks[1].count = 3;
             s.tables[0].chunks[1].length = 3 * SECTOR;
         },
         nullptr, "corrupt zlib data: 2048 bytes where 2560 are declared"},
        {"damaged zlib data", [](Spec& s) { s.fork[3] ^= 0x5A; }, nullptr, "corrupt zlib data"},
        {"bzip2 where zlib was written", chunk(0, [](Chunk& c) { c.type = BZIP2; }), nullptr, "corrupt bzip2 data"},
        {"ADC where zlib was written", chunk(0, [](Chunk& c) { c.type = ADC; }), nullptr, "ADC data: "},
        {"a table CRC-32 that does not match",
         [](Spec& s) {
             *s.tables[0].crc ^= 1;
             s.master_crc.reset();
         },
         nullptr, "UDIF image: table 0 (disk) has CRC-32 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spec spec = small();
        if (c.spec) c.spec(spec);
        std::string bytes = build(spec);
        if (c.bytes) c.bytes(bytes);
        // Each case must fail while opening, reading or verifying, wherever its fault is found.
        std::string failure = failureOf([&] { exercise(bytes); });
        EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
        // Decoding ahead with a worker must surface the same failure as decoding on read.
        EXPECT_EQ(failureOf([&] { exercise(bytes, 2); }), failure) << "decoded ahead";
    }
    // The unchanged small image passes with either thread count, so the failures come from the
    // changes.
    EXPECT_NO_THROW(exercise(build(small())));
    EXPECT_NO_THROW(exercise(build(small()), 2));
}

TEST(Adc, LiteralsAndCopiesOfBothFormsIncludingOverlappingOnes) {
    std::string period = "0123456789";
    std::string plain;
    while (plain.size() < 1000) plain += period;
    EXPECT_EQ(decodeAdc(adcRepeating(period, 1000), 1000), plain);
    // A 3-byte copy from 1100 back, beyond the 2-byte form's reach, after literal runs of 128 bytes and less.
    std::string literals, stream;
    // 1100 bytes with no copies in them, sent as eight runs of 128 bytes and one of 76.
    for (int i = 0; i < 1100; ++i) literals += static_cast<char>(i * 7 % 251);
    for (size_t at = 0; at < literals.size(); at += 128) {
        std::string run = literals.substr(at, 128);
        stream += static_cast<char>(0x80 | (run.size() - 1)) + run;
    }
    // A 3-byte copy of 20 bytes with distance field 1099, meaning 1100 back. The 2-byte form
    // reaches at most 1024 back.
    stream += std::string(1, 0x40 | (20 - 4)) + static_cast<char>(1099 >> 8) + static_cast<char>(1099 & 0xFF);
    EXPECT_EQ(decodeAdc(stream, 1120), literals + literals.substr(0, 20));
    // One byte repeated by a 2-byte copy from 1 back.
    EXPECT_EQ(decodeAdc(std::string("\x80z") + static_cast<char>((18 - 3) << 2) + '\0', 19), std::string(19, 'z'));
    EXPECT_EQ(decodeAdc("", 0), "");
}

TEST(Adc, DamagedDataIsRefused) {
    // Literals are split after each \x escape because a hex escape would otherwise swallow the a,
    // b and c that follow. Inputs with NULs give their length explicitly.
    const std::vector<std::pair<std::string, size_t>> cases = {
        {"\x85" "abc", 6},                         // literal cut off
        {"\x82" "abc", 2},                         // more than declared
        {"\x82" "abc", 4},                         // less than declared
        {std::string("\x80" "a\x40\x00", 4), 5},   // 3-byte copy cut off
        {std::string("\x80" "a\x04\x01", 4), 5},   // a copy from 2 back after 1 byte
        {std::string("\x00\x00", 2), 3},           // a copy before anything
        {std::string("\x80" "a\x7F\x00\x00", 5), 10},  // copy of 67 where 9 are left
    };
    for (const auto& [in, size] : cases) {
        // The input length tells the cases apart in failures.
        SCOPED_TRACE(in.size());
        EXPECT_THROW(decodeAdc(in, size), ArchiveError);
    }
}

}  // namespace
}  // namespace dromlin
