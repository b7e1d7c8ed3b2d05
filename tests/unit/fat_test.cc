/*
 * Builds small FAT12 images in memory with the Fat12 fixture, writing directory slots, long-name
 * slots and cluster chains byte by byte, then checks what probeFat and readFat make of them. The
 * first test covers long and short names, case bytes, timestamps and a file whose clusters are not
 * contiguous. The hostile cases each change one field of a fresh fixture and expect an
 * ArchiveError whose message holds a given phrase. The last tests keep the probe to real boot
 * sectors and bound how deep directories may nest.
 */
#include "archive/fat.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "volume_support.h"

namespace dromlin {
namespace {

using testing_support::contentOf;
using testing_support::Fat12;
using testing_support::joinedPath;
using testing_support::put16;
using testing_support::put32;
using testing_support::slot;

// The long-name checksum of an 11-byte 8.3 name: rotate the 8-bit sum right by one bit, then add
// the next byte. For the bytes "AB" the sum goes 0, then 0x41, then 0x41 rotated (0xA0) plus 0x42,
// which is 0xE2.
uint8_t checksum(const std::string& name11) {
    uint8_t sum = 0;
    for (unsigned char c : name11) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
    return sum;
}

// The long-name entries for `name` (ASCII here) as they precede the 8.3 entry `name11`: last part first.
std::string longSlots(const std::string& name, const std::string& name11) {
    // Widens each byte to one UTF-16 unit, so only ASCII names come out right.
    std::u16string units(name.begin(), name.end());
    // Each slot holds 13 units. For the 27-character name below, parts = 40 / 13 = 3, and the 28
    // units with the terminator are padded to 39 with 0xFFFF. A name of exactly 13 characters gets
    // a second slot holding only the terminator and padding.
    size_t parts = (units.size() + 13) / 13;  // room for the terminating 0
    units.push_back(0);
    units.resize(parts * 13, 0xFFFF);
    // Byte offsets inside a 32-byte slot where the 13 units go, two bytes each. They leave bytes
    // 0, 11 and 13 free for the loop below to set.
    static const size_t kChars[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::string out;
    // Counts down from the highest part to 1, so the slots come out last part first; with an
    // unsigned count, a test against 0 would never end.
    for (size_t part = parts; part >= 1; --part) {
        std::string e(32, '\0');
        // The ordinal is the 1-based part number. The first slot written, the highest part, also
        // carries 0x40.
        e[0] = static_cast<char>(part | (part == parts ? 0x40 : 0));
        e[11] = 0x0F;
        e[13] = static_cast<char>(checksum(name11));
        for (size_t i = 0; i < 13; ++i) put16(e, kChars[i], units[(part - 1) * 13 + i]);
        out += e;
    }
    return out;
}

// The byte values repeat every 251 positions, which is not a multiple of 512. So each cluster's
// contents differ, and a cluster read from the wrong place shows up.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
    return s;
}

// Packed as FAT stores a date: years since 1980 in bits 9 and up, the month in bits 5 to 8, the
// day in bits 0 to 4.
constexpr uint16_t kDate = (2019 - 1980) << 9 | 4 << 5 | 2;  // 2019-04-02
// Hours in bits 11 and up, minutes in bits 5 to 10, halved seconds in bits 0 to 4. With kDate this
// is 1554226204 as Unix time, the value expected below, so the reader takes these stamps as UTC.
constexpr uint16_t kTime = 17 << 11 | 30 << 5 | 4 / 2;       // 17:30:04

TEST(Fat, NamesDatesAndFragmentedContent) {
    Fat12 v;
    const std::string longName = "A fairly long file name.txt";
    // A volume label (attribute 0x08) supplies the description and does not appear among the
    // entries.
    std::string root = slot("TESTVOL    ", 0x08, 0, 0);
    // The three long-name slots carry the checksum of AFAIRL~1TXT, so they attach to the 8.3 entry
    // right after them.
    root += longSlots(longName, "AFAIRL~1TXT") + slot("AFAIRL~1TXT", 0x20, 2, 1300, kDate, kTime);
    root += slot(
        "\xE5"
        "GONE   TXT",
        0x20, 9, 10);  // deleted
    std::string deletedLong = longSlots("Deleted long name", "KEEP    TXT");
    // With its first long-name slot marked deleted, KEEP is listed under its 8.3 name.
    deletedLong[0] = '\xE5';
    root += deletedLong + slot("KEEP    TXT", 0x20, 0, 0);
    // Dropping the first 32 bytes removes the slot flagged 0x40. The part left over is orphaned,
    // and the short name is used.
    root += longSlots("Orphan long name", "ORPHAN  TXT").substr(32);  // its first part is missing
    root += slot("ORPHAN  TXT", 0x20, 0, 0);
    // The long-name slots are checksummed for a different 8.3 name, so BADSUM.TXT keeps its short
    // name.
    root += longSlots("Checksum mismatch", "SOMEONE TXT") + slot("BADSUM  TXT", 0x20, 0, 0);
    // The last argument is the case byte: 0x08 lowers the base name and 0x10 the extension, as the
    // expected README and MIXED names show.
    root += slot("README  TXT", 0x20, 0, 0, 0, 0, 0x18);
    root += slot("MIXED   TXT", 0x20, 0, 0, 0, 0, 0x10);
    root += slot(
        "\x05"
        "ABC    TXT",
        0x20, 0, 0);                                                               // a name that starts with 0xE5
    root += slot("SUB        ", 0x10, 6, 0, (2021 - 1980) << 9 | 13 << 5 | 1, 0);  // month 13: no date
    v.put(v.root(), root);
    // The offset root.size() + 32 skips one zeroed slot, the end marker. AFTEREND behind it must
    // not be listed.
    v.put(v.root() + root.size() + 32, slot("AFTEREND   ", 0x20, 0, 0));  // after the end marker
    // Keeps the slots written above, and the end marker after them, inside the fixture's fixed
    // root directory.
    ASSERT_LE(root.size(), 31u * 32);

    const std::string data = pattern(1300, 7);
    // Cluster 4 is left out of the chain. The 1300 bytes fill 512-byte clusters 2 and 3 and then
    // 276 bytes of cluster 5.
    v.chain({2, 3, 5});
    v.put(v.cluster(2), data.substr(0, 1024));
    v.put(v.cluster(5), data.substr(1024));
    v.chain({6});
    // The subdirectory's own "." and ".." slots, which the expected listing leaves out.
    v.put(v.cluster(6), slot(".          ", 0x10, 6, 0) + slot("..         ", 0x10, 0, 0) +
                            slot("INNER   BIN", 0x20, 7, 10, 0x5A21, 0xBD7D));
    v.chain({7});
    v.put(v.cluster(7), "0123456789");

    ASSERT_EQ(probeFat(memorySource(v.bytes)), "FAT12");
    VolumeTree tree = readFat(memorySource(v.bytes));
    EXPECT_EQ(tree.description, "FAT12 volume \"TESTVOL\"");
    struct Expected {
        std::string path;
        ImageEntry::Kind kind;
        uint64_t size;
        std::optional<int64_t> mtime;
    };
    // The order follows the slots. The label, the deleted entry and the slot after the end marker
    // are absent, and SUB's month 13 gives no time.
    const std::vector<Expected> expected = {
        {longName, ImageEntry::File, 1300, 1554226204},
        {"KEEP.TXT", ImageEntry::File, 0, std::nullopt},
        {"ORPHAN.TXT", ImageEntry::File, 0, std::nullopt},
        {"BADSUM.TXT", ImageEntry::File, 0, std::nullopt},
        {"readme.txt", ImageEntry::File, 0, std::nullopt},
        {"MIXED.txt", ImageEntry::File, 0, std::nullopt},
        {"\xC3\x95"
         "ABC.TXT",
         ImageEntry::File, 0, std::nullopt},  // 0xE5 is "Õ" in code page 850
        {"SUB", ImageEntry::Directory, 0, std::nullopt},
        {"SUB/INNER.BIN", ImageEntry::File, 10, 1735775038},  // 2025-01-01 is 0x5A21, 23:43:58 0xBD7D
    };
    ASSERT_EQ(tree.entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(joinedPath(tree.entries[i].path), expected[i].path);
        EXPECT_EQ(tree.entries[i].kind, expected[i].kind);
        EXPECT_EQ(tree.entries[i].size, expected[i].size);
        EXPECT_EQ(tree.entries[i].mtime, expected[i].mtime);
    }
    EXPECT_EQ(contentOf(tree.entries[0]), data);
    std::string middle(700, '\0');
    tree.entries[0].content.read(300, middle.data(), middle.size());  // across the gap between clusters 3 and 5
    EXPECT_EQ(middle, data.substr(300, 700));
    EXPECT_EQ(contentOf(tree.entries[8]), "0123456789");
}

TEST(Fat, HostileVolumesEndWithAnError) {
    struct Case {
        const char* name;
        std::function<void(Fat12&)> spoil;
        const char* message;
    };
    // Puts one file slot at the start of the root directory; the cases then bend its chain.
    auto file = [](Fat12& v, uint32_t cluster, uint32_t size) {
        v.put(v.root(), slot("VICTIM  BIN", 0x20, cluster, size));
    };
    // A SUB directory in cluster 6 whose slots after "." and ".." are `inner`.
    auto subdirectory = [](Fat12& v, const std::string& inner) {
        v.put(v.root(), slot("SUB        ", 0x10, 6, 0));
        v.chain({6});
        v.put(v.cluster(6), slot(".          ", 0x10, 6, 0) + slot("..         ", 0x10, 0, 0) + inner);
    };
    const Case cases[] = {
        {"a chain that loops",
         [&](Fat12& v) {
             file(v, 2, 3 * 512);
             v.setNext(2, 3);
             v.setNext(3, 2);
         },
         "\"VICTIM.BIN\" comes back to cluster 2"},
        {"a cluster beyond the FAT",
         [&](Fat12& v) {
             file(v, 2, 1024);
             v.setNext(2, 500);
         },
         "\"VICTIM.BIN\" leaves the data area at cluster 500"},
        {"a first cluster beyond the FAT", [&](Fat12& v) { file(v, 4000, 10); }, "at cluster 4000"},
        {"a free cluster in the chain",
         [&](Fat12& v) {
             file(v, 2, 1024);
             // A next pointer of 0 marks a free cluster, which the message reports as cluster 0.
             v.setNext(2, 0);
         },
         "at cluster 0"},
        {"a file larger than its chain",
         [&](Fat12& v) {
             file(v, 2, 4 * 512);
             v.chain({2, 3});
         },
         "\"VICTIM.BIN\" ends after 2 of the 4 clusters"},
        {"a file without clusters", [&](Fat12& v) { file(v, 0, 1); }, "\"VICTIM.BIN\" leaves the data area"},
        {"two files in one cluster",
         [&](Fat12& v) {
             // Both files start at cluster 2, and the second one is reported. So clusters are
             // tracked across files, not only within one chain.
             v.put(v.root(), slot("FIRST   BIN", 0x20, 2, 10) + slot("SECOND  BIN", 0x20, 2, 10));
             v.chain({2});
         },
         "\"SECOND.BIN\" comes back to cluster 2"},
        {"a directory within itself", [&](Fat12& v) { subdirectory(v, slot("AGAIN      ", 0x10, 6, 0)); },
         "\"SUB/AGAIN\" comes back to cluster 6"},
        {"a directory that is the root", [&](Fat12& v) { subdirectory(v, slot("ROOT       ", 0x10, 0, 0)); },
         "\"SUB/ROOT\" leaves the data area at cluster 0"},
        {"a directory with a looping chain",
         [&](Fat12& v) {
             subdirectory(v, "");
             v.setNext(6, 6);
         },
         "\"SUB\" comes back to cluster 6"},
        {"file data beyond the end of the image",
         [&](Fat12& v) {
             file(v, 60, 100);
             v.chain({60});
             // Cuts the image 50 bytes into cluster 60, short of the 100 bytes the file claims.
             v.bytes.resize(v.cluster(60) + 50);
         },
         "\"VICTIM.BIN\" lies beyond the end of the data"},
        {"a FAT beyond the end of the image", [](Fat12& v) { v.bytes.resize(600); }, "its FAT lies beyond the end"},
        {"zero sectors per cluster", [](Fat12& v) { v.bytes[13] = 0; }, "0 sectors per cluster"},
        {"three sectors per cluster", [](Fat12& v) { v.bytes[13] = 3; }, "3 sectors per cluster"},
        {"a huge FAT", [](Fat12& v) { put16(v.bytes, 22, 0xFFFF); }, "fill all of its 64 sectors"},
        {"a FAT too small for the clusters",
         [](Fat12& v) {
             // Offset 19 holds the 16-bit sector count. At 0, the 32-bit count at offset 32
             // applies, and 4000 sectors give more clusters than the fixture's FAT can map.
             put16(v.bytes, 19, 0);
             put32(v.bytes, 32, 4000);
         },
         "cannot hold"},
        {"a FAT32 layout with a fixed root directory",
         [](Fat12& v) {
             // A 16-bit sectors-per-FAT of 0, with a 32-bit one at offset 36, is the FAT32 layout,
             // which has no fixed root directory.
             put16(v.bytes, 22, 0);
             put32(v.bytes, 36, 1);
         },
         "laid out for FAT32, but gives 32 root directory entries"},
        {"a FAT16 layout with FAT32's clusters",
         [](Fat12& v) {
             // 100000 sectors give a FAT32 cluster count while the boot sector keeps the FAT12/16
             // layout.
             put16(v.bytes, 19, 0);
             put32(v.bytes, 32, 100000);
         },
         "clusters make it FAT32, but its boot sector is laid out for FAT12 or FAT16"},
        {"odd bytes per sector", [](Fat12& v) { put16(v.bytes, 11, 700); }, "700 bytes per sector"},
        {"no boot sector", [](Fat12& v) { v.bytes[0] = 0; }, "jump instruction"},
        {"a cut boot sector", [](Fat12& v) { v.bytes.resize(300); }, "boot sector lies beyond the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fat12 v;
        c.spoil(v);
        try {
            VolumeTree tree = readFat(memorySource(v.bytes));
            // Reading every file's content as well lets a case pass whether the damage is found
            // while listing or while reading.
            for (const ImageEntry& e : tree.entries) contentOf(e);
            ADD_FAILURE() << "no error";
        } catch (const ArchiveError& e) {
            EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
        }
    }
}

TEST(Fat, TheProbeAcceptsBootSectorsOnly) {
    EXPECT_EQ(probeFat(memorySource(Fat12().bytes)), "FAT12");
    // A zeroed image lacks the jump instruction and every other boot-sector field.
    EXPECT_EQ(probeFat(memorySource(std::string(64 * 512, '\0'))), std::nullopt);
    // One byte short of a 512-byte sector.
    EXPECT_EQ(probeFat(memorySource(Fat12().bytes.substr(0, 511))), std::nullopt);
    Fat12 noMedia;
    // Offset 21 is the media descriptor; as expected here, the probe rejects 0x12.
    noMedia.bytes[21] = 0x12;
    EXPECT_EQ(probeFat(memorySource(noMedia.bytes)), std::nullopt);
    // The jump instruction as the reader takes it: EB xx 90 or E9 xx xx.
    for (auto [jump, accepted] : {std::pair{"\xEB\x3C\x90", true}, {"\xE9\x00\x10", true},
                                  {"\xEB\x3C\x00", false}, {"\x00\x00\x00", false}}) {
        Fat12 v;
        v.bytes.replace(0, 3, jump, 3);
        EXPECT_EQ(probeFat(memorySource(v.bytes)).has_value(), accepted) << jump;
        if (!accepted) {
            // A boot sector the probe rejects is also refused by readFat.
            EXPECT_THROW(readFat(memorySource(v.bytes)), ArchiveError);
        }
    }
}

TEST(Fat, NestingIsBounded) {
    Fat12 v(400);
    const uint32_t depth = 300;
    v.put(v.root(), slot("D          ", 0x10, 2, 0));
    // The directory in cluster c holds a D pointing to cluster c + 1, making a chain 300 deep. The
    // last D points to cluster 0, but the expected error is the 256-level limit.
    for (uint32_t c = 2; c < 2 + depth; ++c) {
        v.chain({c});
        v.put(v.cluster(c), slot(".          ", 0x10, c, 0) + slot("..         ", 0x10, c - 1, 0) +
                                slot("D          ", 0x10, c + 1 < 2 + depth ? c + 1 : 0, 0));
    }
    try {
        readFat(memorySource(v.bytes));
        ADD_FAILURE() << "no error";
    } catch (const ArchiveError& e) {
        // The message shortens the middle of the long path.
        EXPECT_NE(e.message.find("\"D/D/D/D/.../D/D/D\" is nested more than 256 levels deep"), std::string::npos)
            << e.message;
    }
}

}  // namespace
}  // namespace dromlin
