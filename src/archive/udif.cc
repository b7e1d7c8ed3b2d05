#include "archive/udif.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "archive/adc.h"
#include "archive/lzfse.h"
#include "platform/decompress.h"
#include "platform/plist.h"
#include "platform/signals.h"

namespace dromlin {

namespace {

constexpr size_t TRAILER_SIZE = 512;
constexpr size_t TABLE_HEADER_SIZE = 204;
constexpr size_t CHUNK_SIZE = 40;
// hdiutil's property lists take a few hundred KiB; this much would describe millions of chunks.
constexpr uint64_t MAX_PLIST_BYTES = 16 << 20;
// hdiutil's compressed chunks decode to 1 MiB at most; each is decoded whole, so its size is bounded.
constexpr uint64_t MAX_CHUNK_SECTORS = 32768;
// Raw chunks may be long: they are read in pieces of this many sectors.
constexpr uint64_t RAW_PIECE_SECTORS = 2048;
// 512 TiB: keeps every byte offset of the disk far from overflowing.
constexpr uint64_t MAX_DISK_SECTORS = uint64_t{1} << 40;
// Decoded chunks kept for reads that come back to them (a file system's tables, short files).
constexpr size_t CACHE_BYTES = 8 << 20;
// Chunks decoded ahead of the reader, waiting or in flight, for each worker.
constexpr size_t AHEAD_PER_WORKER = 2;
// Buffers of decoded chunks kept for the next ones: fresh pages for every
// chunk cost more than decoding it, above all on threads of their own.
constexpr size_t SPARE_BUFFERS = 8;

enum ChunkType : uint32_t {
    ZeroFill = 0,
    Raw = 1,
    Ignore = 2,
    Comment = 0x7FFFFFFE,
    Adc = 0x80000004,
    Zlib = 0x80000005,
    Bzip2 = 0x80000006,
    Lzfse = 0x80000007,
    Lzma = 0x80000008,
    End = 0xFFFFFFFF,
};

constexpr uint32_t CHECKSUM_CRC32 = 2;

[[noreturn]] void fail(const std::string& what) { throw ArchiveError{"UDIF image: " + what}; }

// A checksum field: u32 type, u32 bits, 128 bytes; only CRC-32 is checked.
std::optional<uint32_t> crcField(const char* p) {
    if (be32(p) != CHECKSUM_CRC32) return std::nullopt;
    return be32(p + 8);
}

// The CRC-32 of what `crc` covers followed by `n` zero bytes: zeros only
// shift the register, so this costs the same for a sector and a terabyte.
uint32_t extendByZeros(uint32_t crc, uint64_t n) { return ~crc32Combine(~crc, 0, n); }

// A run of the disk whose bytes come from the data fork: a compressed chunk,
// or up to RAW_PIECE_SECTORS of a raw one.
struct Piece {
    uint64_t start = 0;  // on the disk
    uint64_t length = 0;
    uint64_t packed_offset = 0;  // in the image file
    uint64_t packed_length = 0;
    uint32_t type = 0;
    size_t table = 0;
    uint64_t chunk = 0;
    std::optional<uint32_t> crc;         // of the decoded bytes, once decoded
    std::optional<uint32_t> packed_crc;  // of the bytes in the data fork, once read
};

struct Run {
    uint64_t start = 0;
    uint64_t length = 0;
};

struct Table {
    std::string name;
    Run range;                      // bytes on the disk
    std::optional<uint32_t> crc;    // of its sectors, ignored chunks left out
    std::vector<Run> ignored;       // in disk order
    std::vector<size_t> pieces;     // in disk order
};

struct CacheEntry {
    size_t piece = 0;
    std::shared_ptr<std::string> bytes;
    uint64_t used = 0;
};

// A piece read from the data fork and decoded, with its checksums.
struct Decoded {
    std::string bytes;
    uint32_t packed_crc = 0;
    uint32_t crc = 0;
};

// A piece handed to the workers: waiting, being decoded, or done.
struct Ahead {
    bool done = false;
    Decoded decoded;
    std::exception_ptr error;  // what decoding it threw, thrown again where the reader takes it
};

// The workers that decode the pieces after the one being read, so that the
// reader finds them ready in disk order. They touch only what opening fixed
// (the data fork, the pieces' places and types), and `queue` and `ahead`
// under `ahead_lock`; the reader takes a result under `lock` and files its checksums.
struct Workers {
    std::mutex ahead_lock;
    std::condition_variable wake, ready;
    std::deque<size_t> queue;
    std::map<size_t, Ahead> ahead;  // by piece
    std::vector<std::string> spare;  // buffers the cache let go of
    std::vector<std::thread> threads;
    bool stopping = false;
};

struct Image {
    ByteSource dmg;
    Run fork;
    std::optional<uint32_t> fork_crc;
    std::vector<Table> tables;
    std::vector<Piece> pieces;  // in disk order
    std::mutex lock;
    std::vector<CacheEntry> cache;
    size_t cached_bytes = 0;
    uint64_t clock = 0;
    std::string packed;  // the reader's room for a chunk's data
    unsigned worker_count = 0;  // 0: every piece is decoded where it is read
    Workers workers;  // last: stopped before what they read goes

    ~Image() {
        {
            std::lock_guard<std::mutex> held(workers.ahead_lock);
            workers.stopping = true;
            workers.queue.clear();
        }
        workers.wake.notify_all();
        for (std::thread& t : workers.threads) t.join();
    }
};

std::string pieceName(const Image& image, const Piece& p) {
    const Table& t = image.tables[p.table];
    return "chunk " + std::to_string(p.chunk) + " of table " + std::to_string(p.table) + " (" + t.name + ")";
}

void decode(const Piece& p, const std::string& packed, std::string& out) {
    size_t size = static_cast<size_t>(p.length);
    out.resize(size);
    switch (p.type) {
        case Adc: out = decodeAdc(packed, size); break;
        case Zlib: decompressInto(Compression::Zlib, packed, out); break;
        case Bzip2: decompressInto(Compression::Bzip2, packed, out); break;
        case Lzfse: out = decodeLzfse(packed, size); break;
        case Lzma: decompressInto(Compression::Xz, packed, out); break;
        default: out.assign(packed);
    }
}

std::string spareBuffer(Workers& w) {
    std::lock_guard<std::mutex> held(w.ahead_lock);
    if (w.spare.empty()) return {};
    std::string b = std::move(w.spare.back());
    w.spare.pop_back();
    return b;
}

// Reads only what opening fixed (the chunk lies within the file), into the
// caller's `packed` and a spare buffer: safe on any thread.
Decoded decodePiece(Image& image, const Piece& p, std::string& packed) {
    std::string where = pieceName(image, p);
    Decoded d;
    packed.resize(static_cast<size_t>(p.packed_length));
    image.dmg.read(p.packed_offset, packed.data(), packed.size());
    d.packed_crc = crc32Update(0, packed.data(), packed.size());
    d.bytes = spareBuffer(image.workers);
    try {
        decode(p, packed, d.bytes);
    } catch (const DecompressError& e) {
        fail(where + ": " + e.message);
    } catch (const ArchiveError& e) {
        fail(where + ": " + e.message);
    }
    d.crc = p.type == Raw ? d.packed_crc : crc32Update(0, d.bytes.data(), d.bytes.size());
    return d;
}

void work(Image& image) {
    Workers& w = image.workers;
    std::string packed;
    std::unique_lock<std::mutex> held(w.ahead_lock);
    for (;;) {
        w.wake.wait(held, [&] { return w.stopping || !w.queue.empty(); });
        if (w.stopping) return;
        size_t index = w.queue.front();
        w.queue.pop_front();
        held.unlock();
        Ahead result;
        try {
            result.decoded = decodePiece(image, image.pieces[index], packed);
        } catch (...) {
            result.error = std::current_exception();
        }
        result.done = true;
        held.lock();
        // The reader may have moved elsewhere and given the piece up.
        auto it = w.ahead.find(index);
        if (it != w.ahead.end()) it->second = std::move(result);
        w.ready.notify_all();
    }
}

void startWorkers(Image& image, unsigned threads) {
    bool compressed = std::any_of(image.pieces.begin(), image.pieces.end(), [](const Piece& p) { return p.type != Raw; });
    if (threads <= 1 || !compressed) return;
    try {
        for (unsigned i = 0; i < threads; ++i)
            image.workers.threads.push_back(startHelperThread([&image] { work(image); }));
    } catch (const std::system_error&) {
        // Fewer workers than asked for still help; none means decoding where read.
    }
    image.worker_count = static_cast<unsigned>(image.workers.threads.size());
}

// Hands the workers the pieces after `index` not decoded yet, up to a few for
// each, and gives up those before it that are not in flight. Call with `lock` held.
void decodeAhead(Image& image, size_t index) {
    Workers& w = image.workers;
    std::lock_guard<std::mutex> held(w.ahead_lock);
    for (auto it = w.ahead.begin(); it != w.ahead.end() && it->first < index;) {
        bool queued = std::find(w.queue.begin(), w.queue.end(), it->first) != w.queue.end();
        if (!it->second.done && !queued) {
            ++it;
            continue;
        }
        if (queued) w.queue.erase(std::find(w.queue.begin(), w.queue.end(), it->first));
        it = w.ahead.erase(it);
    }
    size_t most = AHEAD_PER_WORKER * image.worker_count;
    bool added = false;
    for (size_t j = index + 1; j < image.pieces.size() && w.ahead.size() < most; ++j) {
        if (image.pieces[j].crc || w.ahead.count(j)) continue;
        w.ahead.emplace(j, Ahead{});
        w.queue.push_back(j);
        added = true;
    }
    if (added) w.wake.notify_all();
}

// Piece `index` decoded, by a worker when one took it, and its checksums filed. Call with `lock` held.
std::string loadPiece(Image& image, size_t index) {
    Piece& p = image.pieces[index];
    Decoded d;
    std::optional<Ahead> taken;
    if (image.worker_count) {
        decodeAhead(image, index);
        Workers& w = image.workers;
        std::unique_lock<std::mutex> held(w.ahead_lock);
        auto it = w.ahead.find(index);
        if (it != w.ahead.end()) {
            auto queued = std::find(w.queue.begin(), w.queue.end(), index);
            if (queued != w.queue.end()) {
                w.queue.erase(queued);
            } else {
                w.ready.wait(held, [&] { return it->second.done; });
                taken = std::move(it->second);
            }
            w.ahead.erase(it);
        }
    }
    if (!taken) {
        d = decodePiece(image, p, image.packed);
    } else if (taken->error) {
        std::rethrow_exception(taken->error);
    } else {
        d = std::move(taken->decoded);
    }
    p.packed_crc = d.packed_crc;
    p.crc = d.crc;
    return std::move(d.bytes);
}

const std::string& cachedPiece(Image& image, size_t index) {
    ++image.clock;
    for (CacheEntry& e : image.cache)
        if (e.piece == index) {
            e.used = image.clock;
            return *e.bytes;
        }
    auto bytes = std::make_shared<std::string>(loadPiece(image, index));
    image.cached_bytes += bytes->size();
    while (image.cached_bytes > CACHE_BYTES && !image.cache.empty()) {
        auto oldest = std::min_element(image.cache.begin(), image.cache.end(),
                                       [](const CacheEntry& a, const CacheEntry& b) { return a.used < b.used; });
        image.cached_bytes -= oldest->bytes->size();
        {
            std::lock_guard<std::mutex> held(image.workers.ahead_lock);
            if (image.workers.spare.size() < SPARE_BUFFERS) image.workers.spare.push_back(std::move(*oldest->bytes));
        }
        image.cache.erase(oldest);
    }
    image.cache.push_back(CacheEntry{index, bytes, image.clock});
    return *bytes;
}

void readDisk(Image& image, uint64_t size, uint64_t offset, char* out, size_t n) {
    if (!fitsWithin(size, offset, n)) fail("read beyond the end of the disk");
    std::lock_guard<std::mutex> held(image.lock);
    const std::vector<Piece>& pieces = image.pieces;
    auto next = std::upper_bound(pieces.begin(), pieces.end(), offset,
                                 [](uint64_t at, const Piece& p) { return at < p.start; });
    while (n > 0) {
        size_t step;
        if (next != pieces.begin() && offset - (next - 1)->start < (next - 1)->length) {
            const Piece& p = *(next - 1);
            uint64_t within = offset - p.start;
            step = static_cast<size_t>(std::min<uint64_t>(n, p.length - within));
            const std::string& bytes = cachedPiece(image, static_cast<size_t>(next - 1 - pieces.begin()));
            std::memcpy(out, bytes.data() + within, step);
        } else {
            uint64_t until = next == pieces.end() ? offset + n : next->start;
            step = static_cast<size_t>(std::min<uint64_t>(n, until - offset));
            std::memset(out, 0, step);
        }
        offset += step;
        out += step;
        n -= step;
        if (next != pieces.end() && offset >= next->start) ++next;
    }
}

uint32_t fileCrc(const ByteSource& source, uint64_t offset, uint64_t length, uint32_t crc) {
    std::string buf(static_cast<size_t>(std::min<uint64_t>(length, 1 << 20)), '\0');
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
        source.read(offset, buf.data(), n);
        crc = crc32Update(crc, buf.data(), n);
        offset += n;
        length -= n;
    }
    return crc;
}

// The data fork's CRC-32 from the chunks' (disjoint, as opening checked) and the bytes between them.
uint32_t forkCrc(Image& image) {
    std::vector<size_t> order(image.pieces.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return image.pieces[a].packed_offset < image.pieces[b].packed_offset;
    });
    uint32_t crc = 0;
    uint64_t at = image.fork.start;
    for (size_t i : order) {
        const Piece& p = image.pieces[i];
        crc = fileCrc(image.dmg, at, p.packed_offset - at, crc);
        crc = crc32Combine(crc, *p.packed_crc, p.packed_length);
        at = p.packed_offset + p.packed_length;
    }
    return fileCrc(image.dmg, at, image.fork.start + image.fork.length - at, crc);
}

uint32_t tableCrc(const Image& image, const Table& t) {
    uint32_t crc = 0;
    uint64_t at = t.range.start;
    size_t next_piece = 0, next_ignored = 0;
    for (;;) {
        const Piece* piece = next_piece < t.pieces.size() ? &image.pieces[t.pieces[next_piece]] : nullptr;
        const Run* ignored = next_ignored < t.ignored.size() ? &t.ignored[next_ignored] : nullptr;
        if (!piece && !ignored) break;
        if (piece && (!ignored || piece->start < ignored->start)) {
            crc = crc32Combine(extendByZeros(crc, piece->start - at), *piece->crc, piece->length);
            at = piece->start + piece->length;
            ++next_piece;
        } else {
            crc = extendByZeros(crc, ignored->start - at);
            at = ignored->start + ignored->length;
            ++next_ignored;
        }
    }
    return extendByZeros(crc, t.range.start + t.range.length - at);
}

void verifyImage(Image& image) {
    std::lock_guard<std::mutex> held(image.lock);
    for (size_t i = 0; i < image.pieces.size(); ++i)
        if (!image.pieces[i].crc) loadPiece(image, i);
    if (image.fork_crc) {
        uint32_t got = forkCrc(image);
        if (got != *image.fork_crc)
            fail("the data fork's CRC-32 is " + hex32(got) + " where the trailer gives " + hex32(*image.fork_crc));
    }
    for (size_t i = 0; i < image.tables.size(); ++i) {
        const Table& t = image.tables[i];
        if (!t.crc) continue;
        uint32_t got = tableCrc(image, t);
        if (got != *t.crc)
            fail("table " + std::to_string(i) + " (" + t.name + ") has CRC-32 " + hex32(got) + " where it gives " +
                 hex32(*t.crc));
    }
}

// ---- opening ----

struct Trailer {
    Run fork;
    std::optional<uint32_t> fork_crc;
    uint64_t plist_offset = 0, plist_length = 0;
    std::optional<uint32_t> master_crc;
    uint64_t sectors = 0;
};

Trailer readTrailer(const std::string& k, uint64_t file_size) {
    if (be32(k.data() + 4) != 4 || be32(k.data() + 8) != TRAILER_SIZE)
        fail("trailer of version " + std::to_string(be32(k.data() + 4)) + " and size " +
             std::to_string(be32(k.data() + 8)) + " (expected 4 and 512)");
    uint32_t segment = be32(k.data() + 56), segments = be32(k.data() + 60);
    if (segments > 1)
        throw UnsupportedLayer{"a segmented disk image (segment " + std::to_string(segment) + " of " +
                               std::to_string(segments) + ")"};
    Trailer t;
    t.fork = Run{be64(k.data() + 24), be64(k.data() + 32)};
    t.fork_crc = crcField(k.data() + 80);
    t.plist_offset = be64(k.data() + 216);
    t.plist_length = be64(k.data() + 224);
    t.master_crc = crcField(k.data() + 352);
    t.sectors = be64(k.data() + 492);
    uint64_t before_trailer = file_size - TRAILER_SIZE;
    if (!fitsWithin(before_trailer, t.fork.start, t.fork.length))
        fail("the data fork (" + std::to_string(t.fork.length) + " bytes at " + std::to_string(t.fork.start) +
             ") lies beyond the end of the file");
    if (t.plist_length == 0) throw UnsupportedLayer{"a UDIF image without a property list"};
    if (!fitsWithin(before_trailer, t.plist_offset, t.plist_length))
        fail("the property list (" + std::to_string(t.plist_length) + " bytes at " + std::to_string(t.plist_offset) +
             ") lies beyond the end of the file");
    if (t.plist_length > MAX_PLIST_BYTES)
        fail("the property list is " + std::to_string(t.plist_length) + " bytes long, more than the " +
             std::to_string(MAX_PLIST_BYTES) + " accepted");
    if (t.sectors > MAX_DISK_SECTORS) fail("the disk's " + std::to_string(t.sectors) + " sectors are too many");
    return t;
}

std::vector<std::pair<std::string, std::string>> blkxTables(const std::string& xml) {
    PlistValue root;
    try {
        root = parsePropertyList(xml);
    } catch (const PlistError& e) {
        fail("property list: " + e.message);
    }
    const PlistDict* top = asDict(root);
    const PlistValue* fork = top ? dictGet(*top, "resource-fork") : nullptr;
    const PlistDict* fork_dict = fork ? asDict(*fork) : nullptr;
    const PlistValue* blkx = fork_dict ? dictGet(*fork_dict, "blkx") : nullptr;
    const PlistArray* list = blkx ? asArray(*blkx) : nullptr;
    if (!list || list->empty()) fail("the property list has no blkx tables");
    std::vector<std::pair<std::string, std::string>> tables;
    for (const PlistValue& v : *list) {
        const PlistDict* d = asDict(v);
        const PlistValue* data = d ? dictGet(*d, "Data") : nullptr;
        const PlistData* bytes = data ? std::get_if<PlistData>(&data->v) : nullptr;
        if (!bytes) fail("blkx entry " + std::to_string(tables.size()) + " has no Data");
        const PlistValue* name = dictGet(*d, "Name");
        const std::string* text = name ? asString(*name) : nullptr;
        tables.emplace_back(text ? *text : "unnamed", bytes->bytes);
    }
    return tables;
}

const char* typeName(uint32_t type) {
    switch (type) {
        case Raw: return "raw";
        case Adc: return "ADC";
        case Zlib: return "zlib";
        case Bzip2: return "bzip2";
        case Lzfse: return "LZFSE";
        case Lzma: return "LZMA";
        default: return nullptr;
    }
}

// The most a chunk's encoding may take for `length` bytes: bzip2, ADC, LZFSE and xz add a little to data that
// does not compress.
uint64_t packedLimit(uint64_t length) { return length + length / 8 + 4096; }

struct Builder {
    Image& image;
    Run fork;
    uint64_t disk_sectors = 0;  // from the trailer; 0 when it gives none
    std::vector<Run> chunk_runs;  // of the table being read, to find overlaps
    uint64_t packed_total = 0;    // of all chunks so far: more than the data fork means some share bytes
};

void addChunk(Builder& b, size_t table_index, uint64_t chunk_index, const char* c, uint64_t data_offset) {
    Table& table = b.image.tables[table_index];
    uint32_t type = be32(c);
    uint64_t first = be64(c + 8), count = be64(c + 16), offset = be64(c + 24), length = be64(c + 32);
    std::string where = "chunk " + std::to_string(chunk_index) + " of table " + std::to_string(table_index) + " (" +
                        table.name + ")";
    uint64_t table_sectors = table.range.length / SECTOR;
    if (!fitsWithin(table_sectors, first, count))
        fail(where + " (" + std::to_string(count) + " sectors from " + std::to_string(first) +
             ") reaches beyond the table's " + std::to_string(table_sectors) + " sectors");
    if (type != ZeroFill && type != Ignore && !typeName(type))
        throw UnsupportedLayer{"a UDIF image with chunks of type 0x" + hex32(type)};
    Run run{table.range.start + first * SECTOR, count * SECTOR};
    b.chunk_runs.push_back(run);
    if (type == ZeroFill) return;
    if (type == Ignore) {
        table.ignored.push_back(run);
        return;
    }
    if (type != Raw && count > MAX_CHUNK_SECTORS)
        fail(where + " decodes to " + std::to_string(count) + " sectors, more than the " +
             std::to_string(MAX_CHUNK_SECTORS) + " a chunk may hold");
    if (type == Raw ? length != run.length : length > packedLimit(run.length))
        fail(where + ": " + std::to_string(length) + " bytes of " + typeName(type) + " data for " +
             std::to_string(count) + " sectors");
    if (data_offset > b.fork.length || !fitsWithin(b.fork.length - data_offset, offset, length))
        fail(where + " (" + std::to_string(length) + " bytes at " + std::to_string(offset) +
             ") lies beyond the data fork's " + std::to_string(b.fork.length) + " bytes");
    b.packed_total += length;
    if (b.packed_total > b.fork.length)
        fail(where + ": the chunks' data adds up to more than the data fork's " + std::to_string(b.fork.length) +
             " bytes");
    uint64_t packed = b.fork.start + data_offset + offset;
    uint64_t step = type == Raw ? RAW_PIECE_SECTORS * SECTOR : run.length;
    for (uint64_t at = 0; at < run.length; at += step) {
        Piece p;
        p.start = run.start + at;
        p.length = std::min(step, run.length - at);
        p.packed_offset = packed + at;
        p.packed_length = type == Raw ? p.length : length;
        p.type = type;
        p.table = table_index;
        p.chunk = chunk_index;
        b.image.pieces.push_back(p);
    }
}

template <class T, class Start, class Length>
void refuseOverlaps(std::vector<T>& items, Start start, Length length, const std::string& what) {
    std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return start(a) < start(b); });
    for (size_t i = 1; i < items.size(); ++i)
        if (start(items[i]) - start(items[i - 1]) < length(items[i - 1]))
            fail(what + " overlap at byte " + std::to_string(start(items[i])));
}

void addTable(Builder& b, size_t index, const std::string& mish) {
    Table& table = b.image.tables[index];
    const std::string where = "table " + std::to_string(index) + " (" + table.name + ")";
    if (mish.size() < TABLE_HEADER_SIZE || mish.compare(0, 4, "mish") != 0) fail(where + " is not a mish table");
    const char* h = mish.data();
    uint64_t first = be64(h + 8), count = be64(h + 16), data_offset = be64(h + 24);
    uint64_t limit = b.disk_sectors ? b.disk_sectors : MAX_DISK_SECTORS;
    if (!fitsWithin(limit, first, count))
        fail(where + " (" + std::to_string(count) + " sectors from " + std::to_string(first) +
             ") reaches beyond the disk's " + std::to_string(limit) + " sectors");
    table.range = Run{first * SECTOR, count * SECTOR};
    table.crc = crcField(h + 64);
    uint64_t chunks = be32(h + 200);
    if (chunks > (mish.size() - TABLE_HEADER_SIZE) / CHUNK_SIZE)
        fail(where + " lists " + std::to_string(chunks) + " chunks in " + std::to_string(mish.size()) + " bytes");
    b.chunk_runs.clear();
    for (uint64_t i = 0; i < chunks; ++i) {
        const char* c = h + TABLE_HEADER_SIZE + i * CHUNK_SIZE;
        uint32_t type = be32(c);
        if (type == End) break;
        if (type == Comment || be64(c + 16) == 0) continue;
        addChunk(b, index, i, c, data_offset);
    }
    refuseOverlaps(
        b.chunk_runs, [](const Run& r) { return r.start; }, [](const Run& r) { return r.length; },
        "chunks of " + where);
    std::sort(table.ignored.begin(), table.ignored.end(), [](const Run& a, const Run& x) { return a.start < x.start; });
}

std::string describe(const Image& image) {
    std::vector<std::string> kinds;
    for (uint32_t type : {Zlib, Bzip2, Adc, Lzfse, Lzma, Raw})
        for (const Piece& p : image.pieces)
            if (p.type == type) {
                kinds.push_back(typeName(type));
                break;
            }
    if (kinds.empty()) return "UDIF image without data chunks";
    std::string text = "UDIF image with ";
    for (size_t i = 0; i < kinds.size(); ++i)
        text += (i == 0 ? "" : i + 1 == kinds.size() ? " and " : ", ") + kinds[i];
    return text + " chunks";
}

void checkMaster(const Image& image, std::optional<uint32_t> master) {
    if (!master) return;
    std::string sums;
    for (const Table& t : image.tables) {
        if (!t.crc) continue;
        char be[4] = {static_cast<char>(*t.crc >> 24), static_cast<char>(*t.crc >> 16), static_cast<char>(*t.crc >> 8),
                      static_cast<char>(*t.crc)};
        sums.append(be, 4);
    }
    uint32_t got = crc32Update(0, sums.data(), sums.size());
    if (got != *master)
        fail("the tables' master CRC-32 is " + hex32(got) + " where the trailer gives " + hex32(*master));
}

bool hasMagic(const ByteSource& source, uint64_t offset, const char* magic) {
    size_t n = std::strlen(magic);
    return fitsWithin(source.size, offset, n) && readAt(source, offset, n, "disk image") == magic;
}

}  // namespace

DiskImage openDiskImage(const ByteSource& dmg, unsigned threads) {
    if (hasMagic(dmg, 0, "encrcdsa") || (dmg.size >= 8 && hasMagic(dmg, dmg.size - 8, "cdsaencr")))
        throw UnsupportedLayer{"an encrypted disk image"};
    if (hasMagic(dmg, 0, "sprs")) throw UnsupportedLayer{"a sparse disk image"};
    if (dmg.size < TRAILER_SIZE || !hasMagic(dmg, dmg.size - TRAILER_SIZE, "koly"))
        return DiskImage{"raw disk image", dmg, [] {}};

    Trailer trailer = readTrailer(readAt(dmg, dmg.size - TRAILER_SIZE, TRAILER_SIZE, "UDIF trailer"), dmg.size);
    auto image = std::make_shared<Image>();
    image->dmg = dmg;
    image->fork = trailer.fork;
    image->fork_crc = trailer.fork_crc;
    auto tables = blkxTables(
        readAt(dmg, trailer.plist_offset, static_cast<size_t>(trailer.plist_length), "UDIF property list"));
    image->tables.resize(tables.size());
    Builder builder{*image, trailer.fork, trailer.sectors, {}, 0};
    for (size_t i = 0; i < tables.size(); ++i) {
        image->tables[i].name = tables[i].first;
        addTable(builder, i, tables[i].second);
    }
    checkMaster(*image, trailer.master_crc);

    std::vector<Run> ranges;
    for (const Table& t : image->tables) ranges.push_back(t.range);
    refuseOverlaps(
        ranges, [](const Run& r) { return r.start; }, [](const Run& r) { return r.length; }, "tables");
    refuseOverlaps(
        image->pieces, [](const Piece& p) { return p.packed_offset; },
        [](const Piece& p) { return p.packed_length; }, "chunks' data");
    std::sort(image->pieces.begin(), image->pieces.end(), [](const Piece& a, const Piece& b) { return a.start < b.start; });
    for (size_t i = 0; i < image->pieces.size(); ++i) image->tables[image->pieces[i].table].pieces.push_back(i);
    startWorkers(*image, threads);

    uint64_t size = trailer.sectors * SECTOR;
    if (trailer.sectors == 0)
        for (const Table& t : image->tables) size = std::max(size, t.range.start + t.range.length);
    ByteSource disk{size, [image, size](uint64_t offset, char* out, size_t n) {
                        readDisk(*image, size, offset, out, n);
                    }};
    return DiskImage{describe(*image), disk, [image] { verifyImage(*image); }};
}

}  // namespace dromlin
