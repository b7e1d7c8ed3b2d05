/*
 * Tests findVolumes and chooseVolume on disks built in memory. Helpers write FAT boot sectors,
 * other file-system signatures, and MBR, GPT and APM maps byte by byte, and seal GPT CRCs with
 * zlib. findVolumes turns a ByteSource into Volume records, each holding an offset, a source, a
 * description and a file-system reader or none; seen flattens them for comparison. chooseVolume
 * picks one volume by reader and boot flag, or fails as unsupported or as an error. Malformed maps
 * are expected to fail inside findVolumes with a message naming the bad field or extent.
 */
#include "archive/partitions.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "failure_support.h"

namespace dromlin {
namespace {

using testing_support::failureOf;

// Every map here uses 512-byte sectors. MBR and GPT starts and sizes are counted in these.
constexpr uint64_t SECTOR = 512;

// Writes the low bytes of v, least significant first; setBe writes the most significant first.
// Both overwrite in place and need at+bytes to lie within s.
void setLe(std::string& s, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void setBe(std::string& s, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}
void setText(std::string& s, size_t at, const std::string& text) { s.replace(at, text.size(), text); }

// zlib's crc32 seeded with 0 gives the standard CRC-32 that GPT uses for its header and entry
// array.
uint32_t crcOf(const std::string& s, size_t at, size_t n) {
    return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data() + at), static_cast<uInt>(n)));
}

// A FAT boot sector whose geometry gives `total` sectors, `fat` sectors per FAT
// and `root` root entries (FAT32's counts in its own fields when root is 0).
std::string fatBoot(uint32_t total, uint32_t fat, uint32_t root) {
    std::string b(SECTOR, '\0');
    setText(b, 0, "\xEB\x3C\x90mkfs.fat");
    // BPB values: 512 bytes per sector, one sector per cluster, two FATs and media byte 0xF8. The
    // reserved-sector count is 1 for FAT12/16 and 32 for FAT32.
    setLe(b, 11, 512, 2);
    b[13] = 1;
    setLe(b, 14, root ? 1 : 32, 2);
    b[16] = 2;
    setLe(b, 17, root, 2);
    b[21] = static_cast<char>(0xF8);
    // FAT12/16 keep the total in the 16-bit field when it fits and in the 32-bit field otherwise,
    // with sectors per FAT at 22. FAT32 has no root entries and uses the 32-bit fields at 32 and
    // 36.
    if (root) {
        setLe(b, 19, total < 65536 ? total : 0, 2);
        setLe(b, 32, total < 65536 ? 0 : total, 4);
        setLe(b, 22, fat, 2);
    } else {
        setLe(b, 32, total, 4);
        setLe(b, 36, fat, 4);
        setLe(b, 44, 2, 4);  // the root directory's cluster
    }
    setText(b, 510, "\x55\xAA");
    return b;
}
// The cluster count separates the kinds. FAT12 has 4096-1-24-14 = 4057 data clusters (224 root
// entries take 14 sectors), FAT16 has 20000-1-160-32 = 19807, and FAT32 has 70000-32-1080 = 68888.
const std::string FAT12 = fatBoot(4096, 12, 224), FAT16 = fatBoot(20000, 80, 512), FAT32 = fatBoot(70000, 540, 0);
// What mkfs.fat -F 32 makes of 16 MiB: 32232 clusters, laid out for FAT32.
const std::string SMALL_FAT32 = fatBoot(32768, 252, 0);

// A volume of `sectors` whose signature is `kind`'s.
std::string volume(const std::string& kind, uint64_t sectors = 80) {
    // The volume starts all zero, so an empty or unmatched kind yields a disk with no signature.
    std::string v(sectors * SECTOR, '\0');
    if (kind == "FAT12") setText(v, 0, FAT12);
    if (kind == "FAT16") setText(v, 0, FAT16);
    if (kind == "FAT32") setText(v, 0, FAT32);
    if (kind == "small FAT32") setText(v, 0, SMALL_FAT32);
    // The HFS-family signatures sit at byte 1024, each followed by a version word: 4 for HFS+ and
    // 5 for HFSX.
    if (kind == "HFS+") setText(v, 1024, std::string("H+\0\4", 4));
    if (kind == "HFSX") setText(v, 1024, std::string("HX\0\5", 4));
    if (kind == "HFS") setText(v, 1024, "BD");
    // An HFS header whose embedded signature, 0x7C bytes in, is H+.
    if (kind == "HFS wrapper") setText(v, 1024, "BD" + std::string(0x7A, '\0') + "H+");
    if (kind == "APFS") setText(v, 32, "NXSB");
    if (kind == "NTFS") setText(v, 0, "\xEB\x52\x90NTFS    ");
    if (kind == "exFAT") setText(v, 0, "\xEB\x76\x90" "EXFAT   ");
    // The descriptor (type 1, CD001, version 1) lies at byte 32768, so a volume needs more than 64
    // sectors for this replace to stay in range. The default of 80 is enough.
    if (kind == "ISO 9660") setText(v, 32768, "\x01" "CD001\x01");
    return v;
}

// Places bytes at a sector. Empty contents leave zeros, which gives a partition of unknown
// contents.
std::string withAt(std::string disk, uint64_t sector, const std::string& bytes) {
    if (!bytes.empty()) disk.replace(sector * SECTOR, bytes.size(), bytes);
    return disk;
}

struct Part {
    // For APM, start and sectors are counted in map blocks rather than 512-byte sectors.
    uint64_t start, sectors;
    std::string type;  // MBR: one byte as hex; GPT: a GUID; APM: the type name
    std::string contents;
};

std::string mbrDisk(uint64_t sectors, const std::vector<Part>& parts) {
    std::string disk(sectors * SECTOR, '\0');
    for (size_t i = 0; i < parts.size(); ++i) {
        // Each entry sits at 446 + 16*i, with the type at +4, the first LBA at +8 and the sector
        // count at +12. The status byte stays 0, so no partition is marked active.
        size_t e = 446 + 16 * i;
        disk[e + 4] = static_cast<char>(std::stoi(parts[i].type, nullptr, 16));
        setLe(disk, e + 8, parts[i].start, 4);
        setLe(disk, e + 12, parts[i].sectors, 4);
        disk = withAt(disk, parts[i].start, parts[i].contents);
    }
    setText(disk, 510, "\x55\xAA");
    return disk;
}

// Produces the on-disk byte order of a GUID: the first three groups are byte-reversed and the last
// two kept as written. For C12A7328-F81F-..., the bytes begin 28 73 2A C1 1F F8.
std::string guidBytes(const std::string& text) {
    auto byte = [&](size_t at) { return static_cast<char>(std::stoi(text.substr(at, 2), nullptr, 16)); };
    std::string g;
    for (size_t at : {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34}) g += byte(at);
    return g;
}

const std::string ESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", BASIC = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
                  APFS = "7C3457EF-0000-11AA-AA11-00306543ECAC", HFS_PLUS = "48465300-0000-11AA-AA11-00306543ECAC";

// The GPT fields the hostile cases change, by offset in the disk.
constexpr size_t GPT_HEADER = 512, GPT_ARRAY = 1024;

// The header CRC covers the header's 92 bytes with the CRC field set to zero, so the field is
// cleared before the sum is taken.
void sealGptHeader(std::string& disk) {
    setLe(disk, GPT_HEADER + 16, 0, 4);
    setLe(disk, GPT_HEADER + 16, crcOf(disk, GPT_HEADER, 92), 4);
}

// The entry array's CRC-32 (of its 128 entries), then the header's.
void sealGpt(std::string& disk) {
    // The array's CRC is stored inside the header, so it must be written before the header is
    // sealed.
    setLe(disk, GPT_HEADER + 88, crcOf(disk, GPT_ARRAY, 128 * 128), 4);
    sealGptHeader(disk);
}

std::string gptDisk(uint64_t sectors, const std::vector<Part>& parts) {
    // A protective entry of type EE covers sector 1 to the last sector.
    std::string disk = mbrDisk(sectors, {{1, sectors - 1, "EE", ""}});
    setText(disk, GPT_HEADER, "EFI PART");
    // The header holds revision 1.0, a 92-byte size, its own LBA 1, the backup at the last sector,
    // usable sectors 34 to sectors-34, and 128 entries of 128 bytes from LBA 2. That array fills
    // LBAs 2 to 33, which is why 34 is the first usable sector.
    setLe(disk, GPT_HEADER + 8, 0x10000, 4);
    setLe(disk, GPT_HEADER + 12, 92, 4);
    setLe(disk, GPT_HEADER + 24, 1, 8);
    setLe(disk, GPT_HEADER + 32, sectors - 1, 8);
    setLe(disk, GPT_HEADER + 40, 34, 8);
    setLe(disk, GPT_HEADER + 48, sectors - 34, 8);
    setLe(disk, GPT_HEADER + 72, 2, 8);
    setLe(disk, GPT_HEADER + 80, 128, 4);
    setLe(disk, GPT_HEADER + 84, 128, 4);
    for (size_t i = 0; i < parts.size(); ++i) {
        size_t e = GPT_ARRAY + 128 * i;
        setText(disk, e, guidBytes(parts[i].type));
        // The unique GUID is filled with byte i+1, so it is distinct per entry and never zero. The
        // last LBA at +40 is inclusive.
        setText(disk, e + 16, std::string(16, static_cast<char>(i + 1)));
        setLe(disk, e + 32, parts[i].start, 8);
        setLe(disk, e + 40, parts[i].start + parts[i].sectors - 1, 8);
        disk = withAt(disk, parts[i].start, parts[i].contents);
    }
    sealGpt(disk);
    return disk;
}

// A driver descriptor and the map's own entry, then `parts`, in blocks of `block` bytes.
std::string apmDisk(std::string disk, uint64_t block, const std::vector<Part>& parts) {
    // The driver descriptor holds ER, the block size and the disk's length in blocks, all
    // big-endian.
    setText(disk, 0, "ER");
    setBe(disk, 2, block, 2);
    setBe(disk, 4, disk.size() / block, 4);
    // The map lists itself first, as 63 blocks from block 1, so the given parts become APM
    // partitions 2 and onward.
    std::vector<Part> entries = {{1, 63, "Apple_partition_map", ""}};
    entries.insert(entries.end(), parts.begin(), parts.end());
    for (size_t i = 0; i < entries.size(); ++i) {
        // Entry i sits at block i+1. Its entry count is at +4, start and length in blocks at +8
        // and +12, and the type name at +48.
        size_t e = (i + 1) * block;
        setText(disk, e, "PM");
        setBe(disk, e + 4, entries.size(), 4);
        setBe(disk, e + 8, entries[i].start, 4);
        setBe(disk, e + 12, entries[i].sectors, 4);
        setText(disk, e + 48, entries[i].type);
        // Contents go at start*block bytes. With 2048-byte blocks, a start of 20 is byte 40960.
        disk.replace(entries[i].start * block, entries[i].contents.size(), entries[i].contents);
    }
    return disk;
}

// A Volume reduced to what the tests compare. size is taken from the volume's source.
struct Seen {
    std::string file_system;  // the reader's id, "other" for none
    uint64_t offset, size;
    std::string description;
    bool operator==(const Seen&) const = default;
};

// Lets gtest print a Seen when an EXPECT_EQ fails.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.file_system << " " << s.offset << "+" << s.size << " " << s.description;
}

std::vector<Seen> seen(const std::vector<Volume>& volumes) {
    std::vector<Seen> out;
    for (const Volume& v : volumes)
        out.push_back({v.file_system ? v.file_system->id : "other", v.offset, v.source.size, v.description});
    return out;
}

TEST(Partitions, AWholeDiskVolumeIsKnownByItsSignature) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"FAT12", "fat", "whole disk (FAT12)"},       {"FAT16", "fat", "whole disk (FAT16)"},
        {"FAT32", "fat", "whole disk (FAT32)"},       {"small FAT32", "fat", "whole disk (FAT32)"},
        {"HFS wrapper", "hfsplus", "whole disk (HFS+ in an HFS wrapper)"},       {"HFS+", "hfsplus", "whole disk (HFS+)"},
        {"HFSX", "hfsplus", "whole disk (HFSX)"},     {"HFS", "other", "whole disk (HFS)"},
        {"APFS", "other", "whole disk (APFS)"},       {"NTFS", "other", "whole disk (NTFS)"},
        {"exFAT", "other", "whole disk (exFAT)"},     {"ISO 9660", "iso9660", "whole disk (ISO 9660)"},
        {"", "other", "whole disk (unknown contents)"},
    };
    for (const auto& [kind, expected_kind, description] : cases) {
        SCOPED_TRACE(kind);
        ByteSource disk = memorySource(volume(kind, 128));
        // Each signature, on a 128-sector disk, is expected as a single volume covering the whole
        // disk.
        EXPECT_EQ(seen(findVolumes(disk)), (std::vector<Seen>{{expected_kind, 0, disk.size, description}}));
    }
    // A boot sector whose BPB no formatter writes is no FAT.
    for (auto [field, value] : {std::pair{11, 3}, {13, 3}, {16, 0}, {21, 3}}) {
        // Setting byte 11 to 3 makes a sector size of 0x203 (515). Byte 13 gives 3 sectors per
        // cluster, byte 16 no FATs, and byte 21 a media byte of 3. Each change alone is expected
        // to remove the FAT reader.
        std::string bad = volume("FAT16");
        bad[field] = static_cast<char>(value);
        EXPECT_EQ(findVolumes(memorySource(bad))[0].file_system, nullptr) << field;
    }
    // A five-byte source, too short for any signature, still yields one volume.
    EXPECT_EQ(findVolumes(memorySource("short")).size(), 1u);
}

TEST(Partitions, MbrPrimaryPartitions) {
    // Partition 1 starts at sector 2, so its offset is 1024. Partition 3 has type 0F and is
    // expected as extended and not read.
    std::string disk = mbrDisk(400, {{2, 80, "0C", volume("FAT32")},
                                     {100, 60, "AF", volume("HFS+", 60)},
                                     {200, 10, "0F", ""},
                                     {300, 80, "EF", volume("FAT12")}});
    std::vector<Volume> volumes = findVolumes(memorySource(disk));
    EXPECT_EQ(seen(volumes), (std::vector<Seen>{
                                 {"fat", 1024, 80 * SECTOR, "MBR partition 1 (type 0x0C, FAT32)"},
                                 {"hfsplus", 100 * SECTOR, 60 * SECTOR, "MBR partition 2 (type 0xAF, HFS+)"},
                                 {"other", 200 * SECTOR, 10 * SECTOR,
                                  "MBR partition 3 (type 0x0F, extended, not read, unknown contents)"},
                                 {"fat", 300 * SECTOR, 80 * SECTOR, "MBR partition 4 (type 0xEF, FAT12)"}}));
    // This boot flag can only come from type EF, because mbrDisk leaves every status byte at 0.
    EXPECT_TRUE(volumes[3].boot);
    std::string read(SECTOR, '\0');
    // The volume's source reads relative to the partition, so offset 0 returns the FAT32 boot
    // sector.
    volumes[0].source.read(0, read.data(), SECTOR);
    EXPECT_EQ(read, FAT32);
    // A FAT volume that is not a boot partition is chosen over HFS+ and over the FAT12 of type EF.
    EXPECT_EQ(chooseVolume(volumes).description, "MBR partition 1 (type 0x0C, FAT32)");
}

TEST(Partitions, GptPartitionsAndTheEfiPartitionChosenLast) {
    std::string disk = gptDisk(600, {{40, 80, ESP, volume("FAT12")},
                                     {200, 100, APFS, volume("APFS", 100)},
                                     {400, 80, BASIC, volume("FAT16")}});
    std::vector<Volume> volumes = findVolumes(memorySource(disk));
    EXPECT_EQ(seen(volumes),
              (std::vector<Seen>{
                  {"fat", 40 * SECTOR, 80 * SECTOR, "GPT partition 1 (EFI system partition, FAT12)"},
                  {"other", 200 * SECTOR, 100 * SECTOR, "GPT partition 2 (Apple APFS, APFS)"},
                  {"fat", 400 * SECTOR, 80 * SECTOR, "GPT partition 3 (Microsoft basic data, FAT16)"}}));
    // The EFI system partition is chosen only once no other FAT volume remains.
    EXPECT_EQ(chooseVolume(volumes).description, "GPT partition 3 (Microsoft basic data, FAT16)");
    volumes.pop_back();
    EXPECT_EQ(chooseVolume(volumes).description, "GPT partition 1 (EFI system partition, FAT12)");

    // An unknown type GUID is shown as its text.
    std::string unknown = gptDisk(600, {{100, 100, "01234567-89AB-CDEF-0123-456789ABCDEF", volume("HFSX", 100)}});
    EXPECT_EQ(findVolumes(memorySource(unknown))[0].description,
              "GPT partition 1 (01234567-89AB-CDEF-0123-456789ABCDEF, HFSX)");
    std::string apfs = gptDisk(600, {{200, 100, APFS, volume("APFS", 100)}});
    // When the only volume has no reader, the failure is "unsupported" and names that volume.
    EXPECT_EQ(failureOf([&] { chooseVolume(findVolumes(memorySource(apfs))); }),
              "unsupported: GPT partition 1 (Apple APFS, APFS)");
}

TEST(Partitions, ApplePartitionMapInBlocksOfItsDriverDescriptor) {
    for (uint64_t block : {512u, 2048u}) {
        SCOPED_TRACE(block);
        // scale converts sectors to blocks. With 2048-byte blocks, 80 sectors is 20 blocks, and
        // the expected offsets remain 80*512.
        uint64_t scale = block / SECTOR;
        std::string disk = apmDisk(std::string(400 * SECTOR, '\0'), block,
                                   {{80 / scale, 60 / scale, "Apple_HFS", volume("HFS+", 60)},
                                    {160 / scale, 80 / scale, "DOS_FAT_32", volume("FAT16")},
                                    {240 / scale, 160 / scale, "Apple_Free", ""}});
        std::vector<Volume> volumes = findVolumes(memorySource(disk));
        EXPECT_EQ(seen(volumes),
                  (std::vector<Seen>{{"hfsplus", 80 * SECTOR, 60 * SECTOR, "APM partition 2 (Apple_HFS, HFS+)"},
                                     {"fat", 160 * SECTOR, 80 * SECTOR, "APM partition 3 (DOS_FAT_32, FAT16)"}}));
        EXPECT_EQ(chooseVolume(volumes).description, "APM partition 3 (DOS_FAT_32, FAT16)");
    }
    // Entries every 512 bytes, whatever block size the descriptor claims.
    std::string disk = apmDisk(std::string(400 * SECTOR, '\0'), SECTOR, {{80, 60, "Apple_HFS", volume("HFS+", 60)}});
    // Only the descriptor's block size becomes 4096. The entries stay 512 bytes apart, and the
    // expected offsets still count starts in 512-byte units.
    setBe(disk, 2, 4096, 2);
    EXPECT_EQ(seen(findVolumes(memorySource(disk))),
              (std::vector<Seen>{{"hfsplus", 80 * SECTOR, 60 * SECTOR, "APM partition 2 (Apple_HFS, HFS+)"}}));
}

TEST(Partitions, AHybridListsItsIso9660VolumeBesideTheMap) {
    // As xorriso -hfsplus lays it out: the map in the ISO's system area, HFS+ inside the ISO's extent.
    std::string disk = apmDisk(volume("ISO 9660", 400), SECTOR,
                               {{64, 64, "ISO9660_data", ""}, {128, 100, "Apple_HFS", volume("HFS+", 100)}});
    // The ISO volume covering the whole disk is listed first, and the map's partitions inside it
    // are listed too.
    std::vector<Volume> volumes = findVolumes(memorySource(disk));
    EXPECT_EQ(seen(volumes),
              (std::vector<Seen>{{"iso9660", 0, disk.size(), "whole disk (ISO 9660)"},
                                 {"other", 64 * SECTOR, 64 * SECTOR, "APM partition 2 (ISO9660_data, unknown contents)"},
                                 {"hfsplus", 128 * SECTOR, 100 * SECTOR, "APM partition 3 (Apple_HFS, HFS+)"}}));
    // ISO 9660 is chosen over HFS+.
    EXPECT_EQ(chooseVolume(volumes).description, "whole disk (ISO 9660)");
    // An MBR partition that is the ISO volume itself is not listed twice.
    std::string isohybrid = mbrDisk(400, {{0, 400, "17", ""}});
    // The descriptor lands at sector 64 (byte 32768), inside partition 1, which starts at sector 0
    // and spans all 400 sectors. The partition and the whole disk are the same extent, so only the
    // MBR description is expected.
    isohybrid = withAt(isohybrid, 64, volume("ISO 9660", 400).substr(32768));
    EXPECT_EQ(seen(findVolumes(memorySource(isohybrid))),
              (std::vector<Seen>{{"iso9660", 0, 400 * SECTOR, "MBR partition 1 (type 0x17, ISO 9660)"}}));
}

TEST(Partitions, ChoiceIsFatThenIso9660ThenHfsPlusThenBootPartitions) {
    // Builds a Volume with no source. content is the reader's id, or the description when there is
    // no reader.
    auto make = [](const FileSystem* fs, const std::string& description, bool boot = false) {
        Volume v;
        v.file_system = fs;
        v.content = fs ? fs->id : description;
        v.description = description;
        v.boot = boot;
        return v;
    };
    const FileSystem *fat_fs = &FILE_SYSTEMS[0], *iso_fs = &FILE_SYSTEMS[1], *hfs_fs = &FILE_SYSTEMS[2];
    Volume other = make(nullptr, "APFS"), hfs = make(hfs_fs, "HFS+"), iso = make(iso_fs, "ISO"),
           fat = make(fat_fs, "FAT"), boot = make(fat_fs, "boot FAT", true);
    // The order is a non-boot FAT, then ISO 9660, then HFS+, and a boot FAT only when nothing else
    // has a reader. Between equal candidates, the first listed wins.
    const std::vector<std::pair<std::vector<Volume>, std::string>> cases = {
        {{other, hfs, iso, fat}, "FAT"}, {{boot, hfs, iso}, "ISO"}, {{boot, other, hfs}, "HFS+"},
        {{other, boot}, "boot FAT"},     {{iso, make(iso_fs, "second ISO")}, "ISO"},
    };
    for (const auto& [volumes, chosen] : cases) EXPECT_EQ(chooseVolume(volumes).description, chosen);
    // When no volume has a reader, the message joins their names with commas and a final "and".
    EXPECT_EQ(failureOf([&] { chooseVolume({other, make(nullptr, "NTFS"), make(nullptr, "exFAT")}); }),
              "unsupported: APFS, NTFS and exFAT");
}

TEST(Partitions, ADiskWithNothingKnownOnItIsAnErrorNotAFallback) {
    // (case, disk, the end of the message); an APFS partition beside unknown ones still goes to the system's tools.
    const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
        {"bytes of no known kind", std::string(64 * SECTOR, 'x'), "its whole disk (unknown contents) holds"},
        {"a UDIF image's data fork read as a disk", "\x78\x9C" + std::string(64 * SECTOR, '\x01'),
         "its whole disk (unknown contents) holds"},
        {"a map of unknown partitions", mbrDisk(400, {{2, 80, "83", ""}, {100, 80, "07", ""}}),
         "its MBR partition 1 (type 0x83, unknown contents) and MBR partition 2 (type 0x07, unknown contents) hold"},
    };
    for (const auto& [name, disk, message] : cases) {
        SCOPED_TRACE(name);
        // Unknown contents throughout is an error rather than unsupported, and the message names
        // every volume searched.
        EXPECT_EQ(failureOf([&] { chooseVolume(findVolumes(memorySource(disk))); }),
                  "error: it is damaged or of an unknown kind: " + message + " nothing known here");
    }
    // Adding an APFS partition beside an unknown one turns the failure into UnsupportedLayer.
    EXPECT_THROW(chooseVolume(findVolumes(memorySource(mbrDisk(400, {{2, 80, "83", ""}, {100, 100, "AF",
                                                                       volume("APFS", 100)}})))),
                 UnsupportedLayer);
}

TEST(Partitions, DamagedMapsEndWithArchiveError) {
    // A valid GPT, with partition 1 at sectors 40..119 and partition 2 at 200..299, that each GPT
    // case damages.
    const std::string gpt = gptDisk(600, {{40, 80, BASIC, volume("FAT16")}, {200, 100, APFS, ""}});
    // The GPT changed, then sealed again by `seal` (nothing, the header alone, or the entries and the header).
    auto gptWith = [&](std::function<void(std::string&)> change, std::function<void(std::string&)> seal) {
        std::string disk = gpt;
        change(disk);
        if (seal) seal(disk);
        return disk;
    };
    // The APM cases change the map's own entry at byte 512 (+4 is the entry count) or partition
    // 2's entry at 1024 (+8 is its start). A count of 5 finds entry 3 blank, 500 exceeds the
    // 400-sector disk, and a start of 0xFFFFFFF0 lies far beyond the end.
    const std::string apm = apmDisk(std::string(400 * SECTOR, '\0'), SECTOR, {{80, 60, "Apple_HFS", volume("HFS+", 60)}});
    auto apmWith = [&](size_t at, uint32_t value) {
        std::string disk = apm;
        setBe(disk, at, value, 4);
        return disk;
    };
    // In the MBR cases, 2+99 = 101 sectors overruns a 100-sector (51200-byte) disk, 0xFFFFFFFF
    // twice overflows a 32-bit end yet gets the same message, and sectors 2..41 overlap 30..49.
    // The header CRC case is not resealed, while the array case reseals only the header so that
    // the header check passes. An array at LBA 599 has no room for its 32 sectors, and one at 2^60
    // has a byte offset that overflows, so it gets its own message.
    const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
        {"MBR partition beyond the disk", mbrDisk(100, {{2, 99, "0C", ""}}),
         "MBR: MBR partition 1 (99 blocks of 512 bytes from block 2) lies beyond the end of the disk (51200 bytes)"},
        {"MBR partition whose end overflows", mbrDisk(100, {{0xFFFFFFFF, 0xFFFFFFFF, "0C", ""}}),
         "lies beyond the end of the disk"},
        {"MBR partitions that overlap", mbrDisk(100, {{2, 40, "0C", ""}, {30, 20, "07", ""}}),
         "MBR: MBR partition 1 and MBR partition 2 overlap"},
        {"protective MBR without a GPT", mbrDisk(100, {{1, 99, "EE", ""}}),
         "GPT: the protective MBR is not followed by a GPT header"},
        {"GPT header CRC-32 wrong", gptWith([](std::string& d) { d[GPT_HEADER + 16] ^= 1; }, nullptr),
         "GPT: the header's CRC-32 does not match"},
        {"GPT entry array CRC-32 wrong", gptWith([](std::string& d) { d[GPT_ARRAY + 40] ^= 1; }, sealGptHeader),
         "GPT: the entry array's CRC-32 does not match"},
        {"GPT header size huge", gptWith([](std::string& d) { setLe(d, GPT_HEADER + 12, 100000, 4); }, sealGptHeader),
         "GPT: header size 100000"},
        {"GPT entry count huge", gptWith([](std::string& d) { setLe(d, GPT_HEADER + 80, 0xFFFFFFFF, 4); }, sealGptHeader),
         "GPT: 4294967295 entries of 128 bytes"},
        {"GPT entries too small", gptWith([](std::string& d) { setLe(d, GPT_HEADER + 84, 8, 4); }, sealGptHeader),
         "GPT: 128 entries of 8 bytes"},
        {"GPT entry array beyond the disk", gptWith([](std::string& d) { setLe(d, GPT_HEADER + 72, 599, 8); }, sealGptHeader),
         "GPT entry array lies beyond the end of the data"},
        {"GPT entry array far beyond the disk",
         gptWith([](std::string& d) { setLe(d, GPT_HEADER + 72, uint64_t{1} << 60, 8); }, sealGptHeader),
         "GPT: the entry array lies beyond the end of the disk"},
        {"GPT partition that ends before it starts",
         gptWith([](std::string& d) { setLe(d, GPT_ARRAY + 40, 39, 8); }, sealGpt),
         "GPT: GPT partition 1 ends at sector 39 before it starts"},
        {"GPT partition beyond the disk", gptWith([](std::string& d) { setLe(d, GPT_ARRAY + 128 + 40, 600, 8); }, sealGpt),
         "GPT: GPT partition 2 (401 blocks of 512 bytes from block 200) lies beyond the end of the disk"},
        {"GPT partition whose end overflows",
         gptWith([](std::string& d) { setLe(d, GPT_ARRAY + 128 + 40, UINT64_MAX, 8); }, sealGpt),
         "lies beyond the end of the disk"},
        {"GPT partitions that overlap", gptWith([](std::string& d) { setLe(d, GPT_ARRAY + 128 + 32, 119, 8); }, sealGpt),
         "GPT: GPT partition 1 and GPT partition 2 overlap"},
        {"APM map count huge", apmWith(SECTOR + 4, 0xFFFFFFFF), "Apple Partition Map: it claims 4294967295 entries"},
        {"APM map count beyond the disk", apmWith(SECTOR + 4, 500), "Apple Partition Map: it claims 500 entries"},
        {"APM entry without signature", apmWith(SECTOR + 4, 5), "Apple Partition Map: entry 3 has no PM signature"},
        {"APM partition beyond the disk", apmWith(2 * SECTOR + 8, 0xFFFFFFF0),
         "Apple Partition Map: APM partition 2 (60 blocks of 512 bytes from block 4294967280) lies beyond"},
    };
    // In the GPT partition cases, an end of 39 precedes the start of 40. An end of 600 gives 401
    // blocks from 200 on a 600-sector disk, and an end of UINT64_MAX overflows the length. A start
    // of 119 meets partition 1's last sector. Messages are matched as substrings.
    for (const auto& [name, disk, message] : cases) {
        SCOPED_TRACE(name);
        std::string failure = failureOf([&] { findVolumes(memorySource(disk)); });
        EXPECT_NE(failure.find(message), std::string::npos) << failure;
    }
    // Unchanged, the GPT gives two volumes and the APM gives one, because the map's own entry is
    // not listed.
    EXPECT_EQ(findVolumes(memorySource(gpt)).size(), 2u);
    EXPECT_EQ(findVolumes(memorySource(apm)).size(), 1u);
}

}  // namespace
}  // namespace dromlin
