/*
 * Finds the volumes on a disk image and picks the one to read. findVolumes first probes the whole
 * image; a known file system not marked `beside_map` becomes the only volume. Otherwise it reads a
 * GPT, an Apple Partition Map or an MBR, turning each partition into a Volume over a sub-source,
 * which identify then probes. Every partition is checked against the disk's size, and GPT and MBR
 * partitions are also checked for overlaps. chooseVolume takes the volume whose file system comes
 * first in FILE_SYSTEMS, preferring non-boot ones, and otherwise throws an error naming everything
 * found.
 */
#include "archive/partitions.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/decompress.h"

namespace dromlin {

namespace {

// Partitioning tools write 128 GPT entries of 128 bytes; this is 64 times that.
constexpr uint64_t MAX_GPT_ARRAY_BYTES = 1 << 20;
// Apple's disks list about a dozen entries, their CDs a few more.
constexpr uint32_t MAX_APM_ENTRIES = 1024;

[[noreturn]] void fail(const std::string& map, const std::string& what) { throw ArchiveError{map + ": " + what}; }

// A null `file_system` with `content` set is a kind that is recognised but not read here; both
// empty means nothing was recognised.
struct Identity {
    const FileSystem* file_system = nullptr;
    std::string content;
};

uint8_t byteAt(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

bool isPowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

bool hasAt(const ByteSource& s, uint64_t offset, const std::string& magic) {
    // The fit is checked first, so a source too short gives false rather than a read error.
    return fitsWithin(s.size, offset, magic.size()) && readAt(s, offset, magic.size(), "volume") == magic;
}

// A file system that the readers know, else one that is known but left to the system's tools.
Identity identify(const ByteSource& s) {
    // FILE_SYSTEMS order decides which reader wins when more than one probe matches.
    for (const FileSystem& fs : FILE_SYSTEMS)
        if (std::optional<std::string> content = fs.probe(s)) return {&fs, *content};
    if (hasAt(s, 3, "NTFS    ")) return {nullptr, "NTFS"};
    if (hasAt(s, 3, "EXFAT   ")) return {nullptr, "exFAT"};
    if (hasAt(s, 32, "NXSB")) return {nullptr, "APFS"};
    if (hasAt(s, 1024, "BD")) return {nullptr, "HFS"};
    return {};
}

// `known` is what identify found in these bytes, where the caller has probed them already.
Volume makeVolume(const ByteSource& disk, uint64_t offset, uint64_t length, const std::string& place,
                  const std::string& type, bool boot, const std::optional<Identity>& known = std::nullopt) {
    Volume v;
    v.source = subSource(disk, offset, length, place);
    v.offset = offset;
    Identity id = known ? *known : identify(v.source);
    v.file_system = id.file_system;
    v.content = id.content;
    v.boot = boot;
    // An empty type drops its part, so the whole disk reads "whole disk (" + content + ")", or
    // "whole disk (unknown contents)" when nothing was recognised.
    v.description = place + " (" + (type.empty() ? "" : type + ", ") +
                    (id.content.empty() ? "unknown contents" : id.content) + ")";
    return v;
}

struct Extent {
    uint64_t start = 0, length = 0;
    std::string name;
};

void refuseOverlaps(std::vector<Extent> extents, const std::string& map) {
    // Works on a copy sorted by start. An extent overlaps its predecessor when it starts before
    // that one ends, and any overlap with a later extent also shows up between neighbours.
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
    for (size_t i = 1; i < extents.size(); ++i)
        if (extents[i].start - extents[i - 1].start < extents[i - 1].length)
            fail(map, extents[i - 1].name + " and " + extents[i].name + " overlap");
}

// A partition of `count` blocks of `block` bytes from block `first`, checked against the disk.
Extent extentOf(const ByteSource& disk, const std::string& map, const std::string& name, uint64_t first,
                uint64_t count, uint64_t block) {
    // Only whole blocks of the disk count, and the result is returned in bytes.
    uint64_t blocks = disk.size / block;
    if (!fitsWithin(blocks, first, count))
        fail(map, name + " (" + std::to_string(count) + " blocks of " + std::to_string(block) + " bytes from block " +
                      std::to_string(first) + ") lies beyond the end of the disk (" + std::to_string(disk.size) +
                      " bytes)");
    return Extent{first * block, count * block, name};
}

// ---- GPT ----

std::string guidText(const char* g) {
    char buf[40];
    // The first three fields are little-endian and the last eight bytes print in order, in
    // upper-case hex to match the strings in GPT_TYPES.
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le32(g), le16(g + 4),
                  le16(g + 6), static_cast<uint8_t>(g[8]), static_cast<uint8_t>(g[9]), static_cast<uint8_t>(g[10]),
                  static_cast<uint8_t>(g[11]), static_cast<uint8_t>(g[12]), static_cast<uint8_t>(g[13]),
                  static_cast<uint8_t>(g[14]), static_cast<uint8_t>(g[15]));
    return buf;
}

struct GptType {
    const char* guid;
    const char* name;
    bool boot;
};

// Entries with `boot` set are tried by chooseVolume only after every non-boot volume.
const GptType GPT_TYPES[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system partition", true},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data", false},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved", false},
    {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS+", false},
    {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS", false},
    {"426F6F74-0000-11AA-AA11-00306543ECAC", "Apple boot", true},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux file system", false},
};

std::vector<Volume> readGpt(const ByteSource& disk) {
    const std::string map = "GPT";
    std::string header = readAt(disk, SECTOR, SECTOR, "GPT header");
    if (header.compare(0, 8, "EFI PART") != 0) fail(map, "the protective MBR is not followed by a GPT header");
    uint32_t header_size = le32(header.data() + 12);
    if (header_size < 92 || header_size > SECTOR) fail(map, "header size " + std::to_string(header_size));
    uint32_t header_crc = le32(header.data() + 16);
    // The CRC covers `header_size` bytes with its own field zeroed.
    std::string zeroed = header.substr(0, header_size);
    zeroed.replace(16, 4, 4, '\0');
    if (crc32Update(0, zeroed.data(), zeroed.size()) != header_crc) fail(map, "the header's CRC-32 does not match");
    uint64_t entries_lba = le64(header.data() + 72);
    uint32_t count = le32(header.data() + 80), entry_size = le32(header.data() + 84);
    // The cap is checked before `array_bytes` is used, so the read size stays bounded.
    if (entry_size < 128 || entry_size % 8 || uint64_t{count} * entry_size > MAX_GPT_ARRAY_BYTES)
        fail(map, std::to_string(count) + " entries of " + std::to_string(entry_size) + " bytes");
    uint64_t array_bytes = uint64_t{count} * entry_size;
    if (entries_lba > disk.size / SECTOR) fail(map, "the entry array lies beyond the end of the disk");
    std::string array = readAt(disk, entries_lba * SECTOR, static_cast<size_t>(array_bytes), "GPT entry array");
    if (crc32Update(0, array.data(), array.size()) != le32(header.data() + 88))
        fail(map, "the entry array's CRC-32 does not match");

    std::vector<Volume> volumes;
    std::vector<Extent> extents;
    for (uint32_t i = 0; i < count; ++i) {
        const char* e = array.data() + uint64_t{i} * entry_size;
        // An all-zero type GUID marks an unused entry.
        if (std::all_of(e, e + 16, [](char c) { return c == 0; })) continue;
        std::string name = "GPT partition " + std::to_string(i + 1);
        // `last` is inclusive, hence the + 1 below.
        uint64_t first = le64(e + 32), last = le64(e + 40);
        if (last < first) fail(map, name + " ends at sector " + std::to_string(last) + " before it starts");
        extents.push_back(extentOf(disk, map, name, first, last - first + 1, SECTOR));
        std::string guid = guidText(e);
        const GptType* type = nullptr;
        for (const GptType& t : GPT_TYPES)
            if (guid == t.guid) type = &t;
        // An unknown type is shown as its GUID text.
        volumes.push_back(makeVolume(disk, extents.back().start, extents.back().length, name,
                                     type ? type->name : guid, type && type->boot));
    }
    refuseOverlaps(extents, map);
    return volumes;
}

// ---- MBR ----

bool isMbr(const std::string& block0) {
    // Needs the boot signature, a status of 0 or 0x80 in each of the four entries, and at least
    // one entry with a non-zero type.
    if (byteAt(block0, 510) != 0x55 || byteAt(block0, 511) != 0xAA) return false;
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        const char* e = block0.data() + 446 + 16 * i;
        uint8_t status = static_cast<uint8_t>(e[0]);
        if (status != 0 && status != 0x80) return false;
        any = any || e[4] != 0;
    }
    return any;
}

bool isProtectiveMbr(const std::string& block0) {
    for (int i = 0; i < 4; ++i)
        if (byteAt(block0, 446 + 16 * i + 4) == 0xEE) return true;
    return false;
}

std::vector<Volume> readMbr(const ByteSource& disk, const std::string& block0) {
    const std::string map = "MBR";
    std::vector<Volume> volumes;
    std::vector<Extent> extents;
    for (int i = 0; i < 4; ++i) {
        const char* e = block0.data() + 446 + 16 * i;
        uint8_t type = static_cast<uint8_t>(e[4]);
        if (type == 0) continue;
        std::string name = "MBR partition " + std::to_string(i + 1);
        // Entry fields: the first sector at +8 and the sector count at +12.
        extents.push_back(extentOf(disk, map, name, le32(e + 8), le32(e + 12), SECTOR));
        // Extended partitions are listed with a note; the partitions inside them are not followed.
        bool extended = type == 0x05 || type == 0x0F || type == 0x85;
        volumes.push_back(makeVolume(disk, extents.back().start, extents.back().length, name,
                                     "type " + hexByte(type) + (extended ? ", extended, not read" : ""),
                                     type == 0xEF));
    }
    refuseOverlaps(extents, map);
    return volumes;
}

// ---- Apple Partition Map ----

std::vector<Volume> readApm(const ByteSource& disk, const std::string& block0) {
    const std::string map = "Apple Partition Map";
    // Entries sit one per block of the driver descriptor's block size; 512 where that finds none.
    uint64_t block = be16(block0.data() + 2);
    if (block < 512 || block > 4096 || !isPowerOfTwo(block) || !hasAt(disk, block, "PM")) block = SECTOR;
    if (!hasAt(disk, block, "PM")) return {};
    // The first entry's count covers the whole map, whose entries fill blocks 1 to count.
    uint32_t count = be32(readAt(disk, block + 4, 4, "Apple Partition Map").data());
    if (count == 0 || count > MAX_APM_ENTRIES || !fitsWithin(disk.size / block, 1, count))
        fail(map, "it claims " + std::to_string(count) + " entries");
    std::vector<Volume> volumes;
    for (uint32_t i = 1; i <= count; ++i) {
        std::string e = readAt(disk, i * block, 92, "Apple Partition Map entry");
        std::string name = "APM partition " + std::to_string(i);
        if (e.compare(0, 2, "PM") != 0) fail(map, "entry " + std::to_string(i) + " has no PM signature");
        std::string type = e.substr(48, 32);
        // The type is a 32-byte NUL-padded field, cut at its first NUL.
        type.resize(std::min(type.find('\0'), type.size()));
        // The map's own entry, free space and (below) zero-length partitions are not volumes.
        if (type == "Apple_partition_map" || type == "Apple_Free") continue;
        Extent extent = extentOf(disk, map, name, be32(e.data() + 8), be32(e.data() + 12), block);
        if (extent.length == 0) continue;
        volumes.push_back(makeVolume(disk, extent.start, extent.length, name, type, type == "Apple_Boot"));
    }
    return volumes;
}

}  // namespace

std::vector<Volume> findVolumes(const ByteSource& disk) {
    Identity whole = identify(disk);
    auto wholeDisk = [&] { return makeVolume(disk, 0, disk.size, "whole disk", "", false, whole); };
    bool beside_map = whole.file_system && whole.file_system->beside_map;
    // Anything recognised on the whole disk, even a kind not read here, stands alone unless its
    // file system may sit beside a map.
    if (!beside_map && !whole.content.empty()) return {wholeDisk()};
    std::vector<Volume> volumes;
    // Needs block 0 and the block after it, where a GPT header would be.
    if (disk.size >= 2 * SECTOR) {
        std::string block0 = readAt(disk, 0, SECTOR, "partition map");
        // GPT is tried first, so a protective MBR is never read as a plain MBR.
        if (hasAt(disk, SECTOR, "EFI PART") || (isMbr(block0) && isProtectiveMbr(block0))) volumes = readGpt(disk);
        else if (block0.compare(0, 2, "ER") == 0) volumes = readApm(disk, block0);
        else if (isMbr(block0)) volumes = readMbr(disk, block0);
    }
    // A partition at offset 0 with the same file system already shows the whole disk's contents.
    bool whole_listed = std::any_of(volumes.begin(), volumes.end(), [&](const Volume& v) {
        return v.file_system == whole.file_system && v.offset == 0;
    });
    // With no partitions, the whole disk is still listed so chooseVolume has something to
    // describe.
    if (volumes.empty() || (beside_map && !whole_listed))
        volumes.insert(volumes.begin(), wholeDisk());
    return volumes;
}

const Volume& chooseVolume(const std::vector<Volume>& volumes) {
    // The boot flag is the outer loop, so any readable non-boot volume beats a boot one; within
    // that, FILE_SYSTEMS order beats position on the disk.
    for (bool boot : {false, true})
        for (const FileSystem& fs : FILE_SYSTEMS)
            for (const Volume& v : volumes)
                if (v.file_system == &fs && v.boot == boot) return v;
    std::string found;
    for (size_t i = 0; i < volumes.size(); ++i)
        found += (i == 0 ? "" : i + 1 == volumes.size() ? " and " : ", ") + volumes[i].description;
    // Nothing recognised at all is damage or an unknown kind; something recognised but not
    // readable here is an UnsupportedLayer.
    if (std::all_of(volumes.begin(), volumes.end(), [](const Volume& v) { return v.content.empty(); }))
        throw ArchiveError{"it is damaged or of an unknown kind: its " + found +
                           (volumes.size() == 1 ? " holds" : " hold") + " nothing known here"};
    throw UnsupportedLayer{found};
}

}  // namespace dromlin
