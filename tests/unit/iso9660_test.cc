/*
 * Tests the ISO 9660 reader against images assembled in memory, one sector at a time. The `Iso`
 * struct lays out volume descriptors and one-sector directories, and the free helpers encode
 * directory records and Rock Ridge system use entries. Each test hands the bytes to `probeIso9660`
 * or `readIso9660` through `memorySource` and checks descriptions, path lists, times, kinds or
 * contents. Damaged-image tests capture the message with `failureOf` and read every entry's
 * content inside it, so errors raised only while content is read are caught too. `ZisofsFile`
 * produces compressed file data and its ZF entry for the zisofs tests.
 */
#include "archive/iso9660.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "failure_support.h"
#include "volume_support.h"

namespace dromlin {
namespace {

using testing_support::contentOf;
using testing_support::failureOf;
using testing_support::joinedPath;

// Every image uses 2048-byte logical blocks, so a block number is also a sector number and `put`
// and `descriptor` address the same offsets.
constexpr size_t kSector = 2048;

// Both-byte-order 16-bit field, little-endian then big-endian: 0x0102 becomes bytes 02 01 01 02.
// Bits above 16 are dropped.
std::string both16(uint32_t v) {
    std::string s(4, '\0');
    s[0] = s[3] = static_cast<char>(v & 0xFF);
    s[1] = s[2] = static_cast<char>(v >> 8 & 0xFF);
    return s;
}

// Byte i goes to s[i] and to s[7 - i], so 0x01020304 becomes 04 03 02 01 01 02 03 04.
std::string both32(uint32_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 4; ++i) s[i] = s[7 - i] = static_cast<char>(v >> (8 * i) & 0xFF);
    return s;
}

// Years since 1900, month, day, hour, minute, second, zone in quarter hours.
std::string date7(int year, int month, int day, int hour, int minute, int second, int zone = 0) {
    // Each value is cast to char, so the year 2020 is stored as 120 and a negative zone such as -8
    // becomes 0xF8.
    return {static_cast<char>(year - 1900), static_cast<char>(month),  static_cast<char>(day), static_cast<char>(hour),
            static_cast<char>(minute),      static_cast<char>(second), static_cast<char>(zone)};
}

// Directory record flag bits: a directory, an associated file, and an extent that is not a file's
// last.
constexpr uint8_t kDir = 0x02, kAssociated = 0x04, kMultiExtent = 0x80;

// Builds a directory record whose first byte holds its total length, system use included. The
// default date is 2020-01-01 00:00 at UTC, which is 1577836800.
std::string record(const std::string& id, uint32_t block, uint32_t length, uint8_t flags = 0,
                   const std::string& systemUse = "", const std::string& date = date7(2020, 1, 1, 0, 0, 0)) {
    std::string r(33, '\0');
    // Offsets 2 and 10 hold the extent's block and its byte length, both written in both byte
    // orders.
    r.replace(2, 8, both32(block));
    r.replace(10, 8, both32(length));
    r.replace(18, 7, date);
    r[25] = static_cast<char>(flags);
    // Volume sequence number 1.
    r.replace(28, 4, both16(1));
    r[32] = static_cast<char>(id.size());
    r += id;
    // An even-length id leaves the system use area at an odd offset, so one pad byte is added.
    // "BIG.;1" gives 33 + 6 = 39, which pads to 40; "SUB" gives 36 and needs no pad.
    if (id.size() % 2 == 0) r += '\0';
    r += systemUse;
    // The length byte is written last, from the finished size. Callers keep records under 256
    // bytes so the char cast holds the length exactly.
    r[0] = static_cast<char>(r.size());
    return r;
}

// System use entry: two-letter signature, total length (4 + data), version 1, then the data. For
// example, nm("tty") is 4 + 1 + 3 = 8 bytes.
std::string entry(const std::string& signature, const std::string& data) {
    return signature + static_cast<char>(4 + data.size()) + '\x01' + data;
}

std::string sp() { return entry("SP", std::string("\xBE\xEF\x00", 3)); }
std::string er() { return entry("ER", std::string("\x0A\x00\x00\x01", 4) + "RRIP_1991A"); }
// Flag 0x01 marks the name as continued in the next NM entry, which the split-name test relies on.
std::string nm(const std::string& name, uint8_t flags = 0) { return entry("NM", static_cast<char>(flags) + name); }
// Mode, link count 1, user 0 and group 0, each written in both byte orders, giving a 36-byte
// entry.
std::string px(uint32_t mode) { return entry("PX", both32(mode) + both32(1) + both32(0) + both32(0)); }
// Block, offset within that block, and length of the continuation area, making a 28-byte entry.
std::string ce(uint32_t block, uint32_t offset, uint32_t length) {
    return entry("CE", both32(block) + both32(offset) + both32(length));
}
// SL components: flags, length, content.
std::string sl(const std::string& components, uint8_t flags = 0) {
    return entry("SL", static_cast<char>(flags) + components);
}
// Component flags as the link test uses them: 0x08 is the root, 0x04 the parent, and 0x01
// continues into the next component.
std::string component(const std::string& text, uint8_t flags = 0) {
    return std::string(1, static_cast<char>(flags)) + static_cast<char>(text.size()) + text;
}

// An image of `sectors` sectors: a primary volume descriptor at 16 whose root
// directory is at block 20 (one sector), then a terminator, or a Joliet
// descriptor (root at block 22) before it.
struct Iso {
    std::string bytes;
    // The image starts zeroed, so every record or descriptor not written reads as zeros.
    explicit Iso(uint32_t sectors = 48, bool withJoliet = false) : bytes(sectors * kSector, '\0') {
        descriptor(16, 1, 20, "PRIMARY");
        if (withJoliet)
            joliet("%/E");
        else
            terminator(17);
    }
    // A Joliet descriptor at 17 with `escape`, its root at block 22, then the terminator.
    void joliet(const std::string& escape) {
        // The volume identifier of the Joliet descriptor, in big-endian UCS-2.
        descriptor(17, 2, 22, std::string("\0J\0O\0L\0I\0E\0T", 12));
        // Byte 88 of a supplementary descriptor holds its escape sequences.
        put(17, 88, escape);
        terminator(18);
    }
    // Type 255 with the standard identifier ends the descriptor set.
    void terminator(uint32_t sector) { put(sector, 0, std::string(1, '\xFF') + "CD001\x01"); }
    void descriptor(uint32_t sector, int type, uint32_t rootBlock, const std::string& volume) {
        size_t at = sector * kSector;
        bytes.replace(at, 7, std::string(1, static_cast<char>(type)) + "CD001\x01");
        std::string blanks;
        // Pads the 32-byte volume identifier with spaces, written as two-byte UCS-2 spaces for the
        // type 2 descriptor.
        for (int i = 0; i < 16; ++i) blanks += type == 2 ? std::string("\0 ", 2) : "  ";
        bytes.replace(at + 40, 32, blanks);
        bytes.replace(at + 40, volume.size(), volume);
        // The volume space size is taken from the image's size when this is called, so later
        // resizes of `bytes` leave it unchanged.
        bytes.replace(at + 80, 8, both32(static_cast<uint32_t>(bytes.size() / kSector)));
        // Logical block size; the last check of the hostile test overwrites it with 512.
        bytes.replace(at + 128, 4, both16(kSector));
        // The root record is 34 bytes: 33 fixed bytes plus the one-byte id "\0", which is odd, so
        // no pad byte is added.
        bytes.replace(at + 156, 34, record(std::string(1, '\0'), rootBlock, kSector, kDir));
    }
    // A directory of one sector at `block`: ".", "..", then `records`.
    void directory(uint32_t block, uint32_t parent, const std::string& records, const std::string& dotUse = "") {
        // "." (id byte 0) points at the directory itself and carries `dotUse`; the Rock Ridge
        // tests put SP and ER there. ".." (id byte 1) points at `parent`. Records that overflow
        // one sector spill into the next block, since `put` does not stop at the sector's end.
        put(block, 0,
            record(std::string(1, '\0'), block, kSector, kDir, dotUse) +
                record(std::string(1, '\1'), parent, kSector, kDir) + records);
    }
    void put(uint32_t block, size_t at, const std::string& s) { bytes.replace(block * kSector + at, s.size(), s); }
};

// Linear search by joined path. It throws rather than returning nothing, so a missing entry fails
// the test and names the path.
const ImageEntry& find(const VolumeTree& tree, const std::string& path) {
    for (const ImageEntry& e : tree.entries)
        if (joinedPath(e.path) == path) return e;
    throw std::runtime_error("no entry " + path);
}

// Keeps the tree's order, because the tests compare whole path lists exactly.
std::vector<std::string> paths(const VolumeTree& tree) {
    std::vector<std::string> out;
    for (const ImageEntry& e : tree.entries) out.push_back(joinedPath(e.path));
    return out;
}

// The expected path list shows several rules at once. The two NM parts are joined, and the two BIG
// records give one entry. DEV, a character device by its mode, and FORK, an associated file, do
// not appear. FAR takes its name from a continuation area, and STAMP, which has no NM, keeps its
// ISO name without ".;1".
TEST(Iso9660, RockRidgeNamesLinksTimesAndExtents) {
    Iso iso;
    const std::string big = std::string(kSector, 'a') + std::string(100, 'b');
    std::string root;
    root += record("SPLIT.;1", 30, 5, 0, nm("A name split ", 0x01) + nm("over two entries.txt"));
    // The first extent holds 2048 bytes at block 31 and the last holds 100 bytes at block 34.
    // Blocks 32 and 33 between them are not part of the file, so its content cannot be read as one
    // contiguous range.
    root += record("BIG.;1", 31, kSector, kMultiExtent, nm("big.bin"));
    root += record("BIG.;1", 34, 100, 0, nm("big.bin"));
    // Trace of the link: the root component gives "/", then "usr", then "li" continued across the
    // SL entry (flag 0x01) into "b" to make "lib", then ".." and "x", giving "/usr/lib/../x".
    root += record("LINK.;1", 0, 0, 0,
                   px(0120777) + nm("link") + sl(component("", 0x08) + component("usr") + component("li", 0x01), 0x01) +
                       sl(component("b") + component("", 0x04) + component("x")));
    root += record("DEV.;1", 0, 0, 0, px(0020644) + nm("tty"));
    root += record("FORK.;1", 30, 5, kAssociated);
    // The area at block 36, byte 100, is 21 bytes long: the 17-byte NM entry for "far away.txt"
    // plus a 4-byte ST entry.
    root += record("FAR.;1", 30, 5, 0, ce(36, 100, 21));
    // Modified 2021-06-30 21:59:58 at UTC-2 (23:59:58 UTC), in the long form; the record's own date differs.
    root += record("STAMP.;1", 30, 5, 0, entry("TF", std::string("\x82", 1) + "2021063021595800" + '\xF8'));
    // A zone of 32 quarter hours is UTC+8, so 08:00 local time is midnight UTC, 1577836800.
    root += record("SUB", 21, kSector, kDir, nm("Sub dir"), date7(2020, 1, 1, 8, 0, 0, 32));
    iso.directory(20, 20, root, sp() + er());
    iso.directory(21, 20, record("INNER.TXT;1", 30, 5) + record("NOEXT.;1", 30, 5));
    iso.put(30, 0, "hello");
    iso.put(31, 0, big.substr(0, kSector));
    iso.put(34, 0, big.substr(kSector));
    // The ST entry ends the system use entries of the continuation area.
    iso.put(36, 100, nm("far away.txt") + entry("ST", ""));

    ASSERT_EQ(probeIso9660(memorySource(iso.bytes)), "ISO 9660");
    VolumeTree tree = readIso9660(memorySource(iso.bytes));
    EXPECT_EQ(tree.description, "ISO 9660 volume \"PRIMARY\" with Rock Ridge names");
    EXPECT_EQ(paths(tree),
              (std::vector<std::string>{"A name split over two entries.txt", "big.bin", "link", "far away.txt", "STAMP",
                                        "Sub dir", "Sub dir/INNER.TXT", "Sub dir/NOEXT"}));
    EXPECT_EQ(contentOf(find(tree, "A name split over two entries.txt")), "hello");
    const ImageEntry& bigFile = find(tree, "big.bin");
    EXPECT_EQ(contentOf(bigFile), big);
    // Reading 50 bytes from byte 2028 takes 20 bytes from block 31 and 30 from block 34.
    std::string across(50, '\0');
    bigFile.content.read(kSector - 20, across.data(), across.size());
    EXPECT_EQ(across, big.substr(kSector - 20, 50));
    const ImageEntry& link = find(tree, "link");
    EXPECT_EQ(link.kind, ImageEntry::Symlink);
    EXPECT_EQ(contentOf(link), "/usr/lib/../x");
    EXPECT_EQ(find(tree, "STAMP").mtime, 1625097598);
    EXPECT_EQ(find(tree, "Sub dir").kind, ImageEntry::Directory);
    EXPECT_EQ(find(tree, "Sub dir").mtime, 1577836800);  // 08:00 at UTC+8
    EXPECT_EQ(find(tree, "Sub dir/INNER.TXT").mtime, 1577836800);
}

TEST(Iso9660, JolietNamesWinOverPlainOnesAndRockRidgeOverBoth) {
    // With Rock Ridge, its NM name wins and the description names the primary volume. Without it,
    // the Joliet name is used and the description names the Joliet volume.
    for (bool rockRidge : {false, true}) {
        SCOPED_TRACE(rockRidge);
        Iso iso(48, true);
        iso.directory(20, 20, record("README.;1", 30, 2, 0, rockRidge ? nm("ReadMe") : ""),
                      rockRidge ? sp() + er() : "");
        iso.directory(22, 22,
                      record(std::string("\0R\0\xE9\0a\0d\0M\0e\0;\0"
                                         "1",
                                         16),
                             30, 2));
        iso.put(30, 0, "hi");
        VolumeTree tree = readIso9660(memorySource(iso.bytes));
        EXPECT_EQ(tree.description, rockRidge ? "ISO 9660 volume \"PRIMARY\" with Rock Ridge names"
                                              : "ISO 9660 volume \"JOLIET\" with Joliet names");
        // U+00E9 is expected as its two UTF-8 bytes, and the ";1" version is dropped.
        EXPECT_EQ(paths(tree), std::vector<std::string>{rockRidge ? "ReadMe"
                                                                  : "R\xC3\xA9"
                                                                    "adMe"});
        EXPECT_EQ(contentOf(tree.entries[0]), "hi");
    }
    Iso plain;
    // Plain ISO names: the versions ";1" and ";12" are dropped, as is the trailing dot of
    // "README.", while the directory name "DIR.X" stays as it is.
    plain.directory(20, 20,
                    record("README.;1", 30, 2) + record("A.TXT;12", 30, 2) + record("DIR.X", 21, kSector, kDir));
    // An empty `records` still gets "." and "..", so DIR.X reads as an empty directory.
    plain.directory(21, 20, "");
    VolumeTree tree = readIso9660(memorySource(plain.bytes));
    EXPECT_EQ(tree.description, "ISO 9660 volume \"PRIMARY\"");
    EXPECT_EQ(paths(tree), (std::vector<std::string>{"README", "A.TXT", "DIR.X"}));
}

TEST(Iso9660, ARootRecordOfSixtyEightBytesIsReadByItsFirstThirtyFour) {
    // As on CSRG's CD-ROMs: the descriptor's root record claims 68 bytes, running into the volume set's name.
    for (bool joliet : {false, true}) {
        SCOPED_TRACE(joliet);
        Iso iso(48, joliet);
        iso.directory(20, 20, record("README.TXT;1", 30, 2));
        iso.directory(22, 22, record(std::string("\0R\0e\0a\0d\0M\0e", 12), 30, 2));
        iso.put(30, 0, "hi");
        // Sets the root record's length byte to 0x44 (68).
        iso.put(16, 156, "\x44");
        // Fills the volume set identifier that follows the 34 bytes at offset 156. Reading all 68
        // bytes would take these 'V' bytes as part of the root record.
        iso.put(16, 190, std::string(128, 'V'));
        if (joliet) iso.put(17, 156, "\x44");
        VolumeTree tree = readIso9660(memorySource(iso.bytes));
        EXPECT_EQ(paths(tree), std::vector<std::string>{joliet ? "ReadMe" : "README.TXT"});
        EXPECT_EQ(contentOf(tree.entries[0]), "hi");
    }
}

TEST(Iso9660, RockRidgeEntriesWithoutNamesTakeTheJolietOnes) {
    auto ucs2 = [](const std::string& ascii) {
        std::string out;
        for (char c : ascii) out += std::string(1, '\0') + c;
        return out;
    };
    Iso iso(48, true);
    // The primary tree, as hdiutil makehybrid writes it: Rock Ridge without NM, but for "KEPT.TXT".
    iso.directory(20, 20,
                  record("DATA.BIN;1", 30, 2, 0, px(0100644)) + record("EMPTY.TXT;1", 0, 0, 0, px(0100644)) +
                      record("KEPT.TXT;1", 31, 2, 0, nm("Rock Ridge.txt")) + record("LONELY", 23, kSector, kDir) +
                      record("SUB", 21, kSector, kDir),
                  sp() + er());
    iso.directory(21, 20, record("INNER.TXT;1", 32, 2));
    iso.directory(23, 20, "");
    // The Joliet tree, in its own order, over the same data.
    iso.directory(22, 22,
                  record(ucs2("Alone here"), 25, kSector, kDir) + record(ucs2("Data.bin;1"), 30, 2) +
                      record(ucs2("empty.txt;1"), 0, 0) + record(ucs2("Joliet.txt;1"), 31, 2) +
                      record(ucs2("Sub Folder"), 24, kSector, kDir));
    iso.directory(24, 22, record(ucs2("Inner File.txt;1"), 32, 2));
    iso.directory(25, 22, "");
    iso.put(30, 0, "d1");
    iso.put(31, 0, "k1");
    iso.put(32, 0, "i1");
    VolumeTree tree = readIso9660(memorySource(iso.bytes));
    EXPECT_EQ(tree.description, "ISO 9660 volume \"PRIMARY\" with Rock Ridge and Joliet names");
    EXPECT_EQ(paths(tree), (std::vector<std::string>{"Data.bin", "empty.txt", "Rock Ridge.txt", "Alone here",
                                                     "Sub Folder", "Sub Folder/Inner File.txt"}));
    EXPECT_EQ(contentOf(find(tree, "Sub Folder/Inner File.txt")), "i1");
}

TEST(Iso9660, ADamagedJolietTreeBesideUnnamedRockRidgeEntriesEndsWithAnError) {
    // (case, the Joliet root's records, the message)
    const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
        {"a directory beyond the image", record(std::string("\0D", 2), 9999, kSector, kDir),
         "lies beyond the end of the data"},
        {"a directory within itself", record(std::string("\0D", 2), 22, kSector, kDir),
         "is a directory already read"},
        {"a name of odd length", record(std::string("\0D\0", 3), 30, 2), "has an odd length"},
    };
    // DATA.BIN has no NM, so its name depends on the Joliet tree, and each damaged Joliet root
    // below must end the read with its message.
    for (const auto& [name, records, message] : cases) {
        SCOPED_TRACE(name);
        Iso iso(48, true);
        iso.directory(20, 20, record("DATA.BIN;1", 30, 2, 0, px(0100644)), sp() + er());
        iso.directory(22, 22, records);
        std::string failure = failureOf([&] { readIso9660(memorySource(iso.bytes)); });
        EXPECT_NE(failure.find(message), std::string::npos) << failure;
    }
}

TEST(Iso9660, HostileImagesEndWithAnError) {
    struct Case {
        const char* name;
        std::function<void(Iso&)> spoil;
        const char* message;
    };
    // With `rockRidge` set, SP and ER go on the root's "." so the reader parses the system use
    // entries. The CE, PX and SL cases need this.
    auto root = [](Iso& iso, const std::string& records, bool rockRidge = false) {
        iso.directory(20, 20, records, rockRidge ? sp() + er() : "");
    };
    const Case cases[] = {
        {"a directory beyond the image", [&](Iso& iso) { root(iso, record("SUB", 9999, kSector, kDir)); },
         "directory \"SUB\" lies beyond the end of the data"},
        {"a directory longer than the image", [&](Iso& iso) { root(iso, record("SUB", 21, 0xFFFFFFF0, kDir)); },
         "directory \"SUB\" lies beyond the end of the data"},
        {"a file beyond the image", [&](Iso& iso) { root(iso, record("F.;1", 40, 100000)); },
         "\"F\" lies beyond the end of the data"},
        {"a directory within itself", [&](Iso& iso) { root(iso, record("SELF", 20, kSector, kDir)); },
         "directory \"SELF\" is a directory already read"},
        {"directories that overlap",
         [&](Iso& iso) {
             // A covers blocks 21 to 70 and B covers 22 to 71. Both lie inside the 80-sector
             // image, so only their overlap is wrong.
             root(iso, record("A", 21, 50 * kSector, kDir) + record("B", 22, 50 * kSector, kDir));
             iso.directory(21, 20, "");
             iso.directory(22, 20, "");
         },
         "its directories overlap"},
        {"a record of length 0 with data after it",
         [&](Iso& iso) {
             root(iso, record("A.;1", 30, 1));
             // HIDDEN starts at byte 500, after the zero bytes that follow A, all within the same
             // sector.
             iso.put(20, 500, record("HIDDEN.;1", 30, 1));
         },
         "a record of length 0 at byte"},
        {"a record past its sector",
         [&](Iso& iso) {
             std::string records;
             // Each record is 33 + 5 + 212 = 250 bytes. After the 68 bytes of "." and "..", the
             // eighth record ends at byte 2068, past 2048.
             for (char c = '1'; c <= '8'; ++c)
                 records += record(std::string("P") + c + ".;1", 30, 1, 0, std::string(212, 'x'));
             root(iso, records);
         },
         "runs past the end of its sector"},
        {"a record shorter than its header", [&](Iso& iso) { root(iso, std::string("\x10", 1)); }, "is 16 bytes long"},
        {"a name longer than its record",
         [&](Iso& iso) {
             std::string r = record("NAME.;1", 30, 1);
             // The record is 40 bytes (33 + 7, odd, so no pad), yet it now claims a 100-byte name.
             r[32] = 100;
             root(iso, r);
         },
         "has a name longer than itself"},
        {"a continuation area that loops",
         [&](Iso& iso) {
             root(iso, record("F.;1", 30, 1, 0, ce(36, 0, 28)), true);
             // The area at block 36 holds a CE entry that points back to that same area.
             iso.put(36, 0, ce(36, 0, 28));
         },
         "the continuation areas of \"F.;1\" loop"},
        {"a continuation area beyond the image",
         [&](Iso& iso) { root(iso, record("F.;1", 30, 1, 0, ce(99999, 0, 28)), true); },
         "the continuation area of \"F.;1\" lies beyond the end of the data"},
        {"a continuation area across its block",
         [&](Iso& iso) { root(iso, record("F.;1", 30, 1, 0, ce(36, 2000, 100)), true); },
         "crosses the end of its block"},
        {"continuation areas without end",
         [&](Iso& iso) {
             root(iso, record("F.;1", 30, 1, 0, ce(36, 0, 28)), true);
             // Forty areas in a chain, each pointing 28 bytes further on, so the limit of 32 is
             // reached before the chain ends.
             for (uint32_t i = 0; i < 40; ++i) iso.put(36, i * 28, ce(36, (i + 1) * 28, 28));
         },
         "more than 32 continuation areas"},
        {"a system use entry past its area",
         [&](Iso& iso) {
             std::string r = record("F.;1", 30, 1, 0, nm("name"));
             // nm("name") is 9 bytes and is the last thing in the record; its length byte is the
             // third byte, which is 7 from the record's end.
             r[r.size() - 7] = 60;  // the NM entry's length
             root(iso, r, true);
         },
         "runs past the end of its area"},
        {"a short PX entry", [&](Iso& iso) { root(iso, record("F.;1", 30, 1, 0, entry("PX", "abc")), true); },
         "the PX entry of \"F.;1\" is too short"},
        {"a symbolic link component past its entry",
         [&](Iso& iso) { root(iso, record("L.;1", 0, 0, 0, sl(std::string("\x00\x09usr", 5))), true); },
         "a component of the SL entry of \"L.;1\" runs past the entry"},
        {"a file in several extents without its last",
         [&](Iso& iso) { root(iso, record("BIG.;1", 30, kSector, kMultiExtent) + record("OTHER.;1", 30, 1)); },
         "\"OTHER\" follows a file in several extents"},
        {"several extents to the end of the directory",
         [&](Iso& iso) { root(iso, record("BIG.;1", 30, kSector, kMultiExtent)); },
         "the file \"BIG\" lacks its last extent"},
        {"a directory in several extents", [&](Iso& iso) { root(iso, record("D", 21, kSector, kDir | kMultiExtent)); },
         "directory \"D\" has several extents"},
        {"a Joliet name of odd length",
         [](Iso& iso) {
             iso.joliet("%/@");
             iso.directory(20, 20, "");
             // A 5-byte name cannot be whole UCS-2 characters.
             iso.directory(22, 22, record(std::string("\0A\0B\0", 5), 30, 1));
         },
         "has an odd length (5 bytes)"},
        {"a Joliet name with half a surrogate pair",
         [](Iso& iso) {
             iso.joliet("%/C");
             iso.directory(20, 20, "");
             // 0xD801 is a high surrogate, and it is followed by 'A' rather than a low surrogate.
             iso.directory(22, 22, record(std::string("\xD8\x01\0A", 4), 30, 1));
         },
         "unpaired surrogate"},
        {"no terminator",
         [](Iso& iso) {
             // Primary descriptors fill sectors 17 through 79, the rest of the 80-sector image, so
             // no terminator is ever found.
             for (uint32_t s = 17; s < 16 + 64; ++s) iso.descriptor(s, 1, 20, "");
         },
         "no volume descriptor set terminator"},
        {"a descriptor without its signature", [](Iso& iso) { iso.put(17, 0, std::string(7, '\0')); },
         "volume descriptor 1 lacks its signature"},
        {"no primary descriptor", [](Iso& iso) { iso.put(16, 0, std::string(1, '\2')); },
         "no primary volume descriptor"},
        {"a cut image", [](Iso& iso) { iso.bytes.resize(16 * kSector + 100); }, "volume descriptor 0 lies beyond"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh 80-sector image with an empty root, which `spoil` then
        // damages.
        Iso iso(80);
        iso.directory(20, 20, "");
        c.spoil(iso);
        std::string failure = failureOf([&] {
            VolumeTree tree = readIso9660(memorySource(iso.bytes));
            for (const ImageEntry& e : tree.entries) contentOf(e);
        });
        EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
    }
    Iso small;
    // A 512-byte logical block makes the reader throw `UnsupportedLayer` rather than fail with a
    // message.
    small.put(16, 128, both16(512));
    EXPECT_THROW(readIso9660(memorySource(small.bytes)), UnsupportedLayer);
}

// A zisofs file as xorriso writes one: the header, the block pointers from
// its end, then each block as a zlib stream, or nothing for a block of zeros.
struct ZisofsFile {
    // `content` is the uncompressed data, and `blockLog` is the base-2 log of the block size; the
    // default 15 gives 32768.
    std::string content;
    uint32_t blockLog = 15;
    // The ZF entry is 16 bytes: signature at 0–1, length at 2, version at 3, algorithm "pz" at
    // 4–5, header size of 4 words at 6, block log at 7, and uncompressed size at 8–15. The hostile
    // cases patch it by these offsets.
    std::string zf() const {
        return entry("ZF", std::string("pz") + '\4' + static_cast<char>(blockLog) +
                               both32(static_cast<uint32_t>(content.size())));
    }
    std::string stored() const {
        // 16-byte header: an 8-byte signature, the little-endian size at 8, the header size in
        // words at 12, the block log at 13, and two zero bytes.
        std::string header = std::string("\x37\xE4\x53\x96\xC9\xDB\xD6\x07", 8) + le32s(content.size()) + '\4' +
                             static_cast<char>(blockLog) + std::string(2, '\0');
        // The block count rounds up: 80000 bytes with 32768-byte blocks gives 3.
        size_t block = size_t{1} << blockLog, blocks = (content.size() + block - 1) / block;
        std::string pointers, data;
        // blocks + 1 pointers follow the header, so 3 blocks put the table at bytes 16–31 and the
        // data from byte 32.
        size_t at = header.size() + 4 * (blocks + 1);
        for (size_t i = 0; i < blocks; ++i) {
            // Pointer i is where block i starts, and the next pointer is where it ends. An
            // all-zero block adds no data, so its two pointers are equal.
            pointers += le32s(at + data.size());
            std::string part = content.substr(i * block, block);
            if (part.find_first_not_of('\0') != std::string::npos) data += zlibOf(part);
        }
        // The final pointer marks the end of the last block.
        return header + pointers + le32s(at + data.size()) + data;
    }
    static std::string le32s(size_t v) {
        std::string s(4, '\0');
        // Only the low 32 bits of `v` are kept.
        for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
        return s;
    }
    static std::string zlibOf(const std::string& in) {
        // `compressBound` sizes the buffer, and `compress` writes the real length back into
        // `size`, which then trims the string.
        uLongf size = compressBound(static_cast<uLong>(in.size()));
        std::string out(size, '\0');
        compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                 static_cast<uLong>(in.size()));
        out.resize(size);
        return out;
    }
};

// An image whose root holds the zisofs file "Z" stored at block 30, spoiled by `spoil`.
std::string zisofsImage(const ZisofsFile& file,
                        const std::function<void(std::string& zf, std::string& stored)>& spoil) {
    std::string zf = file.zf(), stored = file.stored();
    // `spoil` receives both the ZF entry and the stored bytes before they are placed, so the
    // record length follows any change to the stored data's size.
    if (spoil) spoil(zf, stored);
    // Adds enough sectors for the stored data, which starts at block 30.
    Iso iso(48 + static_cast<uint32_t>(stored.size() / kSector));
    // The record's length is the stored (compressed) size, while `z.size` is expected to be the
    // size given by the ZF entry.
    iso.directory(20, 20, record("Z.;1", 30, static_cast<uint32_t>(stored.size()), 0, nm("z.bin") + zf), sp() + er());
    iso.put(30, 0, stored);
    return iso.bytes;
}

TEST(Iso9660, ZisofsFilesAreDecodedBlockByBlock) {
    std::string content;
    for (int i = 0; i < 9000; ++i) content += "line " + std::to_string(i) + "\n";
    content += std::string(70000, '\0') + "after the zeros";  // whole zero blocks have no data
    for (uint32_t blockLog : {15u, 17u}) {
        SCOPED_TRACE(blockLog);
        ZisofsFile file{content, blockLog};
        VolumeTree tree = readIso9660(memorySource(zisofsImage(file, nullptr)));
        const ImageEntry& z = find(tree, "z.bin");
        EXPECT_EQ(z.size, content.size());
        EXPECT_EQ(contentOf(z), content);
        std::string across(100, '\0');
        // Bytes 32718 to 32817 cross the first block boundary when blockLog is 15; when it is 17
        // they lie inside block 0.
        z.content.read(32768 - 50, across.data(), across.size());  // back into a block read before
        EXPECT_EQ(across, content.substr(32768 - 50, 100));
    }
}

TEST(Iso9660, HostileZisofsFilesEndWithAnError) {
    // 80000 bytes in 32768-byte blocks give 3 blocks, pointers at bytes 16, 20, 24 and 28, and
    // data from byte 32.
    const ZisofsFile file{std::string(40000, 'a') + std::string(40000, 'b'), 15};
    auto pointer = [](std::string& stored, size_t i, uint32_t value) {
        // Pointer i sits at byte 16 + 4i of the stored data.
        stored.replace(16 + 4 * i, 4, ZisofsFile::le32s(value));
    };
    const std::vector<std::tuple<const char*, std::function<void(std::string&, std::string&)>, std::string>> cases = {
        {"a bad signature", [](std::string&, std::string& d) { d[0] = 'X'; }, "lacks its signature"},
        {"a header that disagrees on the size", [](std::string&, std::string& d) { d[8] = 1; },
         "disagrees with its ZF entry"},
        {"a header that disagrees on the block size", [](std::string&, std::string& d) { d[13] = 16; },
         "disagrees with its ZF entry"},
        {"blocks of 1 MiB", [](std::string& zf, std::string&) { zf[7] = 20; }, "gives blocks of 2^20 bytes"},
        {"another header size", [](std::string& zf, std::string&) { zf[6] = 8; }, "after 8 header words"},
        {"another algorithm", [](std::string& zf, std::string&) { zf.replace(4, 2, "xz"); },
         "zisofs algorithm \"xz\", which is not read here"},
        {"zisofs version 2", [](std::string& zf, std::string&) { zf.replace(0, 2, "Z2"); },
         "zisofs version 2, which is not read here"},
        {"more blocks than its data holds pointers for",
         [](std::string& zf, std::string& d) {
             // A size of 0xFFFFFFFF in both the ZF entry and the header gives 131072 blocks, so
             // 131073 pointers, far more than the stored data can hold.
             zf.replace(8, 8, both32(0xFFFFFFFF));
             d.replace(8, 4, ZisofsFile::le32s(0xFFFFFFFF));
         },
         "block pointers of \"z.bin\" (131073) lie beyond"},
        {"pointers out of order", [&](std::string&, std::string& d) { pointer(d, 2, 40); }, "zisofs block pointer 2"},
        {"a first pointer inside the table", [&](std::string&, std::string& d) { pointer(d, 0, 20); },
         "zisofs block pointer 0"},
        {"a pointer beyond the data", [&](std::string&, std::string& d) { pointer(d, 3, 0xFFFFFF); },
         "zisofs block pointer 3"},
        {"an oversize block",
         [&](std::string&, std::string& d) {
             d.resize(70000, 'x');
             // The end pointer now says 70000, so block 2 stretches to byte 70000 of the extended
             // data.
             pointer(d, 3, 70000);
         },
         "takes 69"},
        {"a damaged block", [](std::string&, std::string& d) { d[40] ^= 0x55; }, "zisofs block 0 of \"z.bin\""},
    };
    for (const auto& [name, spoil, message] : cases) {
        SCOPED_TRACE(name);
        // Reading every entry's content inside `failureOf` catches errors that are only raised
        // when blocks are decoded.
        std::string failure = failureOf([&] {
            VolumeTree tree = readIso9660(memorySource(zisofsImage(file, spoil)));
            for (const ImageEntry& e : tree.entries) contentOf(e);
        });
        EXPECT_NE(failure.find(message), std::string::npos) << failure;
    }
}

TEST(Iso9660, TenThousandNestedDirectoriesAreRefused) {
    // 10000 levels, one sector each, from block 21, so the image is 10021 sectors.
    const uint32_t depth = 10000, first = 21;
    Iso iso(first + depth);
    iso.directory(20, 20, record("D", first, kSector, kDir));
    for (uint32_t i = 0; i < depth; ++i) {
        uint32_t block = first + i;
        // The deepest directory holds only "." and "..".
        iso.directory(block, block - 1, i + 1 < depth ? record("D", block + 1, kSector, kDir) : "");
    }
    std::string failure = failureOf([&] { readIso9660(memorySource(std::move(iso.bytes))); });
    EXPECT_NE(failure.find("is nested more than 256 levels deep"), std::string::npos) << failure;
}

TEST(Iso9660, TheProbeLooksAtSectorSixteen) {
    Iso iso;
    EXPECT_EQ(probeIso9660(memorySource(iso.bytes)), "ISO 9660");
    // Changes the standard identifier that follows the type byte.
    iso.put(16, 1, "CD002");
    EXPECT_EQ(probeIso9660(memorySource(iso.bytes)), std::nullopt);
    // The image ends 10 bytes into sector 16, so no descriptor can be read; the probe returns
    // nullopt instead of throwing.
    EXPECT_EQ(probeIso9660(memorySource(std::string(16 * kSector + 10, '\0'))), std::nullopt);
}

}  // namespace
}  // namespace dromlin
