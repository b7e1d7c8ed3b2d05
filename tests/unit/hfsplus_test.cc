/*
 * Builds HFS+ images in memory, record by record, and checks what probeHfsPlus and readHfsPlus
 * make of them. TestVolume collects catalog, extents-overflow and attribute leaf records as files
 * are added, and writes file data straight into the image. build() then packs each record list
 * into a B-tree, writes the trees as forks and writes the volume header at byte 1024, so every
 * record has to be added before build(). sampleVolume holds folders, fragmented and empty files,
 * links, hidden private folders and compressed files. The tests read it in four layouts, decode
 * compressed blocks at any offset, and spoil single fields, expecting each damaged volume to end
 * in an ArchiveError with a given message.
 */
#include "archive/hfsplus.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "lzfse_support.h"

namespace dromlin {
namespace {

using testing_support::LZFSE_END;
using testing_support::lzvnBlock;
using testing_support::lzvnLiterals;
using testing_support::storedBlock;

// ---- a small HFS+ volume written record by record: 512-byte blocks and B-tree nodes

constexpr uint32_t BS = 512;
// 2048 blocks of 512 bytes make a 1 MiB image; block 2048 is the first one past its end.
constexpr uint32_t TOTAL_BLOCKS = 2048;
constexpr uint32_t HFS_TIME = 3700000000u;  // 2021-03-31 in seconds since 1904
// 2082844800 seconds lie between 1904 and 1970, so UNIX_TIME is the modification time every entry
// should report.
constexpr int64_t UNIX_TIME = int64_t{HFS_TIME} - 2082844800;
// Set in a file's owner flags to mark it compressed. Such a file needs a decmpfs attribute, as the
// case without a compression header shows.
constexpr uint8_t COMPRESSED = 0x20;

// Big-endian, as HFS+ stores its fields. The two little-endian helpers are for the decmpfs header
// and the compressed resource forks' tables.
std::string be16s(uint32_t v) { return {char(v >> 8), char(v)}; }
std::string be32s(uint32_t v) { return be16s(v >> 16) + be16s(v & 0xFFFF); }
std::string be64s(uint64_t v) { return be32s(uint32_t(v >> 32)) + be32s(uint32_t(v)); }
std::string le32s(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le64s(uint64_t v) { return le32s(uint32_t(v)) + le32s(uint32_t(v >> 32)); }
void put32(std::string& s, size_t at, uint32_t v) { s.replace(at, 4, be32s(v)); }

// A name as the catalog stores it: a 16-bit count of UTF-16 units, then the units, all big-endian.
std::string unistr(const std::u16string& name) {
    std::string s = be16s(uint32_t(name.size()));
    for (char16_t c : name) s += be16s(c);
    return s;
}

// Compresses at level 9 into a buffer of compressBound's size, then trims it to the length
// compress2 reports back.
std::string zlibBytes(const std::string& in) {
    uLongf n = compressBound(uLong(in.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), uLong(in.size()),
              9);
    out.resize(n);
    return out;
}

struct Extent {
    uint32_t start, count;
};

// An 80-byte fork record: logical size, clump size (BS here), total blocks, then eight extent
// slots. Unused slots are zeroed and extents past eight are dropped, which is why write() puts
// those into overflow records.
std::string forkRecord(uint64_t size, uint32_t blocks, const std::vector<Extent>& extents) {
    std::string s = be64s(size) + be32s(BS) + be32s(blocks);
    for (size_t i = 0; i < 8; ++i)
        s += i < extents.size() ? be32s(extents[i].start) + be32s(extents[i].count) : std::string(8, '\0');
    return s;
}

// A fork record of all zeros: no data.
const std::string EMPTY_FORK(80, '\0');

struct FileSpec {
    std::string data_fork = EMPTY_FORK;
    std::string rsrc_fork = EMPTY_FORK;
    // The Finder type and creator, four bytes each; sampleVolume uses values that turn a file
    // record into a link.
    std::string type_creator = std::string(8, '\0');
    uint8_t owner_flags = 0;
    uint32_t special = 0;
};

// Fields set before build() shape the volume. build() reads catalog, extents and attributes, so
// records added afterwards never reach the image.
struct TestVolume {
    std::string image = std::string(size_t{BS} * TOTAL_BLOCKS, '\0');
    std::string signature = "H+";
    uint32_t next_block = 3;  // after the boot blocks and the volume header
    // HFS+ reserves catalog ids below 16. The root uses 2, and build() gives the special files 3,
    // 4 and 8.
    uint32_t next_id = 16;
    // How many extents the catalog file is split into; above eight, its extents spill into the
    // overflow tree.
    int catalog_pieces = 1;
    std::vector<std::string> catalog, extents, attributes;  // leaf records, in order
    std::vector<size_t> catalog_nodes;                      // after build(): each catalog node's byte offset
    std::vector<Extent> written;                            // where the last write() put its data

    // Splits `blocks` into `pieces` extents. The remainder goes one block each to the first
    // pieces, and a free block follows each piece so no two extents join. FRAGMENTED needs 31
    // blocks in 30 pieces: one extent of 2 blocks, then 29 of 1, spanning 61 blocks.
    std::vector<Extent> allocate(uint32_t blocks, int pieces) {
        std::vector<Extent> out;
        for (int i = 0; i < pieces; ++i) {
            uint32_t n = blocks / pieces + (uint32_t(i) < blocks % pieces ? 1 : 0);
            out.push_back({next_block, n});
            next_block += n + 1;  // a free block between pieces
        }
        return out;
    }

    // Writes `data` into blocks of its own; the extents past eight go to the overflow tree.
    std::string write(const std::string& data, uint32_t id, uint8_t fork_type = 0, int pieces = 1) {
        // Rounds up. Empty data gets no blocks and no extents.
        uint32_t blocks = uint32_t((data.size() + BS - 1) / BS);
        std::vector<Extent> ext = blocks ? allocate(blocks, pieces) : std::vector<Extent>{};
        // place() reads this to find where each B-tree node landed.
        written = ext;
        size_t at = 0;
        for (const Extent& e : ext) {
            // The last extent may be filled only in part.
            size_t n = std::min<size_t>(data.size() - at, size_t{e.count} * BS);
            image.replace(size_t{e.start} * BS, n, data, at, n);
            at += n;
        }
        // From the ninth extent on, each group of eight gets an overflow record keyed by fork
        // type, file id and the fork block where the group starts. For FRAGMENTED the first eight
        // extents hold 2 + 7 = 9 blocks, so its first overflow record starts at block 9, as a
        // damaged-volume case expects.
        uint32_t done = 0;
        for (size_t i = 0; i < ext.size(); ++i) {
            if (i >= 8 && i % 8 == 0) {
                std::vector<Extent> more(ext.begin() + long(i), ext.begin() + long(std::min(i + 8, ext.size())));
                extents.push_back(overflowRecord(fork_type, id, done, more));
            }
            done += ext[i].count;
        }
        return forkRecord(data.size(), blocks, {ext.begin(), ext.begin() + long(std::min<size_t>(8, ext.size()))});
    }

    // The key has length 10 (not counting the length field itself), the fork type, a pad byte, the
    // file id and the first fork block; eight extent slots follow.
    static std::string overflowRecord(uint8_t fork_type, uint32_t id, uint32_t first, const std::vector<Extent>& e) {
        std::string s = be16s(10) + char(fork_type) + '\0' + be32s(id) + be32s(first);
        for (size_t i = 0; i < 8; ++i) s += i < e.size() ? be32s(e[i].start) + be32s(e[i].count) : std::string(8, '\0');
        return s;
    }

    // The key length 6 + 2n counts the parent id, the name's length field and its units, but not
    // itself.
    static std::string key(uint32_t parent, const std::u16string& name) {
        return be16s(uint32_t(6 + 2 * name.size())) + be32s(parent) + unistr(name);
    }

    // A thread record is keyed by the item's own id with an empty name. It holds the record type,
    // the parent id and the name, which lets an id be traced back to its place in the tree.
    void thread(uint16_t type, uint32_t id, uint32_t parent, const std::u16string& name) {
        catalog.push_back(key(id, u"") + be16s(type) + be16s(0) + be32s(parent) + unistr(name));
    }

    // A folder record of type 1, 88 bytes in all. It holds the id, creation and
    // content-modification dates set to HFS_TIME, BSD info with mode 040755, and 40 zero bytes of
    // Finder and encoding data. Its thread record (type 3) follows. Passing an id reuses it, as
    // the root and self-containing cases do.
    uint32_t folder(uint32_t parent, const std::u16string& name, uint32_t id = 0) {
        id = id ? id : next_id++;
        std::string dates = be32s(HFS_TIME) + be32s(HFS_TIME) + std::string(12, '\0');
        std::string bsd = std::string(10, '\0') + be16s(040755) + be32s(0);
        catalog.push_back(key(parent, name) + be16s(1) + be16s(0) + be32s(0) + be32s(id) + dates + bsd +
                          std::string(40, '\0'));
        thread(3, id, parent, name);
        return id;
    }

    // A file record of type 2 with flags 2, 248 bytes in all. It holds the dates, BSD info with
    // the owner flags at byte 9 and the special field, the type and creator, then the data and
    // resource fork records. A file thread (type 4) follows.
    uint32_t file(uint32_t parent, const std::u16string& name, const FileSpec& spec, uint32_t id = 0) {
        id = id ? id : next_id++;
        std::string dates = be32s(HFS_TIME) + be32s(HFS_TIME) + std::string(12, '\0');
        std::string bsd = std::string(9, '\0') + char(spec.owner_flags) + be16s(0100644) + be32s(spec.special);
        catalog.push_back(key(parent, name) + be16s(2) + be16s(2) + be32s(0) + be32s(id) + dates + bsd +
                          spec.type_creator + std::string(32, '\0') + spec.data_fork + spec.rsrc_fork);
        thread(4, id, parent, name);
        return id;
    }

    // The id is taken first so that the overflow records for its data carry the same id as the
    // file record.
    uint32_t plain(uint32_t parent, const std::u16string& name, const std::string& data, int pieces = 1) {
        uint32_t id = next_id++;
        FileSpec spec;
        spec.data_fork = write(data, id, 0, pieces);
        return file(parent, name, spec, id);
    }

    // An HFS+-compressed file: the decmpfs header (and data) in an attribute, maybe more in the resource fork.
    uint32_t compressed(uint32_t parent, const std::u16string& name, const std::string& header,
                        const std::string& resource_fork = "") {
        uint32_t id = next_id++;
        FileSpec spec;
        spec.owner_flags = COMPRESSED;
        // Fork type 0xFF in the overflow keys marks the resource fork.
        if (!resource_fork.empty()) spec.rsrc_fork = write(resource_fork, id, 0xFF);
        std::u16string attr = u"com.apple.decmpfs";
        // Attribute data of type 0x10: 8 reserved bytes, the length, then the decmpfs header with
        // any inline payload.
        std::string value = be32s(0x10) + std::string(8, '\0') + be32s(uint32_t(header.size())) + header;
        // The key: its length, a pad, the file id, start block 0 and the attribute name.
        attributes.push_back(be16s(uint32_t(12 + 2 * attr.size())) + be16s(0) + be32s(id) + be32s(0) + unistr(attr) +
                             value);
        return file(parent, name, spec, id);
    }

    // Builds one node: a 14-byte descriptor (forward link, back link 0, kind, height 1 for a leaf,
    // record count), then the records, then the record offsets at the end of the node. The last
    // offset marks free space. Kind 1 is the header node and -1 a leaf; each node fills one
    // BS-sized block.
    static std::string node(int8_t kind, const std::vector<std::string>& records, uint32_t flink) {
        std::string n = be32s(flink) + be32s(0) + char(kind) + char(kind == -1 ? 1 : 0) +
                        be16s(uint32_t(records.size())) + be16s(0);
        std::vector<uint32_t> offsets;
        for (const std::string& r : records) {
            offsets.push_back(uint32_t(n.size()));
            n += r;
        }
        offsets.push_back(uint32_t(n.size()));
        n.resize(BS - 2 * offsets.size(), '\0');
        // The offsets go in reverse, so record 0's offset ends up in the node's last two bytes.
        for (size_t i = offsets.size(); i-- > 0;) n += be16s(offsets[i]);
        return n;
    }

    // A header node, then the records in leaf nodes linked in order, and one free node.
    static std::vector<std::string> btree(const std::vector<std::string>& records) {
        std::vector<std::vector<std::string>> leaves;
        // Starting at BS forces a new leaf for the first record. A record that would pass BS - 16
        // starts the next leaf, whose 14-byte descriptor is counted up front. Records keep the
        // order they were added in; nothing sorts them by key.
        size_t used = BS;
        for (const std::string& r : records) {
            if (used + r.size() + 2 > BS - 16) {
                leaves.emplace_back();
                used = 14;
            }
            leaves.back().push_back(r);
            used += r.size() + 2;
        }
        // Nodes: the header as node 0, leaves 1 to n, and a trailing free node.
        uint32_t total = uint32_t(leaves.size() + 2);
        // The 106-byte header record holds the depth, root node 1, the leaf record count, the
        // first and last leaf, the node size, a maximum key length of 516, the node total and one
        // free node, then zeroed clump size, type, compare type, attributes and reserved bytes. An
        // empty tree gets depth 0 and no root or leaves.
        std::string header = be16s(leaves.empty() ? 0 : 1) + be32s(leaves.empty() ? 0 : 1) +
                             be32s(uint32_t(records.size())) + be32s(leaves.empty() ? 0 : 1) +
                             be32s(uint32_t(leaves.size())) + be16s(BS) + be16s(516) + be32s(total) + be32s(1) +
                             std::string(2 + 4 + 1 + 1 + 4 + 64, '\0');
        std::vector<std::string> nodes{node(1, {header}, 0)};
        for (size_t i = 0; i < leaves.size(); ++i)
            nodes.push_back(node(-1, leaves[i], i + 1 < leaves.size() ? uint32_t(i + 2) : 0));
        nodes.push_back(std::string(BS, '\0'));
        return nodes;
    }

    // Puts a B-tree's nodes on the volume; returns its fork record and each node's offset.
    std::string place(const std::vector<std::string>& nodes, uint32_t id, int pieces, std::vector<size_t>* offsets) {
        std::string bytes;
        for (const std::string& n : nodes) bytes += n;
        std::string fork = write(bytes, id, 0, pieces);
        if (offsets) {
            offsets->clear();
            for (const Extent& e : written)
                for (uint32_t b = 0; b < e.count; ++b) offsets->push_back(size_t{e.start + b} * BS);
        }
        return fork;
    }

    const std::string& build() {
        // The catalog is placed before the extents tree is built, so the overflow records made for
        // a catalog split into pieces end up in that tree. The extents tree itself is written in
        // one piece and needs no overflow.
        std::string catalog_fork = place(btree(catalog), 4, catalog_pieces, &catalog_nodes);
        std::string attributes_fork = place(btree(attributes), 8, 1, nullptr);
        std::string extents_fork = place(btree(extents), 3, 1, nullptr);
        // The volume header: signature, version 5 for HFSX and 4 otherwise, block size at offset
        // 40, total blocks at 44. From offset 112 come the allocation, extents, catalog,
        // attributes and startup fork records, 80 bytes each, which puts the extents fork at 192
        // and the catalog fork at 272.
        std::string header = signature + be16s(signature == "HX" ? 5 : 4) + std::string(36, '\0') + be32s(BS) +
                             be32s(TOTAL_BLOCKS) + std::string(64, '\0') + EMPTY_FORK + extents_fork + catalog_fork +
                             attributes_fork + EMPTY_FORK;
        image.replace(1024, header.size(), header);
        return image;
    }
};

constexpr uint32_t ROOT = 2;

// The root folder and its thread, as every volume has them.
TestVolume emptyVolume() {
    TestVolume v;
    // The root folder has id 2 and parent 1.
    v.folder(1, u"Untitled", ROOT);
    return v;
}

std::string contentOf(const ImageEntry& e) {
    // Reads nothing for an empty file; content of any other size is read in one call.
    std::string out(e.size, '\0');
    if (e.size) e.content.read(0, out.data(), out.size());
    return out;
}

// One line per entry: kind, path, size, modification time; then a file's bytes where asked.
std::string listing(const VolumeTree& tree) {
    std::string out;
    for (const ImageEntry& e : tree.entries) {
        out += e.kind == ImageEntry::Directory ? "D " : e.kind == ImageEntry::Symlink ? "L " : "F ";
        for (size_t i = 0; i < e.path.size(); ++i) out += (i ? "/" : "") + e.path[i];
        if (e.kind != ImageEntry::Directory) out += " " + std::to_string(e.size);
        // Every record gets HFS_TIME, so a line ending in " time?" means a date was misread.
        out += e.mtime == UNIX_TIME ? "\n" : " time?\n";
    }
    return out;
}

std::string textOf(size_t n) {
    std::string s;
    // Numbered lines, so the text compresses well while no two lines are alike.
    for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of a text that compresses\n";
    s.resize(n);
    return s;
}

// A linear congruential generator; each byte is bits 16 to 23 of the state, giving data that zlib
// barely shrinks.
std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1103515245 + 12345;
        c = char(seed >> 16);
    }
    return s;
}

// A decmpfs header: the magic, then the compression type and uncompressed size, both
// little-endian, then any inline payload. The tests use types 3 and 4 for zlib in the attribute
// and in the resource fork, 7 and 8 for LZVN, and 11 and 12 for LZFSE.
std::string decmpfs(uint32_t type, uint64_t size, const std::string& payload = "") {
    return "fpmc" + le32s(type) + le64s(size) + payload;
}

// A resource fork as HFS+ compression writes one: the resource header, the
// resource's length, its block table (offsets from the table's start) and blocks.
std::string resourceFork(const std::vector<std::string>& blocks) {
    // Each table entry gives a block's offset from the start of the table and the block's length.
    // The offset counts the 4-byte block count and 8 bytes per entry: with one 10-byte block the
    // table is 12 bytes and the block sits at offset 12.
    std::string table = le32s(uint32_t(blocks.size())), body;
    for (const std::string& b : blocks) {
        table += le32s(uint32_t(4 + 8 * blocks.size() + body.size())) + le32s(uint32_t(b.size()));
        body += b;
    }
    // The resource starts with its big-endian length. The resource header before it gives the data
    // offset 0x100, the data length, and a map right after the data with length 0.
    std::string resource = be32s(uint32_t(table.size() + body.size())) + table + body;
    std::string header = be32s(0x100) + be32s(uint32_t(0x100 + resource.size())) + be32s(uint32_t(resource.size())) +
                         be32s(0);
    // Zero padding puts the resource at 0x100.
    return header + std::string(0x100 - header.size(), '\0') + resource;
}

// LZVN's and LZFSE's resource fork: each block's offset and the end's, then the blocks.
std::string offsetFork(const std::vector<std::string>& blocks) {
    std::string table, body;
    for (const std::string& b : blocks) {
        // Offsets count from the start of the fork, past a table of n + 1 entries; the extra last
        // entry marks where the final block ends.
        table += le32s(uint32_t(4 * (blocks.size() + 1) + body.size()));
        body += b;
    }
    return table + le32s(uint32_t(4 * (blocks.size() + 1) + body.size())) + body;
}

// LZVN code of `c` repeated `n` (at least 11) times: a literal, a match of 10 from 1 back, then
// matches that keep that distance.
std::string lzvnRepeat(char c, size_t n) {
    // One literal c, then a match of length 10 at distance 1, give the first 11 bytes.
    std::string code = std::string{'\xE1', c, '\x38', '\x01'};
    for (size_t left = n - 11; left > 0;) {
        // The remaining bytes go in matches of at most 271 (16 + 255) that reuse distance 1. The
        // one-byte form carries a length below 16, the two-byte form m - 16. For n = 5000, 4989
        // bytes remain: eighteen matches of 271 and one of 111.
        size_t m = std::min<size_t>(left, 271);
        code += m >= 16 ? std::string{'\xF0', char(m - 16)} : std::string(1, char(0xF0 | m));
        left -= m;
    }
    return code + testing_support::LZVN_END;
}

// A stored block, then an LZVN one.
std::string lzfseOf(const std::string& text) {
    // Half the text as a stored block and the rest as LZVN, so one LZFSE stream holds two kinds of
    // block.
    size_t half = text.size() / 2;
    return storedBlock(text.substr(0, half)) + lzvnBlock(lzvnLiterals(text.substr(half)), text.size() - half) +
           LZFSE_END;
}

// ---- what a volume holds

const std::string FRAGMENTED = noise(30 * BS + 100, 7);
// 65536 bytes of noise, then 70536 bytes of text: 136072 bytes, spread over two 64 KiB blocks and
// a 5000-byte tail.
const std::string IN_RESOURCE = noise(65536, 1) + textOf(65536) + textOf(5000);

// A volume with a little of everything the reader knows.
TestVolume sampleVolume() {
    TestVolume v = emptyVolume();
    uint32_t docs = v.folder(ROOT, u"Docs");
    v.plain(docs, u"readme.txt", "read me\n");
    // 31 blocks in 30 extents, so its extents spill into three overflow records.
    v.plain(ROOT, u"fragmented.bin", FRAGMENTED, 30);
    v.plain(ROOT, u"empty", "");
    // The slash in the HFS+ name is listed as a colon, and the decomposed é keeps its combining
    // U+0301 in UTF-8.
    v.plain(v.folder(ROOT, u"cafe\u0301"), u"a/b", "a name with a slash\n");

    FileSpec link;
    // This type and creator make a symbolic link whose data fork holds the target path.
    link.type_creator = "slnkrhap";
    // write() and file() must share one id, so next_id is advanced only in the file() call.
    link.data_fork = v.write("Docs/readme.txt", v.next_id);
    v.file(ROOT, u"link", link, v.next_id++);

    // A private folder whose name starts with four NUL characters holds the inode files. It and
    // its contents are absent from the listing.
    uint32_t hidden = v.folder(ROOT, std::u16string(4, u'\0') + u"HFS+ Private Data");
    v.plain(hidden, u"iNode99", "linked bytes\n");
    FileSpec hard;
    hard.type_creator = "hlnkhfs+";
    // A hard link's special field names its inode file, iNode99 here; both links report that
    // file's 13 bytes.
    hard.special = 99;
    v.file(docs, u"hard link", hard);
    v.file(ROOT, u"another link", hard);
    // A second private folder, for directory-link targets. Neither it nor dir_40 is listed, and
    // neither are the folder link and the two journal files below.
    uint32_t dirs = v.folder(ROOT, u".HFS+ Private Directory Data\r");
    v.folder(dirs, u"dir_40");
    FileSpec folder_link;
    folder_link.type_creator = "fdrpMACS";
    v.file(docs, u"folder link", folder_link);
    v.plain(ROOT, u".journal", std::string(BS, 'j'));
    v.plain(ROOT, u".journal_info_block", std::string(BS, 'i'));

    uint32_t packed = v.folder(ROOT, u"packed");
    std::string attr_text = textOf(3000);
    v.compressed(packed, u"zlib in attribute", decmpfs(3, attr_text.size(), zlibBytes(attr_text)));
    // A zlib-type header whose payload begins with 0x0F holds the data as is.
    v.compressed(packed, u"stored in attribute", decmpfs(3, 5, "\x0f" "plain"));
    // Three resource blocks: 64 KiB of noise stored raw behind a 0xFF byte, then two zlib blocks
    // of 65536 and 5000 bytes.
    v.compressed(packed, u"in resource fork", decmpfs(4, IN_RESOURCE.size()),
                 resourceFork({"\xff" + IN_RESOURCE.substr(0, 65536), zlibBytes(IN_RESOURCE.substr(65536, 65536)),
                               zlibBytes(IN_RESOURCE.substr(131072))}));
    return v;
}

// Each folder's entries follow it, in the order their records were added. Every entry carries
// UNIX_TIME, so no line ends in " time?".
const char* const SAMPLE_LISTING =
    "D Docs\n"
    "F Docs/readme.txt 8\n"
    "F Docs/hard link 13\n"
    "F fragmented.bin 15460\n"
    "F empty 0\n"
    "D cafe\xcc\x81\n"
    "F cafe\xcc\x81/a:b 20\n"
    "L link 15\n"
    "F another link 13\n"
    "D packed\n"
    "F packed/zlib in attribute 3000\n"
    "F packed/stored in attribute 5\n"
    "F packed/in resource fork 136072\n";

// Finds an entry by its joined path. A missing path is a test failure, not an exception.
std::string contentAt(const VolumeTree& tree, const std::string& path) {
    for (const ImageEntry& e : tree.entries) {
        std::string p;
        for (size_t i = 0; i < e.path.size(); ++i) p += (i ? "/" : "") + e.path[i];
        if (p == path) return contentOf(e);
    }
    ADD_FAILURE() << path << " missing";
    return "";
}

// HFS+, HFSX, a catalog whose extents overflow, and an HFS wrapper around the volume.
std::string wrapInHfs(const std::string& volume) {
    // 4096 bytes of wrapper: the master directory block at 1024 with signature BD, 512-byte
    // allocation blocks (offset 0x14), and allocation blocks starting at sector 4.
    std::string wrapper(4096, '\0');
    std::string mdb = "BD" + std::string(0x12, '\0') + be32s(BS);
    mdb.resize(0x1C);
    mdb += be16s(4);  // allocation blocks start at sector 4
    mdb.resize(0x7C);
    // The embedded extent starts at allocation block 4. Four sectors plus four blocks of 512 bytes
    // is byte 4096, exactly where the volume is appended.
    mdb += "H+" + be16s(4) + be16s(uint32_t(volume.size() / BS));  // the embedded volume: 4 blocks further on
    wrapper.replace(1024, mdb.size(), mdb);
    return wrapper + volume;
}

TEST(HfsPlus, ReadsFoldersFilesLinksAndCompressedFilesAsTheCatalogHoldsThem) {
    struct Layout {
        const char* name;
        std::function<std::string()> make;
        const char* description;
    };
    // The same sample in four layouts must give the same listing and contents; only the wrapper
    // changes the description.
    const Layout layouts[] = {
        {"HFS+", [] { return sampleVolume().build(); }, "HFS+"},
        {"HFSX",
         [] {
             TestVolume v = sampleVolume();
             v.signature = "HX";
             return v.build();
         },
         "HFSX"},
        {"catalog in overflow extents",
         [] {
             TestVolume v = sampleVolume();
             // Twelve pieces push the catalog file's own extents past eight.
             v.catalog_pieces = 12;
             return v.build();
         },
         "HFS+"},
        {"HFS wrapper", [] { return wrapInHfs(sampleVolume().build()); }, "HFS+ in an HFS wrapper"},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        ByteSource source = memorySource(layout.make());
        EXPECT_EQ(probeHfsPlus(source), layout.description);
        VolumeTree tree = readHfsPlus(source);
        EXPECT_EQ(tree.description, layout.description);
        EXPECT_EQ(listing(tree), SAMPLE_LISTING);
        EXPECT_EQ(contentAt(tree, "Docs/readme.txt"), "read me\n");
        EXPECT_EQ(contentAt(tree, "fragmented.bin"), FRAGMENTED);
        EXPECT_EQ(contentAt(tree, "link"), "Docs/readme.txt");
        EXPECT_EQ(contentAt(tree, "Docs/hard link"), "linked bytes\n");
        EXPECT_EQ(contentAt(tree, "another link"), "linked bytes\n");
        EXPECT_EQ(contentAt(tree, "packed/zlib in attribute"), textOf(3000));
        EXPECT_EQ(contentAt(tree, "packed/stored in attribute"), "plain");
        EXPECT_EQ(contentAt(tree, "packed/in resource fork"), IN_RESOURCE);
    }
}

TEST(HfsPlus, CompressedBlocksAreDecodedWhereTheyAreRead) {
    VolumeTree tree = readHfsPlus(memorySource(sampleVolume().build()));
    const ImageEntry& packed = tree.entries.back();
    ASSERT_EQ(packed.path.back(), "in resource fork");
    // Reads that start inside one block and end in the next, back and forth.
    for (uint64_t at : {uint64_t{131000}, uint64_t{65000}, uint64_t{1}, uint64_t{130000}}) {
        std::string part(2000, '\0');
        packed.content.read(at, part.data(), part.size());
        EXPECT_EQ(part, IN_RESOURCE.substr(size_t(at), part.size())) << at;
    }
}

TEST(HfsPlus, CompressionOtherThanZlibLzvnAndLzfseIsUnsupportedAndNamed) {
    // Types 13 and 14 are named LZBITMAP and 5 is unknown. Each ends in an UnsupportedLayer naming
    // the type and the path, not in an ArchiveError.
    for (auto [type, name] : {std::pair{13u, "LZBITMAP"}, {14u, "LZBITMAP"}, {5u, "unknown"}}) {
        TestVolume v = emptyVolume();
        v.compressed(v.folder(ROOT, u"dir"), u"file", decmpfs(type, 10, "0123456789"), resourceFork({"x"}));
        try {
            readHfsPlus(memorySource(v.build()));
            ADD_FAILURE() << type;
        } catch (const UnsupportedLayer& e) {
            EXPECT_EQ(e.found, "HFS+ compression type " + std::to_string(type) + " (" + name + ") in dir/file");
        }
    }
}

TEST(HfsPlus, OnlyHfsPlusSignaturesLookLikeIt) {
    std::string volume = sampleVolume().build();
    EXPECT_EQ(probeHfsPlus(memorySource(volume)), "HFS+");
    std::string hfs = volume;
    // A plain HFS signature with no embedded HFS+ volume: the probe declines, and the reader
    // reports an unsupported layer.
    hfs.replace(1024, 2, "BD");  // plain HFS: no embedded volume
    EXPECT_EQ(probeHfsPlus(memorySource(hfs)), std::nullopt);
    EXPECT_THROW(readHfsPlus(memorySource(hfs)), UnsupportedLayer);
    // Zeros carry no signature, and 1500 bytes stop short of the end of the 512-byte header at
    // 1024.
    EXPECT_EQ(probeHfsPlus(memorySource(std::string(1536, '\0'))), std::nullopt);
    EXPECT_EQ(probeHfsPlus(memorySource(volume.substr(0, 1500))), std::nullopt);
}

// ---- damaged and hostile volumes

// The sample volume with its catalog B-tree changed by `spoil` (given each node's offset).
std::string spoiledCatalog(const std::function<void(std::string&, const std::vector<size_t>&)>& spoil) {
    // build() fills catalog_nodes, so spoil runs after it, on the finished image.
    TestVolume v = sampleVolume();
    v.build();
    spoil(v.image, v.catalog_nodes);
    return v.image;
}

// A volume holding the file "f" with this record.
std::string withFile(const FileSpec& spec) {
    TestVolume v = emptyVolume();
    v.file(ROOT, u"f", spec);
    return v.build();
}

// The fork record is used as given, with no data written, so cases can describe extents and sizes
// that point anywhere.
std::string withDataFork(const std::string& fork) {
    FileSpec spec;
    spec.data_fork = fork;
    return withFile(spec);
}

// A volume holding the fragmented file "f", its overflow records changed by `spoil`.
std::string withOverflow(const std::function<void(std::vector<std::string>&)>& spoil) {
    TestVolume v = emptyVolume();
    v.plain(ROOT, u"f", FRAGMENTED, 30);
    // Changed before build(), so the spoiled records are what the extents tree ends up holding.
    spoil(v.extents);
    return v.build();
}

// A volume holding the compressed file "c".
std::string withCompressed(const std::string& header, const std::string& resource_fork = "") {
    TestVolume v = emptyVolume();
    v.compressed(ROOT, u"c", header, resource_fork);
    return v.build();
}

// A resource fork of one zlib block, with the four bytes at `at` replaced.
std::string spoiledResourceFork(size_t at, const std::string& bytes) {
    // One block. The cases replace the resource length at 0x100, the block count at 0x104 or the
    // first block's offset at 0x108.
    std::string fork = resourceFork({zlibBytes("tiny")});
    return fork.replace(at, 4, bytes);
}

TEST(HfsPlus, LzvnAndLzfseCompressionInTheAttributeAndInTheResourceFork) {
    const std::string text = textOf(300), first = noise(65536, 3), second = textOf(5000);
    struct Case {
        const char* name;
        std::string header, resource_fork, expected;
    };
    const Case cases[] = {
        {"LZVN in the attribute", decmpfs(7, text.size(), lzvnLiterals(text)), "", text},
        {"LZVN stored in the attribute", decmpfs(7, 5, "\x06" "plain"), "", "plain"},
        {"LZVN blocks, one stored", decmpfs(8, 65536 + 5000), offsetFork({"\x06" + first, lzvnRepeat('z', 5000)}),
         first + std::string(5000, 'z')},
        {"LZFSE in the attribute", decmpfs(11, text.size(), lzfseOf(text)), "", text},
        {"LZFSE blocks", decmpfs(12, 65536 + 5000), offsetFork({lzfseOf(first), lzfseOf(second)}), first + second},
        {"LZFSE of nothing", decmpfs(12, 0), offsetFork({}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeTree tree = readHfsPlus(memorySource(withCompressed(c.header, c.resource_fork)));
        ASSERT_EQ(tree.entries.size(), 1u);
        EXPECT_EQ(tree.entries[0].size, c.expected.size());
        EXPECT_TRUE(contentOf(tree.entries[0]) == c.expected);
    }
}

TEST(HfsPlus, DamagedOrHostileVolumesEndWithAnArchiveError) {
    struct Case {
        const char* name;
        std::function<std::string()> make;
        const char* message;
    };
    const Case cases[] = {
        {"cut short", [] { return sampleVolume().build().substr(0, 64 * BS); }, "lies beyond the volume"},
        {"a block size that is no power of two",
         [] {
             std::string s = sampleVolume().build();
             // Offset 40 of the volume header is the block size.
             put32(s, 1024 + 40, 3000);
             return s;
         },
         "block size 3000"},
        {"leaf nodes linked in a loop",
         [] {
             return spoiledCatalog([](std::string& s, const std::vector<size_t>& nodes) {
                 put32(s, nodes[nodes.size() - 2], 1);  // the last leaf back to the first
             });
         },
         "catalog B-tree: the leaf nodes' links come back to node 1"},
        {"a leaf link beyond the tree",
         [] { return spoiledCatalog([](std::string& s, const std::vector<size_t>& n) { put32(s, n[1], 70000); }); },
         "catalog B-tree node 70000 lies beyond"},
        {"node size 0",
         [] {
             // Offset 18 of the header record, past the 14-byte descriptor, is the node size.
             return spoiledCatalog(
                 [](std::string& s, const std::vector<size_t>& n) { s.replace(n[0] + 14 + 18, 2, be16s(0)); });
         },
         "catalog B-tree: node size 0"},
        {"more nodes than the file holds",
         [] {
             // Offset 22 of the header record is the total node count.
             return spoiledCatalog(
                 [](std::string& s, const std::vector<size_t>& n) { put32(s, n[0] + 14 + 22, 0xFFFFFFFF); });
         },
         "4294967295 nodes of 512 bytes do not fit"},
        {"a leaf that is not a leaf",
         [] { return spoiledCatalog([](std::string& s, const std::vector<size_t>& n) { s[n[2] + 8] = 0; }); },
         "catalog B-tree node 2 is not a leaf node"},
        {"more records than a node holds",
         [] {
             // Offset 10 of the first leaf's descriptor is its record count.
             return spoiledCatalog(
                 [](std::string& s, const std::vector<size_t>& n) { s.replace(n[1] + 10, 2, be16s(300)); });
         },
         "node 1 claims 300 records"},
        {"a record beyond its node's free space",
         [] {
             // BS - 4 holds the start of record 1. Moving it to BS - 2 stretches record 0 over the
             // offset table.
             return spoiledCatalog(
                 [](std::string& s, const std::vector<size_t>& n) { s.replace(n[1] + BS - 4, 2, be16s(BS - 2)); });
         },
         "record 0 lies outside the node"},
        {"an extent beyond the volume", [] { return withDataFork(forkRecord(100, 1, {{TOTAL_BLOCKS, 1}})); },
         "f: an extent of 1 blocks at block 2048 lies beyond the volume"},
        {"more bytes than blocks", [] { return withDataFork(forkRecord(5000, 1, {{10, 1}})); },
         "f: 5000 bytes do not fit in its 1 blocks"},
        {"blocks missing from the extents", [] { return withDataFork(forkRecord(100, 5, {{10, 1}})); },
         "f: no extents for block 1 of its 5"},
        {"an overflow record holding no blocks",
         [] { return withOverflow([](std::vector<std::string>& r) { r[0].replace(12, 64, std::string(64, '\0')); }); },
         "extents overflow record of file 16 at block 9 is empty or repeated"},
        {"an overflow record given twice",
         [] { return withOverflow([](std::vector<std::string>& r) { r.push_back(r[0]); }); },
         "is empty or repeated"},
        {"overflow extents holding more blocks than the fork",
         [] { return withOverflow([](std::vector<std::string>& r) { r.back().replace(12 + 4, 4, be32s(500)); }); },
         "f: its extents hold 530 blocks, its record 31"},
        {"the catalog's overflow extents missing",
         [] {
             TestVolume v = sampleVolume();
             // The 18-block catalog in twelve pieces gives six extents of 2 blocks and six of 1.
             // The eight extents in the header cover 6 × 2 + 2 × 1 = 14 blocks, so block 14 needs
             // the overflow tree that is now gone.
             v.catalog_pieces = 12;
             v.build();
             v.image.replace(1024 + 192, 8, be64s(0));  // no extents overflow file
             return v.image;
         },
         "catalog file: no extents for block 14 of its 18"},
        {"a folder that contains itself",
         [] {
             TestVolume v = emptyVolume();
             uint32_t a = v.folder(ROOT, u"a");
             uint32_t b = v.folder(a, u"b");
             v.folder(b, u"a again", a);  // its thread now names b as its parent
             return v.build();
         },
         "a/b/a again: the folder contains itself"},
        {"the root inside a folder",
         [] {
             TestVolume v = emptyVolume();
             // The root's id is reused under a, so the root is reached from inside itself.
             v.folder(v.folder(ROOT, u"a"), u"root", ROOT);
             return v.build();
         },
         "a/root: the folder contains itself"},
        {"folders nested too deep",
         [] {
             TestVolume v = emptyVolume();
             uint32_t parent = ROOT;
             // 600 levels pass the limit of 512 that the message names.
             for (int i = 0; i < 600; ++i) parent = v.folder(parent, u"d");
             return v.build();
         },
         "folders nest deeper than 512"},
        {"no root folder",
         [] {
             TestVolume v = emptyVolume();
             // The first record is the root folder's; its thread stays.
             v.catalog.erase(v.catalog.begin());
             return v.build();
         },
         "the catalog has no root folder"},
        {"a name that is not UTF-16",
         [] {
             TestVolume v = emptyVolume();
             // A lone high surrogate followed by x is not valid UTF-16.
             v.plain(ROOT, std::u16string(1, char16_t(0xD800)) + u"x", "x");
             return v.build();
         },
         "a name in folder 2 is not UTF-16"},
        {"a name longer than its key",
         [] {
             TestVolume v = emptyVolume();
             v.plain(ROOT, u"name", "x");
             // Offset 6 of a catalog key is the name length, past the key length and the parent
             // id. The file record is second to last because its thread follows it.
             v.catalog[v.catalog.size() - 2].replace(6, 2, be16s(200));  // the file record's key
             return v.build();
         },
         "holds a name of 200 characters"},
        {"a hard link to nothing",
         [] {
             FileSpec hard;
             hard.type_creator = "hlnkhfs+";
             hard.special = 1234;
             return withFile(hard);
         },
         "f: a hard link to iNode1234, which is not there"},
        {"compressed without a compression header",
         [] {
             FileSpec spec;
             spec.owner_flags = COMPRESSED;
             return withFile(spec);
         },
         "f: compressed, but no compression header"},
        {"a compression header without its magic", [] { return withCompressed("cmpf" + le32s(3) + le64s(1)); },
         "c: its compression header is damaged"},
        {"a size far beyond the data in the attribute",
         [] { return withCompressed(decmpfs(3, uint64_t{1} << 40, zlibBytes("tiny"))); },
         "c: compressed data claims 1099511627776 bytes from"},
        {"zlib data that is damaged",
         [] {
             std::string packed = zlibBytes(textOf(2000));
             // Flipping bits in the middle of the stream makes inflation fail.
             packed[packed.size() / 2] ^= 0x55;
             return withCompressed(decmpfs(3, 2000, packed));
         },
         "c: compressed data:"},
        {"stored data shorter than its size", [] { return withCompressed(decmpfs(3, 10, "\x0f" "short")); },
         "c: compressed data stores 5 bytes for 10"},
        {"a size far beyond the resource fork's blocks",
         [] { return withCompressed(decmpfs(4, uint64_t{1} << 40), resourceFork({zlibBytes("tiny")})); },
         "c: 1 blocks listed for 1099511627776 bytes"},
        {"a block table beyond the resource fork",
         [] { return withCompressed(decmpfs(4, 1000 * 65536), spoiledResourceFork(0x104, le32s(1000))); },
         "c: its block table lies beyond its resource"},
        {"a resource beyond the resource fork",
         [] { return withCompressed(decmpfs(4, 4), spoiledResourceFork(0x100, be32s(0x7FFFFFF0))); },
         "c: its resource of 2147483632 bytes lies beyond the resource fork"},
        {"a resource header beyond the fork", [] { return withCompressed(decmpfs(4, 4), "short"); },
         "c: resource header lies beyond the end of the data"},
        {"a block beyond its resource",
         [] { return withCompressed(decmpfs(4, 4), spoiledResourceFork(0x108, le32s(0x10000000))); },
         "c: block 0 of 12 bytes at 268435456 lies beyond its resource"},
        {"a block that decodes to more than 64 KiB",
         [] {
             // The first block inflates to 70000 bytes, more than the 65536 a block may give.
             return withCompressed(decmpfs(4, 65536 + 10),
                                   resourceFork({zlibBytes(textOf(70000)), zlibBytes("0123456789")}));
         },
         "c, block 0:"},
        {"a stored block longer than 64 KiB",
         [] {
             // Behind the stored marker, textOf(65537) is one byte over the block size.
             return withCompressed(decmpfs(4, 65536 + 10),
                                   resourceFork({"\xff" + textOf(65537), zlibBytes("0123456789")}));
         },
         "c, block 0 stores 65537 bytes for 65536"},
        {"LZVN data that claims more than it can make",
         [] { return withCompressed(decmpfs(7, 137 * 13, lzvnLiterals("0123"))); },
         "c: compressed data claims 1781 bytes from 13"},
        {"LZFSE data that claims more than an attribute may",
         [] { return withCompressed(decmpfs(11, uint64_t{1} << 40, lzfseOf("0123456789ab"))); },
         "c: compressed data claims 1099511627776 bytes from"},
        {"damaged LZVN data", [] { return withCompressed(decmpfs(7, 5, lzvnLiterals("0123"))); },
         "c: compressed data: LZVN data: ends 1 bytes short of its declared size"},
        {"damaged LZFSE data", [] { return withCompressed(decmpfs(11, 20, lzfseOf("0123456789ab"))); },
         "c: compressed data: LZFSE data: 12 bytes where 20 are declared"},
        {"an LZVN stored block longer than 64 KiB",
         [] { return withCompressed(decmpfs(8, 65537), offsetFork({"\x06" + textOf(65537), "\x06" "x"})); },
         "c, block 0 stores 65537 bytes for 65536"},
        {"an offset table beyond the resource fork",
         [] { return withCompressed(decmpfs(8, 1000 * 65536), offsetFork({"\x06" "x"})); },
         "c: its table of 1001 offsets lies beyond the resource fork"},
        {"a size of nearly 2^64", [] { return withCompressed(decmpfs(12, ~uint64_t{0}), offsetFork({"x"})); },
         "offsets lies beyond the resource fork"},
        {"a block that ends before it starts",
         [] { return withCompressed(decmpfs(12, 4), offsetFork({lzfseOf("abcd")}).replace(4, 4, le32s(2))); },
         "c: block 0 ends before it starts"},
        {"a block beyond the resource fork",
         [] { return withCompressed(decmpfs(12, 4), offsetFork({lzfseOf("abcd")}).replace(4, 4, le32s(9999))); },
         "c: block 0 of 9991 bytes at 8 lies beyond the resource fork"},
        {"damaged LZFSE data in a block",
         [] { return withCompressed(decmpfs(12, 4), offsetFork({lzfseOf("abcd").substr(0, 12)})); },
         "c, block 0: LZFSE data: "},
        {"an HFS wrapper whose volume lies beyond it",
         [] {
             std::string s = wrapInHfs(sampleVolume().build());
             // Offset 0x80 of the master directory block is the embedded volume's block count;
             // 0xFFFF blocks run far past the image.
             s.replace(1024 + 0x80, 2, be16s(0xFFFF));
             return s;
         },
         "embedded volume lies beyond the end of the data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            VolumeTree tree = readHfsPlus(memorySource(c.make()));
            // Reading each entry's content makes damage in compressed data surface as well.
            for (const ImageEntry& e : tree.entries) contentOf(e);
            ADD_FAILURE() << "no error";
        } catch (const ArchiveError& e) {
            EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
            // Every message, whichever part of the volume the damage is in, starts with the same
            // prefix.
            EXPECT_EQ(e.message.rfind("HFS+ volume: ", 0), 0u) << e.message;
        }
    }
}

}  // namespace
}  // namespace dromlin
