#include "platform/bzip2-parallel.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/signals.h"

namespace dromlin {

namespace {

constexpr uint64_t BLOCK_MARKER = 0x314159265359;
constexpr uint64_t END_MARKER = 0x177245385090;
constexpr uint64_t NO_MARKER = UINT64_MAX;
constexpr uint64_t MARKER_BITS = 48;

// A block holds at most one symbol per byte of its level's block size, plus the
// end symbol, each at most 20 bits, and tables of a few kilobytes: anything
// longer is damage.
uint64_t maxBlockBits(int level) { return (static_cast<uint64_t>(level) * 100000 + 1) * 20 + (64u << 10) * 8; }

// Output a worker holds per block. Long runs make a block expand up to 45-fold;
// such a block is finished on the caller's thread when its turn comes.
constexpr size_t OUTPUT_CAP = 2u << 20;
// Input read ahead per block in flight, beyond room for one largest block.
constexpr size_t READ_AHEAD_PER_PIECE = 1u << 20;
// Bytes of a block handed to the finder at a time.
constexpr size_t FINDER_CHUNK = 64u << 10;

[[noreturn]] void fail(const std::string& what) { throw DecompressError{"corrupt bzip2 data: " + what}; }

unsigned capped(size_t n) { return static_cast<unsigned>(std::min<size_t>(n, UINT_MAX / 2)); }

// For each byte value, the markers whose second byte it is: bit 2*shift+kind
// for a marker (kind 0 block, 1 end) that begins `shift` bits into the byte before.
constexpr std::array<uint16_t, 256> makeFilter() {
    std::array<uint16_t, 256> filter{};
    const uint64_t markers[2] = {BLOCK_MARKER, END_MARKER};
    for (int kind = 0; kind < 2; ++kind)
        for (int shift = 0; shift < 8; ++shift)
            filter[(markers[kind] >> (32 + shift)) & 0xFF] |= static_cast<uint16_t>(1u << (2 * shift + kind));
    return filter;
}
constexpr std::array<uint16_t, 256> FILTER = makeFilter();

// `n` bits (at most 56) from bit `bit` of `data` (bit 0 is the top bit of data[0]).
uint64_t readBits(const unsigned char* data, size_t size, uint64_t bit, int n) {
    size_t at = static_cast<size_t>(bit / 8);
    uint64_t word = 0;
    for (size_t k = 0; k < 8; ++k) word = (word << 8) | (at + k < size ? data[at + k] : 0u);
    return (word << (bit % 8)) >> (64 - n);
}

// The first block or end marker beginning at a bit in [from, to) of `data`;
// `from` moves on past the bits examined.
uint64_t findMarker(const unsigned char* data, size_t size, uint64_t& from, uint64_t to) {
    if (size < 7) return NO_MARKER;
    // A marker beginning in byte q with its second byte q+1 lies within bytes q..q+6.
    const size_t last = size - 7;
    for (size_t q = static_cast<size_t>(from / 8); q <= last && 8 * static_cast<uint64_t>(q) < to; ++q) {
        unsigned candidates = FILTER[data[q + 1]];
        if (!candidates) continue;
        uint64_t word = 0;
        for (size_t k = 0; k < 7; ++k) word = (word << 8) | data[q + k];
        word <<= 8;
        for (int b = 0; b < 16; ++b) {
            if (!((candidates >> b) & 1)) continue;
            uint64_t at = 8 * static_cast<uint64_t>(q) + static_cast<uint64_t>(b / 2);
            if (at < from || at >= to) continue;
            if (((word << (b / 2)) >> 16) == (b % 2 ? END_MARKER : BLOCK_MARKER)) {
                from = at + 1;
                return at;
            }
        }
    }
    from = std::max(from, std::min(to, 8 * static_cast<uint64_t>(last + 1)));
    return NO_MARKER;
}

// Appends `n` bits of `data` from bit `from`, the first at a byte boundary; the
// last byte's spare bits are zero.
void appendBits(std::string& out, const unsigned char* data, size_t size, uint64_t from, uint64_t n) {
    const size_t at = static_cast<size_t>(from / 8), bytes = static_cast<size_t>((n + 7) / 8);
    const unsigned shift = static_cast<unsigned>(from % 8);
    const size_t start = out.size();
    out.resize(start + bytes);
    char* o = out.data() + start;
    if (shift == 0) {
        std::memcpy(o, data + at, bytes);
    } else {
        for (size_t k = 0; k < bytes; ++k) {
            unsigned v = static_cast<unsigned>(data[at + k]) << shift;
            if (at + k + 1 < size) v |= data[at + k + 1] >> (8 - shift);
            o[k] = static_cast<char>(v);
        }
    }
    if (n % 8) o[bytes - 1] = static_cast<char>(o[bytes - 1] & (0xFF << (8 - n % 8)));
}

// Appends the `n` low bits of `value` to a string of `bits` bits.
void putBits(std::string& out, uint64_t& bits, uint64_t value, int n) {
    for (int k = n - 1; k >= 0; --k, ++bits) {
        if (bits % 8 == 0) out += '\0';
        if ((value >> k) & 1) out.back() = static_cast<char>(out.back() | (0x80 >> (bits % 8)));
    }
}

// The block in bits [start, end) of `data` as a stream of its own, whose
// combined CRC is then the block's.
std::string wrapBlock(const unsigned char* data, size_t size, uint64_t start, uint64_t end, int level, uint32_t crc) {
    std::string out;
    out.reserve(static_cast<size_t>((end - start) / 8) + 16);
    out = "BZh";
    out += static_cast<char>('0' + level);
    appendBits(out, data, size, start, end - start);
    uint64_t bits = 32 + (end - start);
    putBits(out, bits, END_MARKER, 48);
    putBits(out, bits, crc, 32);
    return out;
}

struct BzDecoder {
    bz_stream z{};
    bool ok = BZ2_bzDecompressInit(&z, 0, 0) == BZ_OK;
    BzDecoder() = default;
    ~BzDecoder() {
        if (ok) BZ2_bzDecompressEnd(&z);
    }
    BzDecoder(const BzDecoder&) = delete;
    BzDecoder& operator=(const BzDecoder&) = delete;
};

// libbz2 given no room for output reads a block to its last bit, at most 7 bits
// beyond, and stops: so a block of `bits` bits read `read` bits.
bool readsAsBlockOf(uint64_t read, uint64_t bits) { return read >= bits && read <= bits + 7; }

// A block as the scan cut it: from its marker to the next marker found.
struct Piece {
    uint64_t start = 0, end = 0;  // bits of the input
    int level = 0;
    uint32_t crc = 0;             // as the block states it
    bool exact = false;           // the end was found by reading the block, not by the scan
    std::string packed;           // the block as a stream of its own

    // The worker's, until `done`.
    bool done = false;
    bool failed = false;
    std::unique_ptr<char[]> output;
    size_t produced = 0;
    std::unique_ptr<BzDecoder> rest;  // the decoder, when the output outgrew OUTPUT_CAP

    size_t taken = 0;  // output delivered
};

void decodePiece(Piece& p) {
    auto d = std::make_unique<BzDecoder>();
    if (!d->ok) {
        p.failed = true;
        return;
    }
    bz_stream& z = d->z;
    z.next_in = p.packed.data();
    z.avail_in = capped(p.packed.size());
    char none;
    z.next_out = &none;
    z.avail_out = 0;
    // A cut at a false marker ends the block early or late: then it does not
    // stop where the piece ends, even if what it read decodes.
    int rc = BZ2_bzDecompress(&z);
    uint64_t read = 8 * static_cast<uint64_t>(p.packed.size() - z.avail_in);
    if (rc != BZ_OK || z.avail_in == 0 || read < 32 || !readsAsBlockOf(read - 32, p.end - p.start)) {
        p.failed = true;
        return;
    }
    // Room for what most blocks make; more only for those that expand.
    size_t room = std::min(static_cast<size_t>(p.level) * 100000 + 4096, OUTPUT_CAP);
    p.output.reset(new char[room]);
    z.next_out = p.output.get();
    z.avail_out = static_cast<unsigned>(room);
    rc = BZ2_bzDecompress(&z);
    if (rc == BZ_OK && z.avail_out == 0 && room < OUTPUT_CAP) {
        std::unique_ptr<char[]> more(new char[OUTPUT_CAP]);
        std::memcpy(more.get(), p.output.get(), room);
        p.output = std::move(more);
        z.next_out = p.output.get() + room;
        z.avail_out = static_cast<unsigned>(OUTPUT_CAP - room);
        room = OUTPUT_CAP;
        rc = BZ2_bzDecompress(&z);
    }
    p.produced = room - z.avail_out;
    if (rc == BZ_OK && z.avail_out == 0) {
        p.rest = std::move(d);
        return;
    }
    p.failed = rc != BZ_STREAM_END || z.avail_in != 0;
    std::string().swap(p.packed);
}

}  // namespace

struct ParallelBzip2::State {
    // Input from the byte holding `pos` on (and some already used); buf[0] is byte `base`.
    std::string buf;
    uint64_t base = 0;
    size_t buffer_limit = 0;

    // Everything before bit `pos` is checked and delivered.
    uint64_t pos = 0;
    bool in_stream = false;  // else a stream header is due at `pos`, a byte boundary
    bool any_stream = false;
    int level = 0;
    uint32_t crc = 0;  // the stream's combined CRC so far

    // Cutting ahead: the next piece begins at `cut`, in a stream of `cut_level`.
    bool cutting = false;
    uint64_t cut = 0, scan_from = 0;
    int cut_level = 0;
    std::deque<std::shared_ptr<Piece>> pieces;  // in flight, in input order
    size_t max_pieces = 0;

    // Reading the block at `pos` for its end, when its piece failed.
    std::unique_ptr<BzDecoder> finder;
    uint64_t finder_bits = 0;          // of the block, given to it
    uint64_t finder_read = NO_MARKER;  // of the block, read when it stopped

    std::mutex mutex;
    std::condition_variable queued, finished;
    std::deque<std::shared_ptr<Piece>> queue;
    bool stopping = false;
    std::vector<std::thread> workers;

    ~State() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            queue.clear();
        }
        queued.notify_all();
        for (std::thread& t : workers) t.join();
    }

    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(buf.data()); }
    uint64_t endBit() const { return (base + buf.size()) * 8; }
    bool have(uint64_t bit, uint64_t n) const { return bit + n <= endBit(); }
    uint64_t bits(uint64_t bit, int n) const { return readBits(bytes(), buf.size(), bit - 8 * base, n); }
};

namespace {

using State = ParallelBzip2::State;

void work(State& s) {
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.queued.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
        if (s.stopping) return;
        std::shared_ptr<Piece> p = std::move(s.queue.front());
        s.queue.pop_front();
        lock.unlock();
        try {
            decodePiece(*p);
        } catch (...) {  // out of memory
            p->failed = true;
        }
        lock.lock();
        p->done = true;
        s.finished.notify_all();
    }
}

uint64_t nextMarker(State& s, uint64_t& from, uint64_t to) {
    uint64_t rel = from - 8 * s.base;
    uint64_t found = findMarker(s.bytes(), s.buf.size(), rel, to - 8 * s.base);
    from = rel + 8 * s.base;
    return found == NO_MARKER ? NO_MARKER : found + 8 * s.base;
}

void addPiece(State& s, uint64_t start, uint64_t end, int level, bool exact) {
    auto p = std::make_shared<Piece>();
    p->start = start;
    p->end = end;
    p->level = level;
    p->exact = exact;
    p->crc = static_cast<uint32_t>(s.bits(start + MARKER_BITS, 32));
    p->packed = wrapBlock(s.bytes(), s.buf.size(), start - 8 * s.base, end - 8 * s.base, level, p->crc);
    s.pieces.push_back(p);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.queue.push_back(std::move(p));
    }
    s.queued.notify_one();
}

void dropPieces(State& s) {
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.queue.clear();
    }
    s.pieces.clear();  // a worker still decoding one keeps it alive until it is done
}

void cutFrom(State& s, uint64_t at, int level) {
    s.cutting = true;
    s.cut = at;
    s.cut_level = level;
    s.scan_from = at + MARKER_BITS;
}

// Cuts pieces from `cut` to the next marker, and queues them, while there is
// room in flight. After an end marker it guesses that the next stream's
// header follows; the checks at `pos` find out when a guess was wrong.
void cutAhead(State& s) {
    while (s.cutting && s.pieces.size() < s.max_pieces) {
        if (s.cut < s.pos) {  // a guess the checks have passed by
            s.cutting = false;
            return;
        }
        if (!s.have(s.cut, MARKER_BITS)) return;
        uint64_t marker = s.bits(s.cut, MARKER_BITS);
        if (marker == END_MARKER) {
            uint64_t next = (s.cut + MARKER_BITS + 32 + 7) / 8 * 8;
            if (!s.have(next, 32)) return;
            uint64_t header = s.bits(next, 32);
            int level = static_cast<int>(header & 0xFF) - '0';
            if ((header >> 8) != 0x425A68 || level < 1 || level > 9) {
                s.cutting = false;
                return;
            }
            cutFrom(s, next + 32, level);
            continue;
        }
        if (marker != BLOCK_MARKER) {
            s.cutting = false;
            return;
        }
        uint64_t limit = s.cut + maxBlockBits(s.cut_level) + 1;
        uint64_t found = nextMarker(s, s.scan_from, std::min(limit, s.endBit()));
        if (found == NO_MARKER) {
            if (s.scan_from >= limit) s.cutting = false;  // no block is that long
            return;
        }
        addPiece(s, s.cut, found, s.cut_level, false);
        cutFrom(s, found, s.cut_level);
    }
}

size_t take(State& s, const char* in, size_t in_size) {
    size_t dead = static_cast<size_t>(s.pos / 8 - s.base);
    if (dead == s.buf.size() || dead >= s.buffer_limit / 2) {
        s.buf.erase(0, dead);
        s.base += dead;
        dead = 0;
    }
    size_t live = s.buf.size() - dead;
    size_t n = std::min(in_size, live < s.buffer_limit ? s.buffer_limit - live : 0);
    if (n) s.buf.append(in, n);
    return n;
}

// A stream header at `pos`: "BZh" and the block size digit.
bool startStream(State& s) {
    const size_t at = static_cast<size_t>(s.pos / 8 - s.base);
    const size_t avail = s.buf.size() - at;
    for (size_t k = 0; k < std::min<size_t>(avail, 3); ++k)
        if (s.buf[at + k] != "BZh"[k]) fail(s.any_stream ? "data after the end of the stream" : "not a bzip2 stream");
    if (avail < 4) return false;
    int level = s.buf[at + 3] - '0';
    if (level < 1 || level > 9) fail("bad block size in the stream header");
    s.level = level;
    s.pos += 32;
    s.crc = 0;
    s.in_stream = true;
    return true;
}

bool endStream(State& s) {
    if (!s.have(s.pos, MARKER_BITS + 32)) return false;
    if (static_cast<uint32_t>(s.bits(s.pos + MARKER_BITS, 32)) != s.crc) fail("stream CRC mismatch");
    s.pos = (s.pos + MARKER_BITS + 32 + 7) / 8 * 8;
    s.in_stream = false;
    s.any_stream = true;
    return true;
}

// The piece of the block at `pos`, cut now if the guesses went elsewhere;
// nullptr while its end is not in the input yet.
Piece* headPiece(State& s) {
    while (!s.pieces.empty() && s.pieces.front()->start < s.pos) s.pieces.pop_front();  // cut at false markers
    if (!s.pieces.empty() && s.pieces.front()->start == s.pos && s.pieces.front()->level == s.level)
        return s.pieces.front().get();
    if (!s.pieces.empty() || !s.cutting || s.cut != s.pos || s.cut_level != s.level) {
        dropPieces(s);
        cutFrom(s, s.pos, s.level);
    }
    cutAhead(s);
    if (!s.pieces.empty()) return s.pieces.front().get();
    if (!s.cutting) fail("a block longer than any bzip2 block");
    return nullptr;
}

// Where the block at `pos` ends whatever markers its data holds: libbz2 reads
// it with no room for output and stops after its last bit; the next marker
// begins there. False while that needs more input.
bool findBlockEnd(State& s, uint64_t& end) {
    if (!s.finder) {
        s.finder = std::make_unique<BzDecoder>();
        if (!s.finder->ok) throw DecompressError{"cannot start the bzip2 decoder"};
        char header[4] = {'B', 'Z', 'h', static_cast<char>('0' + s.level)};
        char none;
        s.finder->z.next_in = header;
        s.finder->z.avail_in = 4;
        s.finder->z.next_out = &none;
        s.finder->z.avail_out = 0;
        if (BZ2_bzDecompress(&s.finder->z) != BZ_OK || s.finder->z.avail_in) fail("bad stream header");
        s.finder_bits = 0;
        s.finder_read = NO_MARKER;
    }
    bz_stream& z = s.finder->z;
    std::string chunk;
    while (s.finder_read == NO_MARKER) {
        if (s.finder_bits > maxBlockBits(s.level)) fail("a block longer than any bzip2 block");
        uint64_t from = s.pos + s.finder_bits;
        size_t n = static_cast<size_t>(std::min<uint64_t>((s.endBit() - from) / 8, FINDER_CHUNK));
        if (n == 0) return false;
        chunk.clear();
        appendBits(chunk, s.bytes(), s.buf.size(), from - 8 * s.base, 8 * static_cast<uint64_t>(n));
        char none;
        z.next_in = chunk.data();
        z.avail_in = static_cast<unsigned>(n);
        z.next_out = &none;
        z.avail_out = 0;
        int rc = BZ2_bzDecompress(&z);
        if (rc != BZ_OK) fail("bad block (error " + std::to_string(rc) + ")");
        s.finder_bits += 8 * static_cast<uint64_t>(n - z.avail_in);
        if (z.avail_in > 0) s.finder_read = s.finder_bits;
    }
    uint64_t from = s.pos + (s.finder_read > 7 ? s.finder_read - 7 : 0), to = s.pos + s.finder_read + 1;
    if (!s.have(to, MARKER_BITS + 8)) return false;
    end = nextMarker(s, from, to);
    if (end == NO_MARKER) fail("no block marker after a block");
    s.finder.reset();
    return true;
}

// The piece at `pos` failed: either the block is damaged or the scan cut it at
// a marker that its data only happens to hold. Reads it for its end and cuts
// again from there. False while that needs more input.
bool recut(State& s) {
    if (s.pieces.front()->exact) fail("damaged block at byte " + std::to_string(s.pos / 8));
    uint64_t end;
    if (!findBlockEnd(s, end)) return false;
    dropPieces(s);
    addPiece(s, s.pos, end, s.level, true);
    cutFrom(s, end, s.level);
    cutAhead(s);
    return true;
}

// Copies out what the worker made, then goes on with its decoder, if any; true
// once the whole block is out.
bool deliver(Piece& p, char* out, size_t room, size_t& produced) {
    size_t n = std::min(room, p.produced - p.taken);
    if (n) std::memcpy(out, p.output.get() + p.taken, n);
    p.taken += n;
    produced += n;
    if (p.taken < p.produced) return false;
    if (!p.rest) return true;
    bz_stream& z = p.rest->z;
    z.next_out = out + n;
    z.avail_out = capped(room - n);
    unsigned given = z.avail_out;
    int rc = BZ2_bzDecompress(&z);
    produced += given - z.avail_out;
    if (rc == BZ_STREAM_END) {
        if (z.avail_in) fail("bad block");
        p.rest.reset();
        return true;
    }
    if (rc != BZ_OK || z.avail_out > 0) fail("bad block (error " + std::to_string(rc) + ")");
    return false;
}

bool isDone(State& s, const Piece& p) {
    std::lock_guard<std::mutex> lock(s.mutex);
    return p.done;
}

void waitFor(State& s, const Piece& p) {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.finished.wait(lock, [&] { return p.done; });
}

}  // namespace

ParallelBzip2::ParallelBzip2(unsigned threads) : state(std::make_unique<State>()) {
    State& s = *state;
    threads = std::max(threads, 1u);
    s.max_pieces = static_cast<size_t>(threads) + 2;
    s.buffer_limit = static_cast<size_t>(maxBlockBits(9) / 8) + 64 + s.max_pieces * READ_AHEAD_PER_PIECE;
    try {
        for (unsigned i = 0; i < threads; ++i) s.workers.push_back(startHelperThread([&s] { work(s); }));
    } catch (const std::system_error&) {
        throw DecompressError{"cannot start the bzip2 decoding threads"};
    }
}

ParallelBzip2::~ParallelBzip2() = default;

Decompressor::Step ParallelBzip2::run(const char* in, size_t in_size, char* out, size_t out_size) {
    State& s = *state;
    Decompressor::Step step;
    step.consumed = take(s, in, in_size);
    cutAhead(s);
    for (;;) {
        if (!s.in_stream) {
            if (s.endBit() == s.pos || !startStream(s)) break;
            continue;
        }
        if (!s.have(s.pos, MARKER_BITS)) break;
        uint64_t marker = s.bits(s.pos, MARKER_BITS);
        if (marker == END_MARKER) {
            if (!endStream(s)) break;
            continue;
        }
        if (marker != BLOCK_MARKER) fail("no block marker where a block begins");
        Piece* p = headPiece(s);
        if (!p) break;
        if (!isDone(s, *p)) {
            if (step.consumed || step.produced) break;  // hand over what there is first
            waitFor(s, *p);
        }
        if (p->failed) {
            if (!recut(s)) break;
            continue;
        }
        if (!deliver(*p, out + step.produced, out_size - step.produced, step.produced)) break;
        s.crc = ((s.crc << 1) | (s.crc >> 31)) ^ p->crc;
        s.pos = p->end;
        s.pieces.pop_front();
        cutAhead(s);
    }
    step.ended = !s.in_stream && s.any_stream && s.endBit() == s.pos;
    return step;
}

}  // namespace dromlin
