/*
 * Reads an ISO 9660 image into a VolumeTree. readIso9660 scans the volume descriptors for the
 * primary one and a Joliet one, checks whether the root's "." record announces Rock Ridge, then
 * walks the chosen tree depth first through walk, readDirectory and addRecord. addRecord turns
 * each directory record, with its system use entries gathered by suspEntries and readRockRidge,
 * into an ImageEntry. It joins multi-extent files through a Pieces value carried from record to
 * record and queues subdirectories. A Volume carries the walk's shared state: how names are read,
 * the directories already seen, and one Found for each entry added. When some Rock Ridge entries
 * lack NM names and a Joliet tree exists, that tree is walked too and takeJolietNames carries its
 * names across.
 */
#include "archive/iso9660.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/extents.h"
#include "archive/tree_bounds.h"
#include "platform/datetime.h"
#include "platform/decompress.h"
#include "platform/text.h"

namespace dromlin {

namespace {

// The only block size accepted: readIso9660 rejects descriptors that give another one, so every
// block number in a record is turned into a byte offset by multiplying by this.
constexpr uint64_t kSector = 2048;
constexpr uint64_t kFirstDescriptor = 16;  // sectors 0 to 15 are the system area
// Bounds the descriptor scan, so an image without a set terminator fails instead of being read on
// indefinitely.
constexpr int kMaxDescriptors = 64;
constexpr size_t kRootRecord = 156;  // in a volume descriptor
// Caps the chain of CE areas that suspEntries follows, on top of its check for an area already
// visited.
constexpr size_t kMaxContinuations = 32;  // of one record's system use entries
// Bits of a record's flags byte; associated records are skipped, and the multi-extent bit marks a
// record that another record of the same file follows.
constexpr uint8_t kDirectoryFlag = 0x02, kAssociatedFlag = 0x04, kMultiExtentFlag = 0x80;
// POSIX file type bits in octal, compared against a PX entry's mode masked with kTypeMask.
constexpr uint32_t kTypeMask = 0170000, kRegularMode = 0100000, kDirectoryMode = 0040000, kSymlinkMode = 0120000;

const char* const kLayer = "ISO 9660 volume";

// Compared with the first 8 bytes of a zisofs file's header in zisofsSource.
const std::string kZisofsMagic("\x37\xE4\x53\x96\xC9\xDB\xD6\x07", 8);
constexpr uint32_t kZisofsHeaderWords = 4;  // the header's size in 4-byte words
// Block sizes outside 2^15 to 2^17 bytes (32768 to 131072) are rejected by zisofsSource.
constexpr uint32_t kZisofsLeastBlockLog = 15, kZisofsMostBlockLog = 17;
// zisofsSource rejects a block whose stored bytes exceed its uncompressed size plus this.
constexpr uint64_t kZisofsSlack = 1024;  // what zlib may add to a block that does not compress

ArchiveError damaged(const std::string& why) { return ArchiveError{std::string(kLayer) + ": " + why}; }

std::string number(uint64_t n) { return std::to_string(n); }

// Reads the byte as unsigned, so values 128 to 255 do not turn negative.
int byteAt(const char* p, size_t i) { return static_cast<unsigned char>(p[i]); }

// What an entry of the tree was read from, for the names' merge.
struct Found {
    // Zero for directories and symbolic links, which have no pieces; together with the size it is
    // how takeJolietNames matches a file across the two trees.
    uint64_t offset = 0;  // a file's first extent
    bool named = false;   // by a Rock Ridge NM entry
};

struct Volume {
    ByteSource source;
    bool joliet = false;                 // the Joliet tree is walked: names are UCS-2BE
    bool rockRidge = false;              // the primary tree is walked with its Rock Ridge entries
    // Set by announcesRockRidge from the SP entry; readRockRidge drops this many bytes at the
    // start of every record's system use area.
    size_t suspSkip = 0;                 // bytes before the entries of each system use area
    uint64_t directoryBytes = 0;         // read so far: directories never overlap, so no more than the volume
    // readDirectory refuses a directory whose offset is already here, which ends cycles through CL
    // entries or records that point back up the tree.
    std::set<uint64_t> directoriesSeen;  // by the offset of their data
    std::vector<Found> found;            // one for each entry of the tree
};

// One parsed directory record; offset is in bytes and already lies past the extended attribute
// blocks.
struct Record {
    std::string identifier;  // as stored
    uint8_t flags = 0;
    uint64_t offset = 0;  // of the data, in bytes
    uint32_t length = 0;
    std::optional<int64_t> mtime;
    std::string systemUse;
};

// Years since 1900, month, day, hour, minute, second, then the zone in quarter hours east of GMT.
std::optional<int64_t> shortTime(const char* p) {
    CivilTime t{1900 + byteAt(p, 0), byteAt(p, 1), byteAt(p, 2), byteAt(p, 3), byteAt(p, 4), byteAt(p, 5)};
    if (!isValidCivil(t)) return std::nullopt;
    return secondsFromCivil(t) - int64_t{static_cast<signed char>(p[6])} * 900;
}

// "YYYYMMDDHHMMSScc" in digits, then the zone as above.
std::optional<int64_t> longTime(const char* p) {
    static const size_t kWidths[6] = {4, 2, 2, 2, 2, 2};
    int fields[6];
    // `at` moves past each field's width after it is read, so fields start at bytes 0, 4, 6, 8, 10
    // and 12.
    for (size_t i = 0, at = 0; i < 6; at += kWidths[i++]) {
        fields[i] = 0;
        for (size_t k = at; k < at + kWidths[i]; ++k) {
            if (p[k] < '0' || p[k] > '9') return std::nullopt;
            fields[i] = fields[i] * 10 + (p[k] - '0');
        }
    }
    CivilTime t{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
    if (!isValidCivil(t)) return std::nullopt;
    return secondsFromCivil(t) - int64_t{static_cast<signed char>(p[16])} * 900;
}

// The directory record at `p`, which has `room` bytes before the end of its sector.
Record parseRecord(const char* p, size_t room, const std::string& where) {
    size_t length = byteAt(p, 0);
    // 34 is the 33 fixed bytes plus at least one identifier byte.
    if (length < 34) throw damaged("a directory record in " + where + " is " + number(length) + " bytes long");
    if (length > room) throw damaged("a directory record in " + where + " runs past the end of its sector");
    size_t nameLength = byteAt(p, 32);
    if (33 + nameLength > length) throw damaged("a directory record in " + where + " has a name longer than itself");
    Record r;
    r.identifier.assign(p + 33, nameLength);
    r.flags = static_cast<uint8_t>(p[25]);
    r.offset = (uint64_t{le32(p + 2)} + byteAt(p, 1)) * kSector;  // the data follows the extended attributes
    r.length = le32(p + 10);
    r.mtime = shortTime(p + 18);
    // An even-length name is followed by one pad byte, so the system use area starts at an even
    // offset; a name of 8 bytes puts it at 33 + 8 + 1 = 42.
    size_t systemUse = 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0);
    if (systemUse < length) r.systemUse.assign(p + systemUse, length - systemUse);
    return r;
}

// The root directory's record in a volume descriptor. CSRG's CD-ROMs (and
// tools modelled on them) give it 68 bytes, running into the next field; only
// its first 34 are read, as xorriso does.
Record rootRecord(const std::string& descriptor, const std::string& what) {
    Record root = parseRecord(descriptor.data() + kRootRecord, descriptor.size() - kRootRecord, what);
    root.systemUse.clear();
    return root;
}

// Identifier byte 0 is the "." record and 1 is ".."; both are skipped when a directory is read.
bool isSelfOrParent(const Record& r) {
    return r.identifier.size() == 1 && (r.identifier[0] == '\0' || r.identifier[0] == '\1');
}

// The system use entries of a record, continuation areas followed.
std::vector<std::string> suspEntries(const Volume& v, std::string area, const std::string& what) {
    std::vector<std::string> entries;
    std::vector<uint64_t> seen;
    for (;;) {
        std::optional<Extent> next;
        for (size_t at = 0; at + 4 <= area.size() && area[at] != '\0';) {
            const char* e = area.data() + at;
            size_t length = byteAt(e, 2);
            if (length < 4 || at + length > area.size())
                throw damaged("a system use entry of " + what + " runs past the end of its area");
            // ST ends this area's entries, but a CE entry already seen in it is still followed.
            if (area.compare(at, 2, "ST") == 0) break;
            if (area.compare(at, 2, "CE") == 0) {
                if (length < 28) throw damaged("the CE entry of " + what + " is too short");
                // The little-endian halves of CE's both-endian fields: block at 4, offset within
                // it at 12, length at 20.
                uint32_t within = le32(e + 12), size = le32(e + 20);
                // A continuation area must lie within one block, so a 2048-byte area at offset 0
                // passes and one byte more fails.
                if (within >= kSector || size > kSector - within)
                    throw damaged("the continuation area of " + what + " crosses the end of its block");
                next = Extent{uint64_t{le32(e + 4)} * kSector + within, size};
            } else {
                entries.push_back(area.substr(at, length));
            }
            at += length;
        }
        if (!next) return entries;
        if (std::find(seen.begin(), seen.end(), next->offset) != seen.end())
            throw damaged("the continuation areas of " + what + " loop");
        if (seen.size() == kMaxContinuations)
            throw damaged(what + " has more than " + number(kMaxContinuations) + " continuation areas");
        seen.push_back(next->offset);
        area = readAt(v.source, next->offset, static_cast<size_t>(next->length),
                      std::string(kLayer) + ": the continuation area of " + what);
    }
}

// A zisofs file's Rock Ridge ZF entry: the file's data is a header, block
// pointers and zlib-compressed blocks.
struct Zisofs {
    // Read from ZF's bytes 4 and 5; zisofsSource accepts only "pz".
    std::string algorithm;  // "pz" is zlib
    uint32_t headerWords = 0;
    uint32_t blockLog = 0;
    uint32_t size = 0;  // uncompressed
};

struct RockRidge {
    std::optional<std::string> name;
    std::optional<Zisofs> zisofs;
    bool zisofs2 = false;  // a Z2 entry: zisofs's second version, which this reader does not decode
    std::optional<std::string> link;
    std::optional<uint32_t> mode;
    std::optional<int64_t> mtime;
    // A byte offset, from CL's block number; addRecord treats the record as a directory read from
    // there.
    std::optional<uint64_t> childLink;  // where the directory that this record stands for was moved
    bool relocated = false;             // a moved directory, shown where its CL record stands
};

// Adds an SL entry's components to `target`; `open` says that the last component goes on in the next.
void addLinkComponents(std::string& target, const std::string& e, bool& open, const std::string& what) {
    for (size_t at = 5; at < e.size();) {
        if (at + 2 > e.size() || at + 2 + byteAt(e.data(), at + 1) > e.size())
            throw damaged("a component of the SL entry of " + what + " runs past the entry");
        int flags = byteAt(e.data(), at);
        size_t length = byteAt(e.data(), at + 1);
        std::string part = flags & 0x02 ? "." : flags & 0x04 ? ".." : flags & 0x08 ? "/" : e.substr(at + 2, length);
        if (!open && !target.empty() && target.back() != '/') target += '/';
        target += part;
        open = flags & 0x01;
        at += 2 + length;
    }
}

// TF's flags byte says which stamps follow, in bit order, and 0x80 makes each one 17 bytes long
// instead of 7. With flags 0x03 in short form, the modification stamp starts at 5 + 7 = 12 and
// needs 19 bytes.
std::optional<int64_t> modificationTime(const std::string& e, const std::string& what) {
    int flags = byteAt(e.data(), 4);
    if (!(flags & 0x02)) return std::nullopt;
    size_t stamp = flags & 0x80 ? 17 : 7;
    size_t at = 5 + (flags & 0x01 ? stamp : 0);  // after the creation time
    if (at + stamp > e.size()) throw damaged("the TF entry of " + what + " is too short");
    return stamp == 17 ? longTime(e.data() + at) : shortTime(e.data() + at);
}

// Collects the Rock Ridge entries of record `r`. NM pieces are joined while the continue flag 0x01
// is set, and an NM after a finished name starts a new one. SL entries are handled the same way
// through addLinkComponents. For the other signatures the last entry wins. `least` is the length
// each signature needs before its fields are read.
RockRidge readRockRidge(const Volume& v, const Record& r, const std::string& what) {
    RockRidge rr;
    bool nameOpen = false, linkOpen = false, componentOpen = false;
    std::string area = r.systemUse.substr(std::min(v.suspSkip, r.systemUse.size()));
    for (const std::string& e : suspEntries(v, area, what)) {
        std::string signature = e.substr(0, 2);
        size_t least = signature == "ZF"                                             ? 16
                       : signature == "PX" || signature == "CL"                      ? 12
                       : signature == "NM" || signature == "SL" || signature == "TF" ? 5
                                                                                     : 4;
        if (e.size() < least) throw damaged("the " + signature + " entry of " + what + " is too short");
        if (signature == "NM") {
            if (byteAt(e.data(), 4) & 0x06) continue;  // "." or ".."
            if (!nameOpen) rr.name.emplace();
            *rr.name += e.substr(5);
            nameOpen = byteAt(e.data(), 4) & 0x01;
        } else if (signature == "SL") {
            if (!linkOpen) {
                rr.link.emplace();
                componentOpen = false;
            }
            addLinkComponents(*rr.link, e, componentOpen, what);
            linkOpen = byteAt(e.data(), 4) & 0x01;
        } else if (signature == "PX") {
            // The little-endian half of PX's both-endian mode field.
            rr.mode = le32(e.data() + 4);
        } else if (signature == "TF") {
            rr.mtime = modificationTime(e, what);
        } else if (signature == "CL") {
            rr.childLink = uint64_t{le32(e.data() + 4)} * kSector;
        } else if (signature == "RE") {
            rr.relocated = true;
        } else if (signature == "ZF") {
            // Algorithm at bytes 4 and 5, header size in words at 6, block size log at 7,
            // uncompressed size at 8.
            rr.zisofs = Zisofs{e.substr(4, 2), static_cast<uint32_t>(byteAt(e.data(), 6)),
                               static_cast<uint32_t>(byteAt(e.data(), 7)), le32(e.data() + 8)};
        } else if (signature == "Z2") {
            rr.zisofs2 = true;
        }
    }
    return rr;
}

// Whether the root's "." record announces Rock Ridge: SUSP's SP entry first, and an ER entry naming it.
bool announcesRockRidge(Volume& v, const Record& dot) {
    const std::string& su = dot.systemUse;
    if (su.size() < 7 || su.compare(0, 6, "SP\x07\x01\xBE\xEF") != 0) return false;
    v.suspSkip = byteAt(su.data(), 6);
    for (const std::string& e : suspEntries(v, su, "the root directory")) {
        if (e.compare(0, 2, "ER") != 0 || e.size() < 8 || 8 + static_cast<size_t>(byteAt(e.data(), 4)) > e.size())
            continue;
        std::string id = e.substr(8, byteAt(e.data(), 4));
        if (id == "RRIP_1991A" || id == "IEEE_P1282" || id == "IEEE_1282") return true;
    }
    return false;
}

// The FE FF prefix is the big-endian byte order mark, matching Joliet's UCS-2BE names.
std::string ucs2Name(const std::string& bytes, const std::string& what) {
    if (bytes.size() % 2 != 0)
        throw damaged("the Joliet name of " + what + " has an odd length (" + number(bytes.size()) + " bytes)");
    std::string out, error;
    if (!utf16ToUtf8("\xFE\xFF" + bytes, out, error)) throw damaged("the Joliet name of " + what + ": " + error);
    return out;
}

// Drops a ";" followed only by digits: "A.TXT;1" becomes "A.TXT", and "A;" becomes "A", but "A;X"
// is kept.
std::string withoutVersion(std::string name) {
    size_t semicolon = name.rfind(';');
    if (semicolon != std::string::npos && name.find_first_not_of("0123456789", semicolon + 1) == std::string::npos)
        name.resize(semicolon);
    return name;
}

// The uncompressed bytes of the zisofs file `what` whose stored data is
// `packed`. Blocks are decoded as they are read; the last one is kept. A block
// pointer equal to the next stands for a block of zeros.
ByteSource zisofsSource(const ByteSource& packed, const Zisofs& zf, const std::string& what) {
    if (zf.algorithm != "pz")
        throw damaged(what + " is compressed by zisofs algorithm \"" + zf.algorithm + "\", which is not read here");
    if (zf.blockLog < kZisofsLeastBlockLog || zf.blockLog > kZisofsMostBlockLog || zf.headerWords != kZisofsHeaderWords)
        throw damaged("the ZF entry of " + what + " gives blocks of 2^" + number(zf.blockLog) + " bytes after " +
                      number(zf.headerWords) + " header words");
    std::string header = readAt(packed, 0, 16, std::string(kLayer) + ": the zisofs header of " + what);
    if (header.compare(0, 8, kZisofsMagic) != 0) throw damaged("the zisofs header of " + what + " lacks its signature");
    if (le32(header.data() + 8) != zf.size || byteAt(header.data(), 12) != static_cast<int>(zf.headerWords) ||
        byteAt(header.data(), 13) != static_cast<int>(zf.blockLog))
        throw damaged("the zisofs header of " + what + " disagrees with its ZF entry");
    uint64_t block = uint64_t{1} << zf.blockLog;
    uint64_t blocks = (uint64_t{zf.size} + block - 1) / block;
    uint64_t tableAt = zf.headerWords * 4, tableBytes = 4 * (blocks + 1);
    if (!fitsWithin(packed.size, tableAt, tableBytes))
        throw damaged("the zisofs block pointers of " + what + " (" + number(blocks + 1) + ") lie beyond its " +
                      number(packed.size) + " bytes");
    std::string table = readAt(packed, tableAt, static_cast<size_t>(tableBytes),
                               std::string(kLayer) + ": the zisofs block pointers of " + what);
    // Shared, so every copy of the returned source's reader sees the same table without copying
    // it.
    auto pointers = std::make_shared<std::vector<uint64_t>>();
    for (uint64_t i = 0; i <= blocks; ++i) {
        uint64_t p = le32(table.data() + 4 * i);
        // Pointers must never decrease; each one after the first must be at least the previous
        // one, so `p - least` below is the previous block's stored size.
        uint64_t least = i == 0 ? tableAt + tableBytes : pointers->back();
        if (p < least || p > packed.size)
            throw damaged("zisofs block pointer " + number(i) + " of " + what + " (" + number(p) +
                          ") lies outside " + number(least) + " to " + number(packed.size));
        if (i > 0 && p - least > block + kZisofsSlack)
            throw damaged("zisofs block " + number(i - 1) + " of " + what + " takes " + number(p - least) +
                          " bytes, more than a block of " + number(block) + " needs");
        pointers->push_back(p);
    }
    return blockSource(zf.size, block, [packed, pointers, what](uint64_t index, size_t length) {
        uint64_t from = (*pointers)[index], to = (*pointers)[index + 1];
        if (from == to) return std::string(length, '\0');
        std::string label = "zisofs block " + number(index) + " of " + what;
        std::string data = readAt(packed, from, static_cast<size_t>(to - from), std::string(kLayer) + ": " + label);
        try {
            return decompressExactly(Compression::Zlib, data, length);
        } catch (const DecompressError& e) {
            throw damaged(label + ": " + e.message);
        }
    });
}

// A directory waiting to be read: its path of names and its extent in bytes.
struct Directory {
    std::vector<std::string> path;
    uint64_t offset = 0;
    uint32_t length = 0;
};

// A file whose first extents have been read: its records carry the multi-extent flag up to the last one.
struct Pieces {
    std::string identifier;
    std::string name;
    std::vector<Extent> extents;
};

std::string describe(const Directory& d) {
    return d.path.empty() ? "the root directory" : "directory " + quotedPath(d.path);
}

// A moved directory's length, from the "." record at its start.
uint32_t lengthAt(const Volume& v, uint64_t offset, const std::string& what) {
    std::string sector = readAt(v.source, offset, kSector, std::string(kLayer) + ": " + what);
    return parseRecord(sector.data(), sector.size(), what).length;
}

// Adds the entry for record `r` of directory `d`, or defers it while `r` is a non-final extent of
// a multi-extent file. Subdirectories are appended to `inner`, and one Found is pushed just before
// each addEntry.
void addRecord(Volume& v, TreeBuilder& out, const Directory& d, const Record& r, Pieces& pieces,
               std::vector<Directory>& inner) {
    std::vector<std::string> path = d.path;
    path.push_back(v.joliet ? ucs2Name(r.identifier, "an entry of " + describe(d)) : r.identifier);
    RockRidge rr = v.rockRidge ? readRockRidge(v, r, quotedPath(path)) : RockRidge{};
    // A relocated directory is shown where its CL record stands, so its own record is skipped
    // here.
    if (rr.relocated || (r.flags & kAssociatedFlag)) return;
    // A CL record appears in the tree as a file but stands for the moved directory.
    bool directory = (r.flags & kDirectoryFlag) || rr.childLink;
    std::string& name = path.back();
    if (rr.name) {
        name = *rr.name;
    } else if (!directory) {
        name = withoutVersion(name);
        if (!v.joliet && !name.empty() && name.back() == '.') name.pop_back();  // "README.;1" has no extension
    }

    // The extents of one file must be consecutive records; another identifier arriving before the
    // final extent throws.
    if (!pieces.extents.empty() && r.identifier != pieces.identifier)
        throw damaged(quotedPath(path) + " follows a file in several extents that lacks its last one");
    if (r.flags & kMultiExtentFlag) {
        if (directory) throw damaged("directory " + quotedPath(path) + " has several extents");
        if (pieces.extents.empty()) pieces = Pieces{r.identifier, name, {}};
        pieces.extents.push_back(Extent{r.offset, r.length});
        return;
    }
    // The final extent's record takes the name that the first extent's record gave.
    if (!pieces.extents.empty()) name = pieces.name;

    ImageEntry e;
    e.path = std::move(path);
    e.mtime = rr.mtime ? rr.mtime : r.mtime;
    // Zero when there is no PX entry, so the type then comes from the record's flags alone.
    uint32_t type = rr.mode ? *rr.mode & kTypeMask : 0;
    if (rr.link || type == kSymlinkMode) {
        e.kind = ImageEntry::Symlink;
        e.size = rr.link ? rr.link->size() : 0;
        e.content = memorySource(rr.link.value_or(""));
    } else if (directory) {
        e.kind = ImageEntry::Directory;
        std::string what = "directory " + quotedPath(e.path);
        // Through a CL entry the directory is read from its moved location, with the length taken
        // from its "." record there.
        inner.push_back(rr.childLink ? Directory{e.path, *rr.childLink, lengthAt(v, *rr.childLink, what)}
                                     : Directory{e.path, r.offset, r.length});
    } else if (type != 0 && type != kRegularMode && type != kDirectoryMode) {
        return;  // a device, FIFO or socket: nothing to read
    } else {
        pieces.extents.push_back(Extent{r.offset, r.length});
        std::string what = quotedPath(e.path);
        e.content = extentSource(v.source, pieces.extents, std::string(kLayer) + ": " + what);
        if (rr.zisofs2) throw damaged(what + " is compressed by zisofs version 2, which is not read here");
        if (rr.zisofs) e.content = zisofsSource(e.content, *rr.zisofs, what);
        e.size = e.content.size;
    }
    // The offset is zero for non-files, which never have pieces.
    v.found.push_back(Found{pieces.extents.empty() ? 0 : pieces.extents.front().offset, rr.name.has_value()});
    // Cleared so the next record starts a new file.
    pieces = Pieces{};
    addEntry(out, std::move(e));
}

// Reads directory `d` sector by sector, because records never cross a sector boundary, and passes
// each record other than "." and ".." to addRecord.
void readDirectory(Volume& v, TreeBuilder& out, const Directory& d, std::vector<Directory>& inner) {
    std::string what = describe(d);
    if (!fitsWithin(v.source.size, d.offset, d.length))
        throw damaged(what + " lies beyond the end of the data (" + number(d.length) + " bytes at " + number(d.offset) +
                      " of " + number(v.source.size) + ")");
    if (!v.directoriesSeen.insert(d.offset).second)
        throw damaged(what + " is a directory already read, at block " + number(d.offset / kSector) +
                      ": a directory within itself");
    // Since directories cannot overlap, their total length cannot exceed the volume's size; going
    // over means some data was read as two directories.
    v.directoryBytes += d.length;
    if (v.directoryBytes > v.source.size) throw damaged("its directories overlap (at " + what + ")");
    Pieces pieces;
    for (uint64_t at = 0; at < d.length; at += kSector) {
        std::string sector = readAt(v.source, d.offset + at, static_cast<size_t>(std::min(kSector, d.length - at)),
                                    std::string(kLayer) + ": " + what);
        for (size_t pos = 0; pos < sector.size();) {
            // A zero length byte ends the sector's records, and only zeros may follow it.
            if (sector[pos] == '\0') {  // the rest of the sector is padding
                if (sector.find_first_not_of('\0', pos) != std::string::npos)
                    throw damaged(what + " has a record of length 0 at byte " + number(at + pos) +
                                  " with data after it");
                break;
            }
            Record r = parseRecord(sector.data() + pos, sector.size() - pos, what);
            pos += static_cast<unsigned char>(sector[pos]);
            if (!isSelfOrParent(r)) addRecord(v, out, d, r, pieces, inner);
        }
    }
    // A file still missing its final extent at the end of the directory throws.
    if (!pieces.extents.empty()) {
        std::vector<std::string> path = d.path;
        path.push_back(pieces.name);
        throw damaged("the file " + quotedPath(path) + " lacks its last extent");
    }
}

// Depth first through a stack. Each directory's subdirectories are pushed in reverse, so the first
// one found is read next. Inner [A, B] are pushed as B, A, which puts A's contents before B's.
void walk(Volume& v, TreeBuilder& out, const Record& root) {
    std::vector<Directory> pending{Directory{{}, root.offset, root.length}};
    while (!pending.empty()) {
        Directory d = std::move(pending.back());
        pending.pop_back();
        std::vector<Directory> inner;
        readDirectory(v, out, d, inner);
        pending.insert(pending.end(), std::make_move_iterator(inner.rbegin()), std::make_move_iterator(inner.rend()));
    }
}

using Path = std::vector<std::string>;

// A name as ISO 9660's identifiers keep it: upper case, d-characters, the rest '_'.
std::string identifierForm(const std::string& name) {
    std::string out;
    for (char c : name) {
        char u = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        out += (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ? u : '_';
    }
    return out;
}

// Gives the entries of the Rock Ridge tree `rr` that have no NM entry the
// names of the same entries in the Joliet tree `joliet`, as hdiutil makehybrid
// writes them. A file is the same where its data is; a directory is the same
// as the one that holds the same files, or, when it holds none, as the one of
// its Joliet siblings that has its name in ISO 9660's form, or that is the one
// left when its siblings are paired. Entries not paired keep their names.
void takeJolietNames(VolumeTree& rr, const std::vector<Found>& rrFound, const VolumeTree& joliet,
                     const std::vector<Found>& jolietFound) {
    // Keyed by a file's first extent offset and its size. When two Joliet files share both, the
    // value is reset, so neither is matched by data.
    std::map<std::pair<uint64_t, uint64_t>, std::optional<size_t>> byData;  // none where two files share data
    std::map<Path, std::vector<size_t>> jolietChildren;
    for (size_t i = 0; i < joliet.entries.size(); ++i) {
        const ImageEntry& e = joliet.entries[i];
        jolietChildren[Path(e.path.begin(), e.path.end() - 1)].push_back(i);
        // Empty files are skipped because they have no data to tell them apart.
        if (e.kind != ImageEntry::File || e.size == 0) continue;
        auto [at, added] = byData.emplace(std::pair{jolietFound[i].offset, e.size}, i);
        if (!added) at->second.reset();
    }
    std::vector<std::optional<size_t>> pair(rr.entries.size());
    std::set<size_t> paired;
    std::map<Path, Path> directories{{Path{}, Path{}}};  // a Rock Ridge folder's Joliet one
    for (size_t i = 0; i < rr.entries.size(); ++i) {
        const ImageEntry& e = rr.entries[i];
        if (e.kind != ImageEntry::File || e.size == 0) continue;
        auto at = byData.find({rrFound[i].offset, e.size});
        if (at == byData.end() || !at->second) continue;
        const Path& other = joliet.entries[*at->second].path;
        // Only entries at the same depth are paired, so the prefixes below line up level by level.
        if (other.size() != e.path.size()) continue;
        pair[i] = *at->second;
        paired.insert(*at->second);
        // Deepest first: where a folder is known, so are the ones that hold it.
        for (size_t depth = e.path.size() - 1; depth > 0; --depth) {
            Path mine(e.path.begin(), e.path.begin() + depth), theirs(other.begin(), other.begin() + depth);
            if (!directories.emplace(std::move(mine), std::move(theirs)).second) break;
        }
    }
    // Joliet folders already matched are marked paired, so the name rules below cannot offer them
    // to another entry.
    std::set<Path> jolietFolders;
    for (const auto& known : directories) jolietFolders.insert(known.second);
    for (size_t j = 0; j < joliet.entries.size(); ++j)
        if (jolietFolders.count(joliet.entries[j].path)) paired.insert(j);

    // The rest, folder by folder: each folder's entries after the folder itself.
    std::map<Path, std::vector<size_t>> rrChildren;
    for (size_t i = 0; i < rr.entries.size(); ++i)
        if (!pair[i]) rrChildren[Path(rr.entries[i].path.begin(), rr.entries[i].path.end() - 1)].push_back(i);
    auto pairWith = [&](size_t i, size_t j) {
        pair[i] = j;
        paired.insert(j);
        if (rr.entries[i].kind == ImageEntry::Directory)
            directories.emplace(rr.entries[i].path, joliet.entries[j].path);
    };
    // Folders in tree order. Since walk adds a directory before its contents, a folder paired
    // while its parent is handled is already in `directories` when its own turn comes.
    std::vector<Path> folders{Path{}};
    for (const ImageEntry& e : rr.entries)
        if (e.kind == ImageEntry::Directory) folders.push_back(e.path);
    for (const Path& folder : folders) {
        auto theirs = directories.find(folder);
        auto mine = rrChildren.find(folder);
        if (theirs == directories.end() || mine == rrChildren.end()) continue;
        // Keyed by kind and identifier form; a multimap, so of two Joliet siblings with the same
        // form, find takes the first.
        std::multimap<std::pair<ImageEntry::Kind, std::string>, size_t> left;
        for (size_t j : jolietChildren[theirs->second])
            if (!paired.count(j))
                left.emplace(std::pair{joliet.entries[j].kind, identifierForm(joliet.entries[j].path.back())}, j);
        std::vector<size_t> unpaired;
        for (size_t i : mine->second) {
            // A folder already mapped through its files keeps that mapping.
            if (directories.count(rr.entries[i].path)) continue;
            auto same = left.find({rr.entries[i].kind, identifierForm(rr.entries[i].path.back())});
            if (same == left.end()) {
                unpaired.push_back(i);
                continue;
            }
            pairWith(i, same->second);
            left.erase(same);
        }
        std::vector<size_t> rest;
        for (const auto& j : left) rest.push_back(j.second);
        // When exactly one Joliet sibling and one Rock Ridge sibling are left over, and they are
        // of the same kind, they are paired.
        bool alike = rest.size() == 1 && unpaired.size() == 1 &&
                     joliet.entries[rest[0]].kind == rr.entries[unpaired[0]].kind;
        if (alike) pairWith(unpaired[0], rest[0]);
    }

    // Final paths are built from the parent's new path, which works because a folder's entries
    // come after it. NM names are kept, paired entries take their Joliet name, mapped folders take
    // their Joliet folder's name, and the rest keep their own.
    std::map<Path, Path> renamed{{Path{}, Path{}}};
    for (size_t i = 0; i < rr.entries.size(); ++i) {
        ImageEntry& e = rr.entries[i];
        Path parent(e.path.begin(), e.path.end() - 1);
        auto above = renamed.find(parent);
        Path path = above == renamed.end() ? parent : above->second;
        auto folder = e.kind == ImageEntry::Directory ? directories.find(e.path) : directories.end();
        if (rrFound[i].named) path.push_back(e.path.back());
        else if (pair[i]) path.push_back(joliet.entries[*pair[i]].path.back());
        else if (folder != directories.end()) path.push_back(folder->second.back());
        else path.push_back(e.path.back());
        if (e.kind == ImageEntry::Directory) renamed[e.path] = path;
        e.path = std::move(path);
    }
}

// Drops trailing blanks and zero bytes, as in the 32-byte volume identifier.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

}  // namespace

// Looks only at the first volume descriptor, in sector 16, for the "CD001" signature at byte 1.
std::optional<std::string> probeIso9660(const ByteSource& volume) {
    if (!fitsWithin(volume.size, kFirstDescriptor * kSector, kSector) ||
        readAt(volume, kFirstDescriptor * kSector + 1, 5, "ISO 9660 volume descriptor") != "CD001")
        return std::nullopt;
    return "ISO 9660";
}

// Keeps the first primary descriptor (type 1) and the first supplementary one (type 2) whose
// escape sequence at byte 88 marks Joliet. The scan stops at the terminator (type 255).
VolumeTree readIso9660(const ByteSource& source) {
    std::string primary, joliet;
    for (int i = 0;; ++i) {
        if (i == kMaxDescriptors)
            throw damaged("no volume descriptor set terminator among its first " + number(kMaxDescriptors));
        std::string d = readAt(source, (kFirstDescriptor + i) * kSector, kSector,
                               std::string(kLayer) + ": volume descriptor " + number(i));
        if (d.compare(1, 5, "CD001") != 0) throw damaged("volume descriptor " + number(i) + " lacks its signature");
        int type = byteAt(d.data(), 0);
        if (type == 255) break;
        bool jolietEscape =
            d.compare(88, 3, "%/@") == 0 || d.compare(88, 3, "%/C") == 0 || d.compare(88, 3, "%/E") == 0;
        if (type == 1 && primary.empty()) primary = d;
        if (type == 2 && jolietEscape && joliet.empty()) joliet = d;
    }
    if (primary.empty()) throw damaged("it has no primary volume descriptor");
    // The logical block size sits at byte 128 of both descriptors, and any value but 2048 is
    // unsupported.
    for (const std::string* d : {&primary, &joliet})
        if (!d->empty() && le16(d->data() + 128) != kSector)
            throw UnsupportedLayer{"an ISO 9660 volume with blocks of " + number(le16(d->data() + 128)) + " bytes"};

    Volume v;
    v.source = source;
    Record root = rootRecord(primary, "the primary volume descriptor");
    // The volume identifier is 32 bytes at offset 40.
    std::string name = trimmed(primary.substr(40, 32));
    // Rock Ridge is detected from the first record of the root directory, its "." record; an empty
    // root has none to check.
    if (root.length > 0) {
        std::string first = readAt(source, root.offset, kSector, std::string(kLayer) + ": the root directory");
        v.rockRidge = announcesRockRidge(v, parseRecord(first.data(), first.size(), "the root directory"));
    }
    // The Joliet tree is walked in place of the primary one only when Rock Ridge is absent.
    if (!v.rockRidge && !joliet.empty()) {
        v.joliet = true;
        root = rootRecord(joliet, "the Joliet volume descriptor");
        name = trimmed(ucs2Name(joliet.substr(40, 32), "the volume"));
    }

    TreeBuilder out{kLayer, {}, 0};
    walk(v, out, root);
    bool unnamed = std::any_of(v.found.begin(), v.found.end(), [](const Found& f) { return !f.named; });
    // Mixed means the Rock Ridge tree was walked, at least one of its entries got no NM name, and
    // a Joliet tree exists to take names from.
    bool mixed = v.rockRidge && unnamed && !joliet.empty();
    if (mixed) {
        // A separate Volume, so the Joliet walk keeps its own seen directories, byte count and
        // Found list.
        Volume j;
        j.source = source;
        j.joliet = true;
        TreeBuilder jolietOut{kLayer, {}, 0};
        walk(j, jolietOut, rootRecord(joliet, "the Joliet volume descriptor"));
        takeJolietNames(out.tree, v.found, jolietOut.tree, j.found);
    }
    out.tree.description = std::string(kLayer) + (name.empty() ? "" : " \"" + name + "\"") +
                           (mixed         ? " with Rock Ridge and Joliet names"
                            : v.rockRidge ? " with Rock Ridge names"
                            : v.joliet    ? " with Joliet names"
                                          : "");
    return std::move(out.tree);
}

}  // namespace dromlin
