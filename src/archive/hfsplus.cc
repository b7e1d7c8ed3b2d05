/*
 * Reads an HFS+ or HFSX volume, bare or embedded in an HFS wrapper, into a VolumeTree of
 * directories, files and symlinks. readHfsPlus reads the 512-byte header at byte 1024 and unwraps
 * a wrapper into a sub-source; readPlainHfsPlus then opens the extents-overflow B-tree first,
 * because forkSource needs its map for every later fork, and then the catalog and attributes
 * B-trees, reading only their leaf records. Catalog items are grouped by parent, hard-link targets
 * are indexed by name, and addFolder walks down from folder 2 to emit entries. Each file's content
 * is a lazy ByteSource: plain forks map extents to disk offsets, and compressed files decode their
 * attribute or resource-fork blocks when read.
 */
#include "archive/hfsplus.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "archive/lzfse.h"
#include "platform/decompress.h"
#include "platform/text.h"

namespace dromlin {
namespace {

// Prefixed to every error message by fail and readBytes.
const std::string LAYER = "HFS+ volume: ";
constexpr uint64_t HEADER_OFFSET = 1024;
constexpr uint32_t EXTENTS_FILE_ID = 3;
constexpr uint32_t CATALOG_FILE_ID = 4;
constexpr uint32_t ATTRIBUTES_FILE_ID = 8;
// The root folder's record has id 2 and parent 1; readPlainHfsPlus fails unless the catalog holds
// a folder with both.
constexpr uint32_t ROOT_PARENT_ID = 1;
constexpr uint32_t ROOT_FOLDER_ID = 2;
// The fork-type byte of an extents-overflow key, used with the file id and start block to find a
// fork's further extents.
constexpr uint8_t DATA_FORK = 0x00;
constexpr uint8_t RESOURCE_FORK = 0xFF;
// HFS times count seconds from 1904; subtracting this gives Unix seconds, so 2082844800 becomes 0.
constexpr int64_t SECONDS_1904_TO_1970 = 2082844800;
// Bounds addFolder's recursion: a path of more than 512 names fails.
constexpr size_t MAX_DEPTH = 512;
// Compressed files are cut into blocks of this size; blockCount and checkBlock use it.
constexpr uint64_t COMPRESSED_BLOCK = 65536;
// Deflate cannot make more than about 1032 bytes of one, LZVN 136 (a 2-byte match of 271); more
// claimed is a lie. LZFSE has no such bound: what it may claim in an attribute is capped instead.
constexpr uint64_t MAX_ZLIB_RATIO = 1032;
// Worked bound: 100 packed bytes may claim at most 103200 bytes by zlib or 13600 by LZVN.
constexpr uint64_t MAX_LZVN_RATIO = 136;
constexpr uint64_t MAX_LZFSE_IN_ATTRIBUTE = uint64_t{64} << 20;

// Never returns: every failure here becomes an ArchiveError named by LAYER.
[[noreturn]] void fail(const std::string& what) { throw ArchiveError{LAYER + what}; }

std::string readBytes(const ByteSource& source, uint64_t offset, size_t n, const std::string& what) {
    return readAt(source, offset, n, LAYER + what);
}

// Reads four characters as a big-endian number, so they compare directly with be32 of a type or
// creator field.
uint32_t fourCC(const char* s) { return be32(s); }

// A run of `count` allocation blocks starting at block `start` of the volume.
struct Extent {
    uint32_t start = 0;
    uint32_t count = 0;
};

// A fork as a record holds it: its length, its blocks and its first extents.
struct ForkData {
    // The fork's length in bytes, then the allocation blocks it holds in all, including those
    // found through the overflow tree.
    uint64_t size = 0;
    uint32_t blocks = 0;
    std::vector<Extent> extents;  // up to the first empty one of eight
};

// Eight extents as records store them, up to the first empty one.
std::vector<Extent> parseExtents(const char* p) {
    // Each extent takes 8 bytes, its start then its count; a count of 0 ends the list, so anything
    // after an empty slot is ignored.
    std::vector<Extent> extents;
    for (int i = 0; i < 8; ++i) {
        Extent e{be32(p + 8 * i), be32(p + 8 * i + 4)};
        if (e.count == 0) break;
        extents.push_back(e);
    }
    return extents;
}

// A fork record holds its byte length at 0, its block total at 12 and eight extents from 16.
ForkData parseFork(const char* p) { return ForkData{be64(p), be32(p + 12), parseExtents(p + 16)}; }

// What forkSource needs to place a fork on the disk: the source, the block geometry and the
// overflow extents.
struct Volume {
    ByteSource disk;
    uint32_t block_size = 0;
    uint32_t total_blocks = 0;
    // The extents-overflow tree: (file, fork, the fork's block they start at) -> the next extents.
    std::map<std::tuple<uint32_t, uint8_t, uint32_t>, std::vector<Extent>> overflow;
};

// A fork's bytes: its extents, those of the overflow tree after the first
// eight, laid end to end and cut at its length.
ByteSource forkSource(const Volume& v, const ForkData& fork, uint32_t file_id, uint8_t fork_type,
                      const std::string& what) {
    // Starts from the record's extents. When they hold fewer blocks than the fork, the overflow
    // record is keyed by the block count reached so far: a 150-block fork whose record covers 100
    // blocks looks up (file, fork, 100).
    std::vector<Extent> extents = fork.extents;
    uint64_t blocks = 0;
    for (const Extent& e : extents) blocks += e.count;
    while (blocks < fork.blocks) {
        // Every overflow record holds at least one block, so each step moves on.
        auto more = v.overflow.find({file_id, fork_type, static_cast<uint32_t>(blocks)});
        if (more == v.overflow.end())
            fail(what + ": no extents for block " + std::to_string(blocks) + " of its " +
                 std::to_string(fork.blocks));
        for (const Extent& e : more->second) blocks += e.count;
        extents.insert(extents.end(), more->second.begin(), more->second.end());
    }
    // An overflow record can also run past the fork's block total, which fails here as well.
    if (blocks != fork.blocks)
        fail(what + ": its extents hold " + std::to_string(blocks) + " blocks, its record " +
             std::to_string(fork.blocks));
    // The byte length may leave part of the last block unused, but it may not need more blocks
    // than the fork has.
    if (fork.size > uint64_t{fork.blocks} * v.block_size)
        fail(what + ": " + std::to_string(fork.size) + " bytes do not fit in its " + std::to_string(fork.blocks) +
             " blocks");

    // Maps a span of the fork to where it lies on the disk; pieces are built in fork order and
    // have no gaps, which upper_bound relies on.
    struct Piece {
        uint64_t fork_offset;
        uint64_t disk_offset;
        uint64_t length;
    };
    auto pieces = std::make_shared<std::vector<Piece>>();
    uint64_t at = 0;
    for (const Extent& e : extents) {
        // Widened to 64 bits before multiplying, so a large start block times the block size
        // cannot wrap.
        uint64_t offset = uint64_t{e.start} * v.block_size;
        uint64_t length = uint64_t{e.count} * v.block_size;
        // Each extent must lie within the header's block count and within the bytes the source
        // really has.
        if (uint64_t{e.start} + e.count > v.total_blocks || !fitsWithin(v.disk.size, offset, length))
            fail(what + ": an extent of " + std::to_string(e.count) + " blocks at block " + std::to_string(e.start) +
                 " lies beyond the volume");
        pieces->push_back({at, offset, length});
        at += length;
    }
    // Only the read function is captured, so the returned source does not hold on to the Volume.
    auto read = v.disk.read;
    // The source is cut at fork.size. Reads are expected to stay within that size, and because
    // fork.size fits in the blocks, the loop never walks past the last piece.
    return ByteSource{fork.size, [pieces, read](uint64_t offset, char* out, size_t n) {
                          if (n == 0) return;
                          // Finds the first piece that starts after the offset; the one before it
                          // holds the offset. With pieces at 0 and 8192, offset 9000 gives the
                          // second piece, 808 bytes in.
                          auto piece = std::upper_bound(pieces->begin(), pieces->end(), offset,
                                                        [](uint64_t o, const Piece& p) { return o < p.fork_offset; });
                          for (--piece; n > 0; ++piece) {
                              uint64_t within = offset - piece->fork_offset;
                              size_t take = static_cast<size_t>(std::min<uint64_t>(n, piece->length - within));
                              read(piece->disk_offset + within, out, take);
                              out += take;
                              offset += take;
                              n -= take;
                          }
                      }};
}

// ---- B-trees: only the leaf nodes are read, in the order their links give.

struct BTree {
    // The B-tree's file is its own fork source; its nodes are read from it at node_size multiples.
    ByteSource file;
    std::string what;  // "catalog B-tree"
    uint32_t node_size = 0;
    uint32_t total_nodes = 0;
    uint32_t first_leaf = 0;
};

BTree openBTree(const ByteSource& file, const std::string& what) {
    // Node 0 starts with a 14-byte descriptor whose kind byte at 8 is 1 for a header node. The
    // header record follows it: first leaf at +10, node size at +18, node count at +22.
    std::string head = readBytes(file, 0, 512, what + " header node");
    if (static_cast<signed char>(head[8]) != 1) fail(what + ": node 0 is not a header node");
    const char* record = head.data() + 14;
    BTree tree{file, what, be16(record + 18), be32(record + 22), be32(record + 10)};
    // The node size must be a power of two from 512 to 32768.
    if (tree.node_size < 512 || tree.node_size > 32768 || (tree.node_size & (tree.node_size - 1)))
        fail(what + ": node size " + std::to_string(tree.node_size));
    // Checking total_nodes * node_size against the file keeps every node below total_nodes inside
    // it, so forEachLeafRecord only needs to check n.
    if (tree.total_nodes == 0 || tree.total_nodes > file.size / tree.node_size)
        fail(what + ": " + std::to_string(tree.total_nodes) + " nodes of " + std::to_string(tree.node_size) +
             " bytes do not fit in its " + std::to_string(file.size) + " bytes");
    return tree;
}

// Calls `fn` with every record of every leaf node, each node read once.
void forEachLeafRecord(const BTree& tree, const std::function<void(std::string_view)>& fn) {
    // Marks the leaf nodes already visited, so a chain whose links loop fails instead of running
    // forever.
    std::vector<bool> seen(tree.total_nodes);
    // A link of 0 ends the chain; node 0 is the header node and is never a leaf.
    for (uint32_t n = tree.first_leaf; n != 0;) {
        std::string name = tree.what + " node " + std::to_string(n);
        if (n >= tree.total_nodes) fail(name + " lies beyond its " + std::to_string(tree.total_nodes) + " nodes");
        if (seen[n]) fail(tree.what + ": the leaf nodes' links come back to node " + std::to_string(n));
        seen[n] = true;
        std::string node = readBytes(tree.file, uint64_t{n} * tree.node_size, tree.node_size, name);
        // Kind -1 marks a leaf; an index or map node reached by a link fails.
        if (static_cast<signed char>(node[8]) != -1) fail(name + " is not a leaf node");
        uint32_t count = be16(node.data() + 10);
        // The 14-byte descriptor and count+1 two-byte offsets, the extra one marking free space,
        // must fit. In a 512-byte node, 249 records need 514 bytes and fail.
        if (14 + 2 * (count + 1) > tree.node_size) fail(name + " claims " + std::to_string(count) + " records");
        uint32_t table = tree.node_size - 2 * (count + 1);  // where the record offsets start
        for (uint32_t i = 0; i < count; ++i) {
            // Record i's offset lies 2*(i+1) bytes from the node's end; the next offset, or the
            // free-space one after the last record, is where it ends.
            uint32_t start = be16(node.data() + tree.node_size - 2 * (i + 1));
            uint32_t end = be16(node.data() + tree.node_size - 2 * (i + 2));
            // A record must start after the descriptor, not end before it starts, and end before
            // the offset table.
            if (start < 14 || start > end || end > table)
                fail(name + ": record " + std::to_string(i) + " lies outside the node");
            fn(std::string_view(node.data() + start, end - start));
        }
        // The forward link sits at the start of the descriptor.
        n = be32(node.data());
    }
}

// ---- the catalog

struct Item {
    // Built from a catalog folder or file record; threads never become items.
    bool folder = false;
    uint32_t parent = 0;
    uint32_t id = 0;
    std::string name;
    // Kept as raw bytes; later readers take times, flags, forks and Finder info from fixed offsets
    // in it.
    std::string record;  // the folder or file record's bytes
};

// The bytes of a folder and of a file record that readCatalog keeps and checks for.
constexpr size_t FOLDER_RECORD_SIZE = 88;
constexpr size_t FILE_RECORD_SIZE = 248;

// The key's units are big-endian UTF-16; the FE FF byte-order mark prepended here says so to the
// converter.
std::string nameFromUtf16(std::string_view units, uint32_t parent) {
    std::string out, error;
    if (!utf16ToUtf8("\xFE\xFF" + std::string(units), out, error))
        fail("a name in folder " + std::to_string(parent) + " is not UTF-16: " + error);
    // Paths are joined with '/', so a '/' inside a name would split it; it is shown as ':'
    // instead.
    std::replace(out.begin(), out.end(), '/', ':');
    return out;
}

std::vector<Item> readCatalog(const BTree& tree) {
    std::vector<Item> items;
    forEachLeafRecord(tree, [&](std::string_view r) {
        // A catalog key holds its length at 0, the parent id at 2, the name's unit count at 6 and
        // the units from 8. The check also makes sure two bytes follow the key for the record
        // type.
        uint32_t key_length = r.size() >= 2 ? be16(r.data()) : 0;
        if (key_length < 6 || 2 + key_length + 2 > r.size()) fail("a catalog record's key is damaged");
        Item item;
        item.parent = be32(r.data() + 2);
        uint32_t units = be16(r.data() + 6);
        // A name may have at most 255 units, and they must fit inside the key.
        if (units > 255 || 6 + 2 * units > key_length)
            fail("a catalog key in folder " + std::to_string(item.parent) + " holds a name of " +
                 std::to_string(units) + " characters");
        std::string_view data = r.substr(2 + key_length);
        uint16_t type = be16(data.data());
        // Type 1 is a folder and 2 a file; every other type is skipped.
        if (type != 1 && type != 2) return;  // the threads: paths are made from the keys downwards
        item.folder = type == 1;
        item.name = nameFromUtf16(r.substr(8, 2 * units), item.parent);
        if (data.size() < (item.folder ? FOLDER_RECORD_SIZE : FILE_RECORD_SIZE))
            fail("the catalog record of " + item.name + " is cut short");
        // The item's own id sits at byte 8 of both folder and file records.
        item.id = be32(data.data() + 8);
        item.record = std::string(data.substr(0, item.folder ? FOLDER_RECORD_SIZE : FILE_RECORD_SIZE));
        items.push_back(std::move(item));
    });
    return items;
}

// The inline com.apple.decmpfs attributes by file, and the files whose one lies in extents.
struct CompressionHeaders {
    std::map<uint32_t, std::string> inline_headers;
    std::set<uint32_t> in_extents;
};

CompressionHeaders readCompressionAttributes(const BTree& tree) {
    // The attribute name as it appears in keys: UTF-16BE, each ASCII character after a zero byte,
    // built once.
    static const std::string name = [] {
        std::string s;
        for (char c : std::string("com.apple.decmpfs")) s += std::string{'\0', c};
        return s;
    }();
    CompressionHeaders found;
    forEachLeafRecord(tree, [&](std::string_view r) {
        // An attribute key holds the file id at 4, a start block at 8, the name length at 12 and
        // the name from 14; four bytes must follow it for the record type.
        uint32_t key_length = r.size() >= 2 ? be16(r.data()) : 0;
        if (key_length < 12 || 2 + key_length + 4 > r.size()) fail("an attribute record's key is damaged");
        uint32_t file = be32(r.data() + 4);
        uint32_t units = be16(r.data() + 12);
        if (12 + 2 * units > key_length) fail("an attribute key of file " + std::to_string(file) + " is damaged");
        // Only the compression attribute, and only its record with start block 0, is kept.
        if (r.substr(14, 2 * units) != name || be32(r.data() + 8) != 0) return;
        std::string_view data = r.substr(2 + key_length);
        uint32_t type = be32(data.data());
        // Type 0x20 keeps the header in extents; its file is only noted, so setContent can report
        // it as unsupported.
        if (type == 0x20) {
            found.in_extents.insert(file);
            return;
        }
        // Type 0x10 holds its data inline: length at 12, data from 16. The size check comes first
        // so that size() - 16 cannot wrap.
        if (type != 0x10 || data.size() < 16 || be32(data.data() + 12) > data.size() - 16)
            fail("the compression attribute of file " + std::to_string(file) + " is damaged");
        found.inline_headers[file] = std::string(data.substr(16, be32(data.data() + 12)));
    });
    return found;
}

// ---- HFS+ compression

enum class Method { Zlib, Lzvn, Lzfse };

// A block of `method`, or the bytes as they are after a marker byte: for zlib one whose low
// half is 0xF (which no zlib stream starts with), for LZVN its end-of-stream opcode.
std::string decodeChunk(Method method, std::string_view packed, size_t size, const std::string& what) {
    // Empty input decodes only to nothing; any expected size above 0 fails.
    if (packed.empty()) {
        if (size == 0) return {};
        fail(what + " is empty");
    }
    // A stored chunk must be exactly the marker byte plus `size` bytes.
    if ((method == Method::Zlib && (packed[0] & 0x0F) == 0x0F) || (method == Method::Lzvn && packed[0] == 0x06)) {
        if (packed.size() - 1 != size)
            fail(what + " stores " + std::to_string(packed.size() - 1) + " bytes for " + std::to_string(size));
        return std::string(packed.substr(1));
    }
    // Decoder errors are raised again with this chunk's label, so all failures read the same way.
    try {
        switch (method) {
            case Method::Zlib: return decompressExactly(Compression::Zlib, packed, size);
            case Method::Lzvn: return decodeLzvn(packed, size);
            case Method::Lzfse: return decodeLzfse(packed, size);
        }
    } catch (const DecompressError& e) {
        fail(what + ": " + e.message);
    } catch (const ArchiveError& e) {
        fail(what + ": " + e.message);
    }
    return {};
}

// The data held in the attribute itself, decoded on the first read.
ByteSource attributeContent(Method method, std::string packed, uint64_t size, const std::string& what) {
    // zlib and LZVN are bounded by their ratio to the packed size; LZFSE only by its fixed cap.
    uint64_t most = method == Method::Zlib   ? packed.size() * MAX_ZLIB_RATIO
                    : method == Method::Lzvn ? packed.size() * MAX_LZVN_RATIO
                                             : MAX_LZFSE_IN_ATTRIBUTE;
    if (size > most) fail(what + " claims " + std::to_string(size) + " bytes from " + std::to_string(packed.size()));
    // Shared by every copy of the returned source, so the data is decoded once, on the first read.
    auto decoded = std::make_shared<std::optional<std::string>>();
    return ByteSource{size, [method, decoded, packed, size, what](uint64_t offset, char* out, size_t n) {
                          if (!*decoded) *decoded = decodeChunk(method, packed, static_cast<size_t>(size), what);
                          // Decoded bytes are copied from the cached string at the read's offset.
                          std::memcpy(out, (*decoded)->data() + offset, n);
                      }};
}

// Without the overflow of rounding up a size near 2^64.
uint64_t blockCount(uint64_t size) { return size / COMPRESSED_BLOCK + (size % COMPRESSED_BLOCK != 0); }

struct Block {
    // Where the block's packed bytes start, and how many there are.
    uint64_t offset = 0;  // in the resource fork
    uint64_t length = 0;
};

// A block of `packed` bytes at `offset` of what holds it, `within` bytes long and named
// `holder` ("its resource", "the resource fork"); the most a block's encoding takes is a
// little over its 64 KiB.
void checkBlock(uint64_t i, uint64_t offset, uint64_t packed, uint64_t within, const std::string& holder,
                const std::string& what) {
    // The block must lie inside its holder and take at most 64 KiB plus 1024 bytes.
    if (!fitsWithin(within, offset, packed) || packed > COMPRESSED_BLOCK + 1024)
        fail(what + ": block " + std::to_string(i) + " of " + std::to_string(packed) + " bytes at " +
             std::to_string(offset) + " lies beyond " + holder);
}

// The file's 64 KiB blocks (checked), decoded as they are read.
ByteSource blockContent(Method method, const ByteSource& fork, std::vector<Block> blocks, uint64_t size,
                        const std::string& what) {
    // Each block is read and decoded only when its index is asked for; its packed place comes from
    // `blocks`, which the callers fill with one Block per index.
    return blockSource(size, COMPRESSED_BLOCK, [method, fork, blocks, what](uint64_t index, size_t length) {
        std::string label = what + ", block " + std::to_string(index);
        const Block& b = blocks[static_cast<size_t>(index)];
        return decodeChunk(method, readBytes(fork, b.offset, static_cast<size_t>(b.length), label), length, label);
    });
}

// zlib's resource fork: a resource header, then at its data offset the length of the one
// resource and the resource itself, a table of blocks (little-endian count, then offset and
// length pairs from the table's start).
ByteSource resourceContent(const ByteSource& fork, uint64_t size, const std::string& what) {
    // The resource header gives the data offset at 0 and the data length at 8, both big-endian.
    // The block table starts 4 bytes past the data offset, after the resource's length.
    std::string header = readBytes(fork, 0, 16, what + ": resource header");
    uint64_t table = uint64_t{be32(header.data())} + 4;
    uint64_t data_length = be32(header.data() + 8);
    std::string length = readBytes(fork, table - 4, 4, what + ": resource length");
    uint64_t resource = be32(length.data());
    // The resource must hold at least the 4-byte block count, fit in the data length after its own
    // length field, and lie inside the fork.
    if (resource + 4 > data_length || !fitsWithin(fork.size, table, resource) || resource < 4)
        fail(what + ": its resource of " + std::to_string(resource) + " bytes lies beyond the resource fork");
    uint64_t count = blockCount(size);
    // The listed count must equal what the file's size needs, so that every index blockSource asks
    // for exists.
    uint32_t listed = le32(readBytes(fork, table, 4, what + ": block table").data());
    if (listed != count)
        fail(what + ": " + std::to_string(listed) + " blocks listed for " + std::to_string(size) + " bytes");
    // The count and eight bytes per block must fit in the resource: 200000 bytes make 4 blocks and
    // a 36-byte table.
    if (4 + 8 * count > resource) fail(what + ": its block table lies beyond its resource");
    std::string entries = readBytes(fork, table + 4, static_cast<size_t>(8 * count), what + ": block table");
    std::vector<Block> blocks;
    for (uint64_t i = 0; i < count; ++i) {
        // Offsets are counted from the table's start, so each block lies at table + offset in the
        // fork.
        uint64_t offset = le32(entries.data() + 8 * i), packed = le32(entries.data() + 8 * i + 4);
        checkBlock(i, offset, packed, resource, "its resource", what);
        blocks.push_back(Block{table + offset, packed});
    }
    return blockContent(Method::Zlib, fork, std::move(blocks), size, what);
}

// LZVN's and LZFSE's resource fork: the little-endian offsets of each block and of the end,
// then the blocks.
ByteSource offsetContent(Method method, const ByteSource& fork, uint64_t size, const std::string& what) {
    uint64_t count = blockCount(size);
    // The table needs 4 * (count + 1) bytes. A 100-byte fork allows at most 24 blocks, whose 25
    // offsets take all 100 bytes.
    if (count >= fork.size / 4)
        fail(what + ": its table of " + std::to_string(count + 1) + " offsets lies beyond the resource fork");
    std::string table = readBytes(fork, 0, static_cast<size_t>(4 * (count + 1)), what + ": block table");
    std::vector<Block> blocks;
    for (uint64_t i = 0; i < count; ++i) {
        // Block i runs from offset i to offset i + 1, both counted from the fork's start.
        uint64_t start = le32(table.data() + 4 * i), end = le32(table.data() + 4 * i + 4);
        if (end < start) fail(what + ": block " + std::to_string(i) + " ends before it starts");
        checkBlock(i, start, end - start, fork.size, "the resource fork", what);
        blocks.push_back(Block{start, end - start});
    }
    return blockContent(method, fork, std::move(blocks), size, what);
}

// Names a type only for the message of an unsupported one.
const char* compressionTypeName(uint32_t type) {
    switch (type) {
        case 13:
        case 14: return "LZBITMAP";
        default: return "unknown";
    }
}

// ---- from the catalog to entries

struct Reader {
    Volume volume;
    std::vector<Item> items;
    // Indexes into `items`, filled by readPlainHfsPlus before the walk.
    std::map<uint32_t, std::vector<size_t>> children;  // folder -> its items, in catalog order
    // Names of the hard-link target folder's children, mapped to their index in `items`.
    std::map<std::string, size_t> inodes;              // hard-link targets by name
    CompressionHeaders compression;
    // Folders already walked; a second visit fails.
    std::set<uint32_t> folders_seen;
    VolumeTree tree;
};

std::string pathText(const std::vector<std::string>& path) { return joinWords(path, "/"); }

// A time of 0 means none and gives no mtime.
std::optional<int64_t> unixTime(uint32_t hfs_time) {
    if (hfs_time == 0) return std::nullopt;
    return int64_t{hfs_time} - SECONDS_1904_TO_1970;
}

// The root's hidden folders of hard-link targets, of files and of folders.
const std::string FILE_LINK_TARGETS("\0\0\0\0HFS+ Private Data", 21);
const std::string FOLDER_LINK_TARGETS = ".HFS+ Private Directory Data\r";

// Only checked for the root's children, so an item of the same name in any other folder is listed.
bool isPrivate(const Item& item) {
    return item.name == FILE_LINK_TARGETS || item.name == FOLDER_LINK_TARGETS || item.name == ".journal" ||
           item.name == ".journal_info_block";
}

// A file record's data: its data fork, or what HFS+ compression made of it.
void setContent(const Reader& r, const Item& file, const std::string& path, ImageEntry& entry) {
    const char* record = file.record.data();
    // Bit 0x20 of the byte at 41 of a file record marks the file as compressed.
    constexpr unsigned char COMPRESSED = 0x20;  // in the BSD owner flags
    if (!(static_cast<unsigned char>(record[41]) & COMPRESSED)) {
        // An uncompressed file's content is its data fork, whose record starts at byte 88.
        ForkData data = parseFork(record + 88);
        entry.size = data.size;
        entry.content = forkSource(r.volume, data, file.id, DATA_FORK, path);
        return;
    }
    if (r.compression.in_extents.count(file.id))
        throw UnsupportedLayer{"an HFS+ compressed file whose compression header lies outside the attributes "
                               "B-tree (" + path + ")"};
    auto header = r.compression.inline_headers.find(file.id);
    if (header == r.compression.inline_headers.end()) fail(path + ": compressed, but no compression header");
    const std::string& h = header->second;
    // The header must hold the "fpmc" magic, the type at 4 and the size at 8 (both little-endian)
    // before any data.
    if (h.size() < 16 || h.compare(0, 4, "fpmc") != 0) fail(path + ": its compression header is damaged");
    uint32_t type = le32(h.data() + 4);
    entry.size = le64(h.data() + 8);
    // Types 3 and 4 are zlib, 7 and 8 LZVN, 11 and 12 LZFSE; any other type is unsupported.
    std::optional<Method> method = type == 3 || type == 4 ? Method::Zlib
                                   : type == 7 || type == 8 ? Method::Lzvn
                                   : type == 11 || type == 12 ? std::optional{Method::Lzfse}
                                                              : std::nullopt;
    if (!method)
        throw UnsupportedLayer{"HFS+ compression type " + std::to_string(type) + " (" + compressionTypeName(type) +
                               ") in " + path};
    // The odd types keep their data after the 16-byte header; 4, 8 and 12 keep it in the resource
    // fork, whose record starts at byte 168.
    if (type % 4 == 3) {  // 3, 7, 11: in the attribute
        entry.content = attributeContent(*method, h.substr(16), entry.size, path + ": compressed data");
        return;
    }
    ForkData fork = parseFork(record + 168);
    ByteSource resource = forkSource(r.volume, fork, file.id, RESOURCE_FORK, path + ": resource fork");
    // zlib's fork holds a resource with a block table; LZVN's and LZFSE's start with a table of
    // offsets.
    entry.content = *method == Method::Zlib ? resourceContent(resource, entry.size, path)
                                            : offsetContent(*method, resource, entry.size, path);
}

void addFile(Reader& r, const Item& item, const std::vector<std::string>& path) {
    const Item* file = &item;
    std::string text = pathText(path);
    // The type and creator codes of the file record's Finder information.
    uint32_t type = be32(item.record.data() + 48);
    uint32_t creator = be32(item.record.data() + 52);
    // Folder hard links make no entry at all.
    if (type == fourCC("fdrp") && creator == fourCC("MACS")) return;  // a folder hard link
    if (type == fourCC("hlnk") && creator == fourCC("hfs+")) {
        // A file hard link names its target by the number at byte 44: 17 there means the private
        // folder's item "iNode17".
        std::string target = "iNode" + std::to_string(be32(item.record.data() + 44));
        auto found = r.inodes.find(target);
        if (found == r.inodes.end()) fail(text + ": a hard link to " + target + ", which is not there");
        // From here the target gives kind, time and content, while the path stays the link's.
        file = &r.items[found->second];
        if (file->folder) fail(text + ": a hard link to " + target + ", which is a folder");
        type = be32(file->record.data() + 48);
        creator = be32(file->record.data() + 52);
    }
    ImageEntry entry;
    entry.kind = type == fourCC("slnk") && creator == fourCC("rhap") ? ImageEntry::Symlink : ImageEntry::File;
    entry.path = path;
    // The time at byte 16 of the record is the one taken as mtime.
    entry.mtime = unixTime(be32(file->record.data() + 16));
    setContent(r, *file, text, entry);
    r.tree.entries.push_back(std::move(entry));
}

void addFolder(Reader& r, uint32_t folder, const std::vector<std::string>& path) {
    if (path.size() > MAX_DEPTH) fail(pathText(path) + ": folders nest deeper than " + std::to_string(MAX_DEPTH));
    // The same folder id met twice, by a loop or by repeated ids, fails.
    if (!r.folders_seen.insert(folder).second) fail(pathText(path) + ": the folder contains itself");
    auto children = r.children.find(folder);
    if (children == r.children.end()) return;
    for (size_t index : children->second) {
        const Item& item = r.items[index];
        // The private folders and journal files at the root are left out, with all they hold.
        if (folder == ROOT_FOLDER_ID && isPrivate(item)) continue;
        std::vector<std::string> child = path;
        child.push_back(item.name);
        if (!item.folder) {
            addFile(r, item, child);
            continue;
        }
        // A folder's entry is pushed before its contents, so every parent comes before its
        // children.
        ImageEntry entry;
        entry.kind = ImageEntry::Directory;
        entry.path = child;
        entry.mtime = unixTime(be32(item.record.data() + 16));
        r.tree.entries.push_back(std::move(entry));
        addFolder(r, item.id, child);
    }
}

std::optional<BTree> openSpecialFile(const Volume& v, const char* fork_field, uint32_t file_id,
                                     const std::string& what) {
    // An empty fork means the volume has no such file; only the catalog is then required.
    ForkData fork = parseFork(fork_field);
    if (fork.size == 0) return std::nullopt;
    return openBTree(forkSource(v, fork, file_id, DATA_FORK, what + " file"), what + " B-tree");
}

VolumeTree readPlainHfsPlus(const ByteSource& source, const std::string& header) {
    const char* h = header.data();
    bool hfsx = header.compare(0, 2, "HX") == 0;
    // "H+" volumes must be version 4, "HX" version 5.
    if (be16(h + 2) != (hfsx ? 5 : 4)) fail("version " + std::to_string(be16(h + 2)) + " of " + header.substr(0, 2));
    Reader r;
    r.volume.disk = source;
    // Block size at 40 and block count at 44 of the header: a power of two from 512 bytes to 1
    // MiB.
    r.volume.block_size = be32(h + 40);
    r.volume.total_blocks = be32(h + 44);
    uint32_t bs = r.volume.block_size;
    if (bs < 512 || bs > (1u << 20) || (bs & (bs - 1))) fail("block size " + std::to_string(bs));

    // Read first, while the overflow map is still empty, so this file itself must fit in its
    // record's eight extents; every fork opened later can use the map.
    if (auto extents = openSpecialFile(r.volume, h + 192, EXTENTS_FILE_ID, "extents overflow")) {
        std::map<std::tuple<uint32_t, uint8_t, uint32_t>, std::vector<Extent>> overflow;
        forEachLeafRecord(*extents, [&](std::string_view rec) {
            // An overflow record is a 10-byte key (fork type at 2, file at 4, start block at 8)
            // and eight extents from 12: 76 bytes in all.
            if (rec.size() < 76 || be16(rec.data()) != 10) fail("an extents overflow record is damaged");
            uint32_t file = be32(rec.data() + 4);
            std::vector<Extent> more = parseExtents(rec.data() + 12);
            auto key = std::make_tuple(file, static_cast<uint8_t>(rec[2]), be32(rec.data() + 8));
            // An empty record would keep forkSource from moving on; a repeated key would make its
            // lookup ambiguous.
            if (more.empty() || !overflow.emplace(key, std::move(more)).second)
                fail("the extents overflow record of file " + std::to_string(file) + " at block " +
                     std::to_string(std::get<2>(key)) + " is empty or repeated");
        });
        r.volume.overflow = std::move(overflow);
    }
    std::optional<BTree> catalog = openSpecialFile(r.volume, h + 272, CATALOG_FILE_ID, "catalog");
    if (!catalog) fail("the catalog is empty");
    r.items = readCatalog(*catalog);
    if (auto attributes = openSpecialFile(r.volume, h + 352, ATTRIBUTES_FILE_ID, "attributes"))
        r.compression = readCompressionAttributes(*attributes);

    // Groups every item under its parent, in catalog order, and checks that the root folder is
    // there.
    bool has_root = false;
    for (size_t i = 0; i < r.items.size(); ++i) {
        const Item& item = r.items[i];
        has_root |= item.folder && item.parent == ROOT_PARENT_ID && item.id == ROOT_FOLDER_ID;
        r.children[item.parent].push_back(i);
    }
    if (!has_root) fail("the catalog has no root folder");
    // Link targets come from the children of root's FILE_LINK_TARGETS folder; emplace keeps the
    // first of any duplicate name.
    for (size_t i : r.children[ROOT_FOLDER_ID]) {
        const Item& targets = r.items[i];
        if (!targets.folder || targets.name != FILE_LINK_TARGETS) continue;
        for (size_t j : r.children[targets.id]) r.inodes.emplace(r.items[j].name, j);
    }
    r.tree.description = hfsx ? "HFSX" : "HFS+";
    addFolder(r, ROOT_FOLDER_ID, {});
    return std::move(r.tree);
}

bool isHfsPlusSignature(const std::string& header) {
    return header.compare(0, 2, "H+") == 0 || header.compare(0, 2, "HX") == 0;
}

// An HFS volume whose only file system is the HFS+ one it embeds.
bool isWrapper(const std::string& header) {
    // An HFS master directory block ("BD") whose embedded signature at 0x7C is "H+"; an embedded
    // HFSX is not counted as a wrapper.
    return header.compare(0, 2, "BD") == 0 && header.compare(0x7C, 2, "H+") == 0;
}

}  // namespace

std::optional<std::string> probeHfsPlus(const ByteSource& volume) {
    // A volume too short to hold the header is not HFS+.
    if (!fitsWithin(volume.size, HEADER_OFFSET, 512)) return std::nullopt;
    std::string header = readAt(volume, HEADER_OFFSET, 512, "HFS+ volume header");
    if (isWrapper(header)) return "HFS+ in an HFS wrapper";
    if (!isHfsPlusSignature(header)) return std::nullopt;
    return header.compare(0, 2, "HX") == 0 ? "HFSX" : "HFS+";
}

VolumeTree readHfsPlus(const ByteSource& volume) {
    std::string header = readBytes(volume, HEADER_OFFSET, 512, "volume header");
    if (isHfsPlusSignature(header)) return readPlainHfsPlus(volume, header);
    // A bare HFS volume that embeds no HFS+ is unsupported rather than damaged.
    if (header.compare(0, 2, "BD") != 0) fail("no HFS+ signature at byte 1024");
    if (!isWrapper(header)) throw UnsupportedLayer{"an HFS volume (not HFS+)"};
    const char* h = header.data();
    // The wrapper's allocation block size at 0x14 must be a nonzero multiple of 512.
    uint64_t allocation_block = be32(h + 0x14);
    if (allocation_block == 0 || allocation_block % 512)
        fail("HFS wrapper block size " + std::to_string(allocation_block));
    // The embedded volume starts at the wrapper's first allocation-block sector (0x1C) times 512
    // plus its start block (0x7E) times the block size: sector 16, block 2 and 4096-byte blocks
    // give 16384. Its length is the block count at 0x80.
    uint64_t offset = uint64_t{be16(h + 0x1C)} * 512 + be16(h + 0x7E) * allocation_block;
    ByteSource embedded = subSource(volume, offset, be16(h + 0x80) * allocation_block, LAYER + "embedded volume");
    std::string inner = readBytes(embedded, HEADER_OFFSET, 512, "embedded volume header");
    // isWrapper only accepts "H+", so the inner header must say so too.
    if (inner.compare(0, 2, "H+") != 0) fail("the HFS wrapper's embedded volume has no HFS+ signature");
    VolumeTree tree = readPlainHfsPlus(embedded, inner);
    tree.description += " in an HFS wrapper";
    return tree;
}

}  // namespace dromlin
