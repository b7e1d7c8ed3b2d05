/*
 * Reads a FAT12, FAT16 or FAT32 volume into a VolumeTree. readGeometry checks the boot sector and
 * derives the layout; readFat loads the whole FAT in use, then walks the directories depth-first
 * from the root with a stack of pending directories. Each directory's bytes are parsed into slots,
 * long names gathered from the entries before each 8.3 entry, and each file's content reads its
 * cluster chain on demand through extentSource. A map of claimed clusters shared across the whole
 * walk makes any cluster held twice an error, which also stops looping chains.
 */
#include "archive/fat.h"

#include <optional>
#include <string>
#include <vector>

#include "archive/extents.h"
#include "archive/tree_bounds.h"
#include "platform/datetime.h"
#include "platform/text.h"

namespace dromlin {

namespace {

// Entries are 32 bytes; a first byte of 0xE5 marks a deleted entry, and the four low attribute
// bits all set mark a part of a long name.
constexpr size_t kEntryBytes = 32;
// Also caps how much of a directory is read: 65536 entries of 32 bytes, 2 MiB.
constexpr uint64_t kMaxDirectoryEntries = 65536;  // what FAT allows one directory
constexpr unsigned char kDeleted = 0xE5;
constexpr uint8_t kReadOnly = 0x01, kHidden = 0x02, kSystem = 0x04, kLabel = 0x08, kDirectory = 0x10;
constexpr uint8_t kLongName = kReadOnly | kHidden | kSystem | kLabel;

struct Geometry {
    int bits = 0;  // 12, 16 or 32: the size of a FAT entry
    uint32_t clusterBytes = 0;
    uint32_t clusterCount = 0;  // data clusters, numbered from 2
    uint64_t tableBytes = 0;    // of the FAT's entries for them
    uint64_t fatOffset = 0;     // the FAT in use
    uint64_t rootOffset = 0;    // FAT12 and FAT16: the root directory's fixed place
    uint32_t rootEntries = 0;
    uint32_t rootCluster = 0;  // FAT32: the root directory's first cluster
    uint64_t dataOffset = 0;   // cluster 2
    std::string label;         // as the boot sector gives it
};

// Returns the error rather than throwing it, so callers write `throw damaged(...)`.
ArchiveError damaged(const std::string& why) { return ArchiveError{"FAT volume: " + why}; }

std::string number(uint64_t n) { return std::to_string(n); }

unsigned byteAt(const char* p, size_t i) { return static_cast<unsigned char>(p[i]); }

// Part of an 8.3 name as UTF-8: its bytes in code page 850 (as mtools and the BSD and macOS
// drivers write them), in lower case where the entry says so.
std::string oemName(const std::string& bytes, bool lower) {
    static const uint16_t kHigh[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
        0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
        0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
        0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
        0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514,
        0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
        0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C,
        0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
        0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6,
        0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
    };
    // Builds UTF-16LE behind a byte-order mark; bytes 0x80 and above go through the table, and
    // lowering adds 0x20, so 'A' (0x41) becomes 0x61.
    std::string utf16 = "\xFF\xFE";
    for (char c : bytes) {
        unsigned b = static_cast<unsigned char>(c);
        uint16_t u = b < 0x80 ? static_cast<uint16_t>(b) : kHigh[b - 0x80];
        bool upper = (u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7);
        if (lower && upper) u += 0x20;
        utf16 += static_cast<char>(u & 0xFF);
        utf16 += static_cast<char>(u >> 8);
    }
    std::string out, error;
    utf16ToUtf8(utf16, out, error);  // never fails: no surrogates in the table
    return out;
}

std::string trimmedRight(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// The 11-byte label field with trailing spaces dropped; "NO NAME" counts as no label.
std::string labelText(const char* p) {
    std::string label = trimmedRight(std::string(p, 11));
    return label == "NO NAME" ? "" : oemName(label, false);
}

Geometry readGeometry(const std::string& boot) {
    const char* b = boot.data();
    // Accepts a first byte 0xEB with 0x90 two bytes on, or a first byte 0xE9.
    if (!((byteAt(b, 0) == 0xEB && byteAt(b, 2) == 0x90) || byteAt(b, 0) == 0xE9))
        throw damaged("its first sector does not start with a boot sector's jump instruction");
    uint32_t sectorBytes = le16(b + 11);
    uint32_t clusterSectors = byteAt(b, 13);
    uint64_t reserved = le16(b + 14);
    uint64_t fats = byteAt(b, 16);
    uint32_t rootEntries = le16(b + 17);
    unsigned media = byteAt(b, 21);
    uint64_t fatSectors16 = le16(b + 22);
    // The 16-bit sector count at 19 is used unless zero, then the 32-bit one at 32; the FAT's size
    // at 22 falls back to 36 the same way.
    uint64_t total = le16(b + 19) ? le16(b + 19) : le32(b + 32);
    uint64_t fatSectors = fatSectors16 ? fatSectors16 : le32(b + 36);
    if (sectorBytes != 512 && sectorBytes != 1024 && sectorBytes != 2048 && sectorBytes != 4096)
        throw damaged("its boot sector gives " + number(sectorBytes) + " bytes per sector");
    // n & (n - 1) clears the lowest set bit, so it is zero only for a power of two.
    if (clusterSectors == 0 || (clusterSectors & (clusterSectors - 1)) != 0)
        throw damaged("its boot sector gives " + number(clusterSectors) + " sectors per cluster");
    if (reserved == 0) throw damaged("its boot sector gives no reserved sectors");
    if (fats == 0) throw damaged("its boot sector gives no FAT");
    if (media != 0xF0 && media < 0xF8) throw damaged("its boot sector gives media type " + number(media));
    if (total == 0 || fatSectors == 0) throw damaged("its boot sector gives no sectors, or none for the FAT");

    Geometry g;
    // The root directory rounded up to whole sectors: 224 entries of 32 bytes is 7168 bytes, 14
    // sectors of 512.
    uint64_t rootSectors = (uint64_t{rootEntries} * kEntryBytes + sectorBytes - 1) / sectorBytes;
    uint64_t metaSectors = reserved + fats * fatSectors + rootSectors;
    if (metaSectors >= total)
        throw damaged("its FATs and root directory (" + number(metaSectors) + " sectors) fill all of its " +
                      number(total) + " sectors");
    // Leftover sectors that make no whole cluster are dropped. For 2880 sectors, 1 reserved, 2
    // FATs of 9 and 14 root sectors: 33 metadata sectors, 2847 one-sector clusters, so FAT12.
    uint64_t clusters = (total - metaSectors) / clusterSectors;
    // mkfs.fat -F 32 lays out small volumes with fewer clusters than the format asks of FAT32.
    g.bits = fatSectors16 == 0 ? 32 : clusters < 4085 ? 12 : 16;
    // With clusters numbered from 2, the highest allowed is 0x0FFFFFF6, below the FAT32
    // end-of-chain value endOfChain gives.
    if (clusters == 0 || clusters > 0x0FFFFFF5) throw damaged("it has " + number(clusters) + " clusters");
    if (g.bits == 32 && rootEntries != 0)
        throw damaged("its boot sector is laid out for FAT32, but gives " + number(rootEntries) +
                      " root directory entries");
    // A 16-bit layout whose cluster count is too large for FAT16 is refused rather than read with
    // 16-bit entries.
    if (g.bits != 32 && clusters >= 65525)
        throw damaged("its " + number(clusters) + " clusters make it FAT32, but its boot sector is laid out for " +
                      "FAT12 or FAT16");
    uint64_t entries = clusters + 2;
    // FAT12 entries take a byte and a half, rounded up: 2849 entries need (8547 + 1) / 2 = 4274
    // bytes, which fit 9 sectors of 512.
    g.tableBytes = g.bits == 12 ? (entries * 3 + 1) / 2 : entries * static_cast<uint64_t>(g.bits / 8);
    if (g.tableBytes > fatSectors * sectorBytes)
        throw damaged("its FAT of " + number(fatSectors * sectorBytes) + " bytes cannot hold " + number(clusters) +
                      " clusters");

    uint64_t activeFat = 0;
    // When bit 0x80 of the flags at 40 is set, their low four bits name the one FAT in use;
    // otherwise FAT 0 is read.
    if (g.bits == 32 && (le16(b + 40) & 0x80)) activeFat = le16(b + 40) & 0x0F;  // mirroring off: one FAT in use
    if (activeFat >= fats) throw damaged("its boot sector names FAT " + number(activeFat) + " as the one in use");
    g.clusterBytes = clusterSectors * sectorBytes;
    g.clusterCount = static_cast<uint32_t>(clusters);
    g.fatOffset = (reserved + activeFat * fatSectors) * sectorBytes;
    g.rootOffset = (reserved + fats * fatSectors) * sectorBytes;
    g.rootEntries = rootEntries;
    g.dataOffset = metaSectors * sectorBytes;
    if (g.bits == 32) {
        g.rootCluster = le32(b + 44);
        // Valid cluster numbers run from 2 to clusters + 1, that is below `entries`.
        if (g.rootCluster < 2 || g.rootCluster >= entries)
            throw damaged("its root directory starts at cluster " + number(g.rootCluster) + ", outside its " +
                          number(clusters) + " clusters");
    }
    size_t extended = g.bits == 32 ? 64 : 36;  // the extended boot record: drive, signature, serial, label
    // The boot sector's label is read only when this byte is 0x29; a label in the root directory
    // replaces it later.
    if (byteAt(b, extended + 2) == 0x29) g.label = labelText(b + extended + 7);
    return g;
}

struct Volume {
    ByteSource source;
    Geometry g;
    std::string layer;          // "FAT32 volume"
    std::string table;          // the FAT's entries for every cluster
    // Sized clusterCount + 2 so cluster numbers index it directly.
    std::vector<bool> claimed;  // clusters that a file or directory already holds
};

uint32_t nextCluster(const Volume& v, uint32_t cluster) {
    const char* t = v.table.data();
    if (v.g.bits == 12) {
        // A FAT12 entry starts at byte n * 3 / 2: odd clusters take the high 12 bits of that
        // little-endian pair, even ones the low 12, so cluster 3 uses byte 4 shifted right by 4.
        // FAT32 entries drop their top four bits.
        uint16_t pair = le16(t + cluster * 3 / 2);
        return cluster & 1 ? pair >> 4 : pair & 0x0FFF;
    }
    return v.g.bits == 16 ? le16(t + cluster * 2) : le32(t + cluster * 4) & 0x0FFFFFFF;
}

// Entry values at or above these end a chain.
uint32_t endOfChain(int bits) { return bits == 12 ? 0x0FF8 : bits == 16 ? 0xFFF8 : 0x0FFFFFF8; }

// The extents of `what`'s clusters from `first` on, claimed for it: `clusters`
// of them for a file; for a directory (`toEnd`) up to the end of its chain, no
// more than `clusters`.
std::vector<Extent> claimChain(Volume& v, uint32_t first, uint64_t clusters, bool toEnd, const std::string& what) {
    std::vector<Extent> extents;
    uint32_t cluster = first;
    // A file's loop runs exactly `clusters` times; a file of size 0 needs none, so its first
    // cluster is never looked at.
    for (uint64_t taken = 0; toEnd || taken < clusters; ++taken) {
        if (cluster >= endOfChain(v.g.bits)) {
            // A directory ends cleanly once its chain ends after at least one cluster; an empty
            // chain, or a file's chain shorter than its size needs, is an error.
            if (toEnd && taken > 0) break;
            throw ArchiveError{v.layer + ": the cluster chain of " + what +
                               (toEnd ? " is empty"
                                      : " ends after " + number(taken) + " of the " + number(clusters) +
                                            " clusters that its size needs")};
        }
        if (cluster < 2 || cluster >= uint64_t{v.g.clusterCount} + 2)
            throw ArchiveError{v.layer + ": the cluster chain of " + what + " leaves the data area at cluster " +
                               number(cluster)};
        // Only a directory's loop reaches `taken == clusters`, so this is its entry cap.
        if (taken == clusters)
            throw ArchiveError{v.layer + ": " + what + " holds more than " + number(kMaxDirectoryEntries) + " entries"};
        // Claims span the whole volume, so a chain that loops and two entries sharing a cluster
        // both fail here, and no cluster is claimed twice.
        if (v.claimed[cluster])
            throw ArchiveError{v.layer + ": the cluster chain of " + what + " comes back to cluster " +
                               number(cluster) + ", which it or another entry already holds"};
        v.claimed[cluster] = true;
        uint64_t at = v.g.dataOffset + uint64_t{cluster - 2} * v.g.clusterBytes;
        // Adjacent clusters merge into one extent, so a contiguous file becomes one piece.
        if (!extents.empty() && extents.back().offset + extents.back().length == at)
            extents.back().length += v.g.clusterBytes;
        else
            extents.push_back(Extent{at, v.g.clusterBytes});
        cluster = nextCluster(v, cluster);
    }
    return extents;
}

// The packed fields: date bits 9 to 15 are years from 1980, 5 to 8 the month, 0 to 4 the day; time
// bits 11 to 15 are hours, 5 to 10 minutes, 0 to 4 seconds halved. A zero date or an impossible
// one gives no time.
std::optional<int64_t> fatTime(uint16_t date, uint16_t time) {
    if (date == 0) return std::nullopt;
    CivilTime t{1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F, time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2};
    if (!isValidCivil(t)) return std::nullopt;
    return secondsFromCivil(t);
}

uint8_t shortNameChecksum(const char* name) {
    uint8_t sum = 0;
    // Rotates the sum right by one bit, then adds the next of the 11 stored, space-padded name
    // bytes.
    for (size_t i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + byteAt(name, i));
    return sum;
}

// An 8.3 name, in lower case where byte 12 says so (as Windows NT and mtools write names such as "readme.txt").
std::string shortName(const char* e) {
    std::string base = trimmedRight(std::string(e, 8));
    // A stored first byte 0x05 stands for 0xE5, which would otherwise mark the entry deleted.
    if (!base.empty() && byteAt(e, 0) == 0x05) base[0] = static_cast<char>(kDeleted);  // a name that starts with 0xE5
    std::string ext = trimmedRight(std::string(e + 8, 3));
    // Bit 0x08 of byte 12 lowers the base name, bit 0x10 the extension.
    base = oemName(base, byteAt(e, 12) & 0x08);
    return ext.empty() ? base : base + "." + oemName(ext, byteAt(e, 12) & 0x10);
}

// The long name being gathered from the 0x0F entries before an 8.3 entry:
// they come last part first, each numbered and carrying the 8.3 name's checksum.
struct LongName {
    std::string utf16;      // UTF-16LE, 13 characters per part
    unsigned expected = 0;  // the number of the next part; 0 when none is being gathered
    uint8_t checksum = 0;
};

void takeLongNamePart(LongName& name, const char* e) {
    // The low five bits number the part; bit 0x40 marks the highest-numbered part, which comes
    // first and sizes the buffer, at most 20 parts of 13 characters.
    unsigned order = byteAt(e, 0) & 0x1F;
    bool last = byteAt(e, 0) & 0x40;
    if (last && order >= 1 && order <= 20) {
        name.utf16.assign(order * 26, '\0');
        name.checksum = static_cast<uint8_t>(e[13]);
    } else if (order == 0 || order != name.expected || static_cast<uint8_t>(e[13]) != name.checksum) {
        name = LongName{};  // an orphan: the next 8.3 name stands alone
        return;
    }
    // Offsets in the entry of its 13 two-byte characters; part `order` fills bytes (order - 1) *
    // 26 on, so part 2 fills bytes 26 to 51.
    static const size_t kChars[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t i = 0; i < 13; ++i) name.utf16.replace((order - 1) * 26 + i * 2, 2, e + kChars[i], 2);
    // After part 1, `expected` is 0, which finishLongName requires.
    name.expected = order - 1;
}

// The gathered long name if it is whole and belongs to the 8.3 entry `e`.
std::optional<std::string> finishLongName(LongName& name, const char* e) {
    // The state is reset either way, so a long name never carries over to a later entry.
    bool whole = name.expected == 0 && !name.utf16.empty() && shortNameChecksum(e) == name.checksum;
    std::string utf16 = std::move(name.utf16);
    name = LongName{};
    if (!whole) return std::nullopt;
    // Cuts at the first two-byte zero at an even offset, so a zero byte inside a character does
    // not cut the name; the padding after it goes too.
    for (size_t i = 0; i + 1 < utf16.size(); i += 2)
        if (utf16[i] == 0 && utf16[i + 1] == 0) {
            utf16.resize(i);
            break;
        }
    std::string out, error;
    // An empty or undecodable long name leaves the entry with its 8.3 name.
    if (utf16.empty() || !utf16ToUtf8("\xFF\xFE" + utf16, out, error)) return std::nullopt;
    return out;
}

struct Slot {
    std::string name;
    bool directory = false;
    uint32_t cluster = 0;
    uint32_t size = 0;
    std::optional<int64_t> mtime;
};

// The live entries of a directory's bytes, "." and ".." left out; a volume
// label found there goes to `label`.
std::vector<Slot> parseDirectory(const std::string& bytes, int bits, std::string& label) {
    std::vector<Slot> slots;
    LongName longName;
    // Only whole 32-byte entries are read; a first byte of 0 stops the walk, leaving later entries
    // unread.
    for (size_t at = 0; at + kEntryBytes <= bytes.size(); at += kEntryBytes) {
        const char* e = bytes.data() + at;
        unsigned first = byteAt(e, 0);
        uint8_t attributes = static_cast<uint8_t>(e[11]);
        if (first == 0) break;  // the end of the directory
        if (first == kDeleted) {
            longName = LongName{};
        } else if ((attributes & 0x3F) == kLongName) {
            takeLongNamePart(longName, e);
        } else if (attributes & kLabel) {
            label = labelText(e);
            longName = LongName{};
        } else if (e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '))) {
            longName = LongName{};
        } else {
            Slot s;
            std::optional<std::string> full = finishLongName(longName, e);
            s.name = full ? *full : shortName(e);
            s.directory = attributes & kDirectory;
            // The high 16 bits of the first cluster, at offset 20, are used only on FAT32.
            s.cluster = le16(e + 26) | (bits == 32 ? uint32_t{le16(e + 20)} << 16 : 0);
            s.size = le32(e + 28);
            s.mtime = fatTime(le16(e + 24), le16(e + 22));
            slots.push_back(std::move(s));
        }
    }
    return slots;
}

std::string readExtents(const Volume& v, const std::vector<Extent>& extents, const std::string& what) {
    std::string bytes;
    for (const Extent& e : extents) bytes += readAt(v.source, e.offset, static_cast<size_t>(e.length), what);
    return bytes;
}

struct Directory {
    std::vector<std::string> path;
    uint32_t cluster = 0;
};

std::string readDirectory(Volume& v, const Directory& d) {
    std::string what = d.path.empty() ? "the root directory" : "directory " + quotedPath(d.path);
    // A FAT12 or FAT16 root is a fixed region read directly, with no cluster claimed.
    if (d.path.empty() && v.g.bits != 32)
        return readAt(v.source, v.g.rootOffset, v.g.rootEntries * kEntryBytes, v.layer + ": " + what);
    // The cap in clusters, enough for 65536 entries rounded up: 512 clusters of 4096 bytes.
    uint64_t most = (kMaxDirectoryEntries * kEntryBytes + v.g.clusterBytes - 1) / v.g.clusterBytes;
    return readExtents(v, claimChain(v, d.cluster, most, true, what), v.layer + ": " + what);
}

}  // namespace

// Only readGeometry's ArchiveError turns into "not FAT"; the boot-sector read sits outside the
// try.
std::optional<std::string> probeFat(const ByteSource& volume) {
    if (volume.size < 512) return std::nullopt;
    std::string boot = readAt(volume, 0, 512, "FAT boot sector");
    try {
        return "FAT" + number(readGeometry(boot).bits);
    } catch (const ArchiveError&) {
        return std::nullopt;
    }
}

VolumeTree readFat(const ByteSource& source) {
    Volume v;
    v.source = source;
    v.g = readGeometry(readAt(source, 0, 512, "FAT volume: its boot sector"));
    v.layer = "FAT" + number(v.g.bits) + " volume";
    v.table = readAt(source, v.g.fatOffset, static_cast<size_t>(v.g.tableBytes), v.layer + ": its FAT");
    v.claimed.assign(uint64_t{v.g.clusterCount} + 2, false);

    TreeBuilder out{v.layer, {}, 0};
    std::string label = v.g.label;
    // On FAT12 and FAT16 rootCluster is 0 and goes unused, since readDirectory reads the fixed
    // root region.
    std::vector<Directory> pending{Directory{{}, v.g.rootCluster}};
    while (!pending.empty()) {
        Directory d = std::move(pending.back());
        pending.pop_back();
        std::string rootLabel;
        // A label in the root directory replaces the boot sector's; labels found in other
        // directories are ignored.
        std::vector<Slot> slots = parseDirectory(readDirectory(v, d), v.g.bits, rootLabel);
        if (d.path.empty() && !rootLabel.empty()) label = rootLabel;
        std::vector<Directory> inner;
        for (Slot& s : slots) {
            ImageEntry e;
            e.path = d.path;
            e.path.push_back(std::move(s.name));
            e.mtime = s.mtime;
            if (s.directory) {
                e.kind = ImageEntry::Directory;
                inner.push_back(Directory{e.path, s.cluster});
            } else {
                std::string what = quotedPath(e.path);
                // The size rounded up to clusters: 5000 bytes in 4096-byte clusters takes 2, and
                // the last extent is trimmed by 8192 - 5000 = 3192 bytes.
                uint64_t clusters = (uint64_t{s.size} + v.g.clusterBytes - 1) / v.g.clusterBytes;
                std::vector<Extent> extents = claimChain(v, s.cluster, clusters, false, what);
                // Extents are empty only for a size of 0.
                if (!extents.empty()) extents.back().length -= clusters * v.g.clusterBytes - s.size;
                e.size = s.size;
                e.content = extentSource(source, extents, v.layer + ": " + what);
            }
            addEntry(out, std::move(e));
        }
        // Subdirectories go on in reverse, so popping from the back visits them in directory
        // order, depth first.
        pending.insert(pending.end(), inner.rbegin(), inner.rend());
    }
    // For example FAT16 volume "DATA", or the layer alone when no label was found.
    out.tree.description = v.layer + (label.empty() ? "" : " \"" + label + "\"");
    return std::move(out.tree);
}

}  // namespace dromlin
