/*
 * Decodes LZFSE streams and bare LZVN instruction streams into a string sized in advance to the
 * declared output length. decodeLzfse walks blocks by their four-byte magic. Stored blocks are
 * copied, LZVN blocks go to runLzvn, and FSE blocks of either header version are parsed into one
 * FseHeader, checked by checkHeader, then run by runFseBlock. Every block writes through one
 * shared Sink, so a match may copy from the output of earlier blocks. Each write is checked
 * against the room left before it is made, and every error is an ArchiveError whose message starts
 * with the block's position.
 */
#include "archive/lzfse.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "archive/source.h"

namespace dromlin {

namespace {

constexpr uint32_t END_MAGIC = 0x24787662;     // "bvx$"
constexpr uint32_t STORED_MAGIC = 0x2d787662;  // "bvx-"
constexpr uint32_t V1_MAGIC = 0x31787662;      // "bvx1"
constexpr uint32_t V2_MAGIC = 0x32787662;      // "bvx2"
constexpr uint32_t LZVN_MAGIC = 0x6e787662;    // "bvxn"

constexpr size_t V1_HEADER_SIZE = 772;  // a C struct's 770 bytes of fields, padded
// The fixed part of a version 2 header: the magic, the raw size and three packed 64-bit words at
// bytes 8, 16 and 24. Coded frequencies may follow, up to the header's own size field.
constexpr size_t V2_FIXED_SIZE = 32;
// Limits checkHeader enforces; they bound the literal buffer and the match loop of runFseBlock.
constexpr uint64_t MAX_LITERALS = 40000;
constexpr uint64_t MAX_MATCHES = 10000;

// The symbols of each table, their states, and where their frequencies lie in the header's list.
constexpr size_t L_SYMBOLS = 20, M_SYMBOLS = 20, D_SYMBOLS = 64, LITERAL_SYMBOLS = 256;
// Each state count is a power of two, which fseTable relies on when it takes its log with
// countr_zero.
constexpr uint32_t L_STATES = 64, M_STATES = 64, D_STATES = 256, LITERAL_STATES = 1024;
// One list of 360 frequencies: L at 0, M at 20, D at 40, literals at 104.
constexpr size_t L_FREQ = 0, M_FREQ = L_FREQ + L_SYMBOLS, D_FREQ = M_FREQ + M_SYMBOLS,
                 LITERAL_FREQ = D_FREQ + D_SYMBOLS, FREQUENCIES = LITERAL_FREQ + LITERAL_SYMBOLS;

// The extra bits read after each L or M symbol. Symbols 0 to 15 stand for themselves and carry
// none.
constexpr std::array<uint8_t, L_SYMBOLS> L_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
constexpr std::array<uint8_t, M_SYMBOLS> M_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
// D symbol s carries s/4 extra bits, so symbols 0 to 3 carry none and symbols 60 to 63 carry 15.
constexpr std::array<uint8_t, D_SYMBOLS> D_EXTRA = [] {
    std::array<uint8_t, D_SYMBOLS> extra{};
    for (size_t s = 0; s < D_SYMBOLS; ++s) extra[s] = static_cast<uint8_t>(s >> 2);
    return extra;
}();

// Each symbol's smallest value follows the one before it and all its extra bits.
template <size_t N>
constexpr std::array<uint32_t, N> basesOf(const std::array<uint8_t, N>& extra) {
    std::array<uint32_t, N> base{};
    // For L_EXTRA, bases 0 to 16 step by one, then base[17] = 16 + 4 = 20, base[18] = 20 + 8 = 28
    // and base[19] = 28 + 32 = 60, so symbol 19 with its 8 extra bits covers 60 to 315.
    for (size_t s = 1; s < N; ++s) base[s] = base[s - 1] + (uint32_t{1} << extra[s - 1]);
    return base;
}
constexpr auto L_BASE = basesOf(L_EXTRA);
constexpr auto M_BASE = basesOf(M_EXTRA);
constexpr auto D_BASE = basesOf(D_EXTRA);

// The stream's output: matches reach back into earlier blocks.
struct Sink {
    // Points to a buffer already sized to the whole stream's output, so no write reallocates.
    char* data = nullptr;
    // Bytes written so far, which is also where the next write goes and how far back a match may
    // reach.
    size_t at = 0;
};

// `length` bytes from `distance` back, byte by byte where they overlap what they write.
void copyMatch(Sink& out, size_t distance, size_t length) {
    char* data = out.data;
    const size_t at = out.at;
    // Without overlap memcpy is allowed. With overlap, the byte loop repeats the last `distance`
    // bytes: distance 1 and length 5 write the previous byte five times. Callers have already
    // checked that the distance is at most `at` and that the length fits.
    if (distance >= length) {
        std::memcpy(data + at, data + at - distance, length);
    } else {
        for (size_t i = at; i < at + length; ++i) data[i] = data[i - distance];
    }
    out.at += length;
}

// ---- LZVN

// Runs the LZVN code `in` into `out` up to `end`, which it must reach just as its
// end-of-stream code ends `in`. Messages start with `where`.
void runLzvn(std::string_view in, Sink& out, size_t end, const std::string& where) {
    // `fail` always throws, so nothing after a call to it runs.
    auto fail = [&](const std::string& what) -> void { throw ArchiveError{where + what}; };
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    const size_t n = in.size();
    size_t pos = 0;
    // Persists across instructions, so a form without its own distance reuses the last one. While
    // it is still 0, any match fails.
    uint64_t distance = 0;  // none yet
    for (;;) {
        if (pos >= n) fail("the code ends before its end-of-stream instruction");
        const uint8_t op = p[pos];
        size_t head = 1, literals = 0, match = 0;
        bool sets_distance = false;
        uint64_t given = 0;
        // pos < n holds here, so n - pos cannot wrap.
        auto need = [&](size_t k) {
            if (k > n - pos) fail("the instruction at byte " + std::to_string(pos) + " is cut off");
        };
        if (op >= 0xE0) {  // a match (0xF_) or literals (0xE_) alone: their count, or 0 for one in the next byte
            size_t& count = op >= 0xF0 ? match : literals;
            count = op & 15u;
            if (count == 0) {
                need(2);
                // A zero nibble means a count of 16 to 271, taken from the next byte.
                count = p[pos + 1] + 16u;
                head = 2;
            }
        } else if (op >= 0xD0 || (op >= 0x70 && op < 0x80) || (op > 0x16 && op < 0x40 && (op & 7) == 6)) {
            fail("undefined opcode " + hexByte(op) + " at byte " + std::to_string(pos));
        } else if (op >= 0xA0 && op < 0xC0) {
            need(3);
            literals = (op >> 3) & 3u;
            match = (((op & 7u) << 2) | (p[pos + 1] & 3u)) + 3;
            given = (p[pos + 1] >> 2) | (uint64_t{p[pos + 2]} << 6);
            sets_distance = true;
            head = 3;
        } else if ((op & 7) == 6 && op < 0x40) {
            if (op == 0x0E || op == 0x16) {
                ++pos;
                continue;
            }
            need(8);
            // The end code must be the last eight bytes of `in`, and the output must have reached
            // `end` exactly.
            if (pos + 8 != n)
                fail(std::to_string(n - pos - 8) + " bytes follow the end-of-stream instruction at byte " +
                     std::to_string(pos));
            if (out.at != end) fail("ends " + std::to_string(end - out.at) + " bytes short of its declared size");
            return;
        } else {
            // The remaining forms: literals from the top two bits and a match of 3 to 10. Low bits
            // 7 take a 16-bit little-endian distance, low bits 6 reuse the last one, and any other
            // low bits give an 11-bit distance. For example, 0x49 0x10 gives 1 literal, match 4
            // and distance 256 + 16 = 272.
            literals = op >> 6;
            match = ((op >> 3) & 7u) + 3;
            if ((op & 7) == 7) {
                need(3);
                given = p[pos + 1] | (uint64_t{p[pos + 2]} << 8);
                sets_distance = true;
                head = 3;
            } else if ((op & 7) != 6) {
                need(2);
                given = ((op & 7u) << 8) | p[pos + 1];
                sets_distance = true;
                head = 2;
            }
        }
        // Literals follow the head bytes and are written before the match, so the match may reach
        // into them.
        pos += head;
        if (literals > n - pos) fail("the literals at byte " + std::to_string(pos) + " are cut off");
        // Both writes are checked together before either one happens, so neither can overrun
        // `end`.
        if (literals + match > end - out.at) fail("makes more than its declared size");
        std::memcpy(out.data + out.at, p + pos, literals);
        out.at += literals;
        pos += literals;
        if (match == 0) continue;
        if (sets_distance) distance = given;
        // Distance is checked against all the output so far, including earlier blocks sharing the
        // Sink.
        if (distance == 0 || distance > out.at)
            fail("a match before byte " + std::to_string(pos) + " reaches " + std::to_string(distance) +
                 " bytes back from output byte " + std::to_string(out.at));
        copyMatch(out, static_cast<size_t>(distance), match);
    }
}

// ---- FSE

// An FSE payload read from its last byte towards its first, each byte from its top bit down.
struct BackwardBits {
    const uint8_t* start = nullptr;
    size_t left = 0;  // bytes not yet taken into `held`
    uint64_t held = 0;
    unsigned count = 0;  // valid bits at the bottom of `held`, the next one read the highest
    const std::string* where = nullptr;
    const char* name = nullptr;

    // Refills a byte at a time from the end while at most 56 bits are held, so `held` never needs
    // more than 64. Each read returns the highest k of the valid bits.
    uint32_t read(unsigned k) {
        if (k == 0) return 0;
        if (k > count) {
            while (count <= 56 && left > 0) {
                held = held << 8 | start[--left];
                count += 8;
            }
            if (k > count) throw ArchiveError{*where + "its " + name + " ends early"};
        }
        count -= k;
        return static_cast<uint32_t>(held >> count) & ((uint32_t{1} << k) - 1);
    }
};

BackwardBits backwardBits(std::string_view payload, int bits, const std::string& where, const char* name) {
    // `bits` is the header's padding field, from -7 to 0 once checkHeader passes. Its negation is
    // the number of unused top bits in the last byte, which must all be zero; -3 reads three bits.
    BackwardBits b{reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), 0, 0, &where, name};
    if (b.read(static_cast<unsigned>(-bits)) != 0)
        throw ArchiveError{where + "the padding bits of its " + name + " are not zero"};
    return b;
}

// One decoding state: the symbol it yields, plus how many bits to read and what base to add to
// them to get the next state.
struct Entry {
    uint16_t symbol = 0;
    uint8_t bits = 0;
    uint16_t base = 0;
};

// States go to the symbols in order, `freq[s]` of them each; their sum is
// `states`, so every state has an entry and every next state lies below `states`.
std::vector<Entry> fseTable(const uint16_t* freq, size_t symbols, uint32_t states) {
    // With 64 states and f = 5: k = 6 - 2 = 4 and j0 = 128/16 - 5 = 3. States j = 0 to 2 read 4
    // bits onto bases 16, 32 and 48; states j = 3 and 4 read 3 bits onto bases 0 and 8. Together
    // they reach 0 to 63 exactly once. A table summing above `states` would write past the vector,
    // so checkTable must pass first.
    std::vector<Entry> table(states);
    const int log_states = std::countr_zero(states);
    size_t state = 0;
    for (size_t s = 0; s < symbols; ++s) {
        uint32_t f = freq[s];
        if (f == 0) continue;
        int k = log_states - (std::bit_width(f) - 1);
        uint32_t j0 = ((2 * states) >> k) - f;
        for (uint32_t j = 0; j < f; ++j) {
            Entry& e = table[state++];
            e.symbol = static_cast<uint16_t>(s);
            if (j < j0) {
                e.bits = static_cast<uint8_t>(k);
                e.base = static_cast<uint16_t>(((f + j) << k) - states);
            } else {
                e.bits = static_cast<uint8_t>(k - 1);
                e.base = static_cast<uint16_t>((j - j0) << (k - 1));
            }
        }
    }
    return table;
}

template <size_t N>
uint32_t decodeValue(const std::vector<Entry>& table, const std::array<uint8_t, N>& extra,
                     const std::array<uint32_t, N>& base, uint32_t& state, BackwardBits& bits) {
    // The next state's bits are read before the symbol's extra bits; both come from the same
    // backward stream, so this order is part of the format. D symbol 5, with base 6 and one extra
    // bit, yields 6 or 7.
    const Entry& e = table[state];
    state = e.base + bits.read(e.bits);
    return base[e.symbol] + bits.read(extra[e.symbol]);
}

struct FseHeader {
    // `size` is the header's length in bytes; the literal payload and then the L, M, D payload
    // follow it directly.
    uint64_t raw = 0, literals = 0, matches = 0, literal_payload = 0, lmd_payload = 0, size = 0;
    int literal_bits = 0, lmd_bits = 0;
    // The starting states of four literal decoders that take turns.
    std::array<uint32_t, 4> literal_state{};
    uint32_t l_state = 0, m_state = 0, d_state = 0;
    std::array<uint16_t, FREQUENCIES> freq{};  // L, M, D, then literal frequencies
};

FseHeader readV1(const char* p, size_t rest, const std::string& where) {
    if (rest < V1_HEADER_SIZE) throw ArchiveError{where + "its header is cut off"};
    FseHeader h;
    h.size = V1_HEADER_SIZE;
    h.raw = le32(p + 4);
    h.literals = le32(p + 12);
    h.matches = le32(p + 16);
    h.literal_payload = le32(p + 20);
    h.lmd_payload = le32(p + 24);
    // Padding is stored as a signed 32-bit count.
    h.literal_bits = static_cast<int32_t>(le32(p + 28));
    for (size_t i = 0; i < 4; ++i) h.literal_state[i] = le16(p + 32 + 2 * i);
    h.lmd_bits = static_cast<int32_t>(le32(p + 40));
    h.l_state = le16(p + 44);
    h.m_state = le16(p + 46);
    h.d_state = le16(p + 48);
    for (size_t i = 0; i < FREQUENCIES; ++i) h.freq[i] = le16(p + 50 + 2 * i);
    return h;
}

// The frequencies of a version 2 header: a prefix code read from the lowest bit up.
void readFrequencies(const uint8_t* bytes, size_t n, FseHeader& h, const std::string& where) {
    // Each code is peeked as up to 14 bits, with bits past the end read as zero, and its length is
    // chosen by its low bits. 0 takes 2 bits for values 0 to 1; 01 takes 3 bits for 2 to 3; 011
    // takes 5 bits for 4 to 7; 0111 takes 8 bits for 8 to 23; 1111 takes 14 bits for 24 to 1047.
    // For example, 0111 followed by 0101 gives 8 + 5 = 13.
    const uint64_t total = uint64_t{n} * 8;
    uint64_t pos = 0;
    for (size_t i = 0; i < FREQUENCIES; ++i) {
        uint32_t w = 0;
        for (unsigned k = 0; k < 14 && pos + k < total; ++k)
            w |= uint32_t{(bytes[(pos + k) >> 3] >> ((pos + k) & 7)) & 1u} << k;
        unsigned length;
        uint32_t value;
        if ((w & 1) == 0) {
            length = 2, value = (w >> 1) & 1;
        } else if ((w & 3) == 1) {
            length = 3, value = 2 + ((w >> 2) & 1);
        } else if ((w & 7) == 3) {
            length = 5, value = 4 + ((w >> 3) & 3);
        } else if ((w & 15) == 7) {
            length = 8, value = 8 + ((w >> 4) & 15);
        } else {
            length = 14, value = 24 + ((w >> 4) & 1023);
        }
        if (pos + length > total) throw ArchiveError{where + "its frequency tables are cut off"};
        pos += length;
        h.freq[i] = static_cast<uint16_t>(value);
    }
    // The header's declared size must be exactly the bits used, rounded up to whole bytes.
    if (n != (pos + 7) / 8) throw ArchiveError{where + "its header runs past its frequency tables"};
}

FseHeader readV2(const char* p, size_t rest, const std::string& where) {
    if (rest < V2_FIXED_SIZE) throw ArchiveError{where + "its header is cut off"};
    uint64_t p0 = le64(p + 8), p1 = le64(p + 16), p2 = le64(p + 24);
    auto field = [](uint64_t word, unsigned at, unsigned width) { return (word >> at) & ((uint64_t{1} << width) - 1); };
    FseHeader h;
    h.raw = le32(p + 4);
    h.literals = field(p0, 0, 20);
    h.literal_payload = field(p0, 20, 20);
    h.matches = field(p0, 40, 20);
    // A three-bit field minus 7, so padding always lies between -7 and 0.
    h.literal_bits = static_cast<int>(field(p0, 60, 3)) - 7;
    for (unsigned i = 0; i < 4; ++i) h.literal_state[i] = static_cast<uint32_t>(field(p1, 10 * i, 10));
    h.lmd_payload = field(p1, 40, 20);
    h.lmd_bits = static_cast<int>(field(p1, 60, 3)) - 7;
    h.size = field(p2, 0, 32);
    h.l_state = static_cast<uint32_t>(field(p2, 32, 10));
    h.m_state = static_cast<uint32_t>(field(p2, 42, 10));
    h.d_state = static_cast<uint32_t>(field(p2, 52, 10));
    // A header of exactly 32 bytes leaves every frequency zero, which checkTable accepts only for
    // tables the block does not use.
    if (h.size < V2_FIXED_SIZE || h.size > rest)
        throw ArchiveError{where + "its header of " + std::to_string(h.size) + " bytes does not fit"};
    if (h.size > V2_FIXED_SIZE)
        readFrequencies(reinterpret_cast<const uint8_t*>(p) + V2_FIXED_SIZE,
                        static_cast<size_t>(h.size - V2_FIXED_SIZE), h, where);
    return h;
}

// A table must cover all its states when it is used (else some have no entry), and never more.
void checkTable(const FseHeader& h, size_t first, size_t symbols, uint32_t states, bool used, const char* name,
                const std::string& where) {
    uint32_t sum = 0;
    for (size_t s = 0; s < symbols; ++s) sum += h.freq[first + s];
    // An unused table may sum to anything up to `states`, including zero, since it is never built.
    if (sum > states || (used && sum != states))
        throw ArchiveError{where + "its " + name + " frequencies add up to " + std::to_string(sum) + " of " +
                           std::to_string(states) + " states"};
}

// Checks the header against the input left from the block's start and the room left in
// the output; returns the block's length.
uint64_t checkHeader(const FseHeader& h, size_t rest, size_t room, const std::string& where) {
    auto fail = [&](const std::string& what) -> void { throw ArchiveError{where + what}; };
    if (h.literals > MAX_LITERALS || h.matches > MAX_MATCHES)
        fail(std::to_string(h.literals) + " literals and " + std::to_string(h.matches) + " matches are too many");
    // Four literal decoders interleave, so each must yield the same count.
    if (h.literals % 4 != 0) fail(std::to_string(h.literals) + " literals are not a multiple of four");
    if (h.literal_bits < -7 || h.literal_bits > 0 || h.lmd_bits < -7 || h.lmd_bits > 0)
        fail("padding of " + std::to_string(h.literal_bits) + " and " + std::to_string(h.lmd_bits) + " bits");
    for (uint32_t s : h.literal_state)
        if (s >= LITERAL_STATES) fail("a literal state of " + std::to_string(s));
    if (h.l_state >= L_STATES || h.m_state >= M_STATES || h.d_state >= D_STATES)
        fail("initial states " + std::to_string(h.l_state) + ", " + std::to_string(h.m_state) + ", " +
             std::to_string(h.d_state) + " lie beyond their tables");
    checkTable(h, L_FREQ, L_SYMBOLS, L_STATES, h.matches > 0, "L", where);
    checkTable(h, M_FREQ, M_SYMBOLS, M_STATES, h.matches > 0, "M", where);
    checkTable(h, D_FREQ, D_SYMBOLS, D_STATES, h.matches > 0, "D", where);
    checkTable(h, LITERAL_FREQ, LITERAL_SYMBOLS, LITERAL_STATES, h.literals > 0, "literal", where);
    // All three parts are counted from the block's start; `rest` is the input left from there and
    // `room` is the output left.
    uint64_t length = h.size + h.literal_payload + h.lmd_payload;
    if (length > rest) fail("its " + std::to_string(length) + " bytes are cut off");
    if (h.raw > room) fail("makes more than the stream's declared size");
    return length;
}

void runFseBlock(const FseHeader& h, const char* block, Sink& out, const std::string& where) {
    const size_t end = out.at + static_cast<size_t>(h.raw);
    std::string_view literal_payload(block + h.size, static_cast<size_t>(h.literal_payload));
    std::string_view lmd_payload(literal_payload.data() + literal_payload.size(), static_cast<size_t>(h.lmd_payload));

    // All literals are decoded into this buffer first, and matches then take them in order.
    std::vector<uint8_t> literals(static_cast<size_t>(h.literals));
    if (!literals.empty()) {
        std::vector<Entry> table = fseTable(&h.freq[LITERAL_FREQ], LITERAL_SYMBOLS, LITERAL_STATES);
        BackwardBits bits = backwardBits(literal_payload, h.literal_bits, where, "literal payload");
        std::array<uint32_t, 4> state = h.literal_state;
        // Literal i + k comes from decoder k, so literals 0, 4, 8 and so on share decoder 0.
        for (size_t i = 0; i < literals.size(); i += 4)
            for (size_t k = 0; k < 4; ++k) {
                // States start below 1024 and each next state stays below the table size, so
                // indexing never leaves the table.
                const Entry& e = table[state[k]];
                literals[i + k] = static_cast<uint8_t>(e.symbol);
                state[k] = e.base + bits.read(e.bits);
            }
    }
    if (h.matches > 0) {
        std::vector<Entry> l_table = fseTable(&h.freq[L_FREQ], L_SYMBOLS, L_STATES);
        std::vector<Entry> m_table = fseTable(&h.freq[M_FREQ], M_SYMBOLS, M_STATES);
        std::vector<Entry> d_table = fseTable(&h.freq[D_FREQ], D_SYMBOLS, D_STATES);
        BackwardBits bits = backwardBits(lmd_payload, h.lmd_bits, where, "L, M, D payload");
        uint32_t l_state = h.l_state, m_state = h.m_state, d_state = h.d_state;
        size_t used = 0;
        uint32_t distance = 0;  // none yet
        for (uint64_t i = 0; i < h.matches; ++i) {
            uint32_t l = decodeValue(l_table, L_EXTRA, L_BASE, l_state, bits);
            uint32_t m = decodeValue(m_table, M_EXTRA, M_BASE, m_state, bits);
            uint32_t d = decodeValue(d_table, D_EXTRA, D_BASE, d_state, bits);
            // A D value of 0 repeats the last distance.
            if (d != 0) distance = d;
            if (distance == 0)
                throw ArchiveError{where + "match " + std::to_string(i) + " repeats a distance never given"};
            // `used` never exceeds the buffer's size, so the subtraction cannot wrap.
            if (l > literals.size() - used)
                throw ArchiveError{where + "match " + std::to_string(i) + " takes more literals than the block has"};
            if (uint64_t{l} + m > end - out.at) throw ArchiveError{where + "makes more than its declared size"};
            if (l > 0) std::memcpy(out.data + out.at, literals.data() + used, l);
            out.at += l;
            used += l;
            if (distance > out.at)
                throw ArchiveError{where + "match " + std::to_string(i) + " reaches " + std::to_string(distance) +
                                   " bytes back from output byte " + std::to_string(out.at)};
            copyMatch(out, distance, m);
        }
    }
    // Every block must produce exactly its declared raw size.
    if (out.at != end)
        throw ArchiveError{where + "ends " + std::to_string(end - out.at) + " bytes short of its declared size"};
}

}  // namespace

std::string decodeLzfse(std::string_view in, size_t size) {
    // Sized in advance, so the Sink can write into it directly and every block's room is known.
    std::string bytes(size, '\0');
    Sink out{bytes.data(), 0};
    size_t pos = 0;
    for (;;) {
        // `pos` never passes the input's end, because each block's length was checked against
        // `rest`.
        const size_t rest = in.size() - pos;
        if (rest < 4) throw ArchiveError{"LZFSE data: the stream ends without its end marker"};
        const char* p = in.data() + pos;
        const uint32_t magic = le32(p);
        // Any bytes after the end marker are left unread.
        if (magic == END_MAGIC) {
            if (out.at != size)
                throw ArchiveError{"LZFSE data: " + std::to_string(out.at) + " bytes where " + std::to_string(size) +
                                   " are declared"};
            return bytes;
        }
        const std::string where = "LZFSE data: the block at byte " + std::to_string(pos) + ": ";
        const size_t room = size - out.at;
        // A stored block: magic, a 32-bit count, then that many bytes copied as they are.
        if (magic == STORED_MAGIC) {
            if (rest < 8) throw ArchiveError{where + "its header is cut off"};
            size_t n = le32(p + 4);
            if (n > rest - 8) throw ArchiveError{where + "its " + std::to_string(n) + " bytes are cut off"};
            if (n > room) throw ArchiveError{where + "makes more than the stream's declared size"};
            std::memcpy(out.data + out.at, p + 8, n);
            out.at += n;
            pos += 8 + n;
        } else if (magic == LZVN_MAGIC) {
            // An LZVN block: magic, the raw size, the payload size, then the payload. A raw size
            // of zero is refused.
            if (rest < 12) throw ArchiveError{where + "its header is cut off"};
            size_t raw = le32(p + 4), payload = le32(p + 8);
            if (raw == 0) throw ArchiveError{where + "an LZVN block that makes nothing"};
            if (payload > rest - 12)
                throw ArchiveError{where + "its " + std::to_string(payload) + " bytes are cut off"};
            if (raw > room) throw ArchiveError{where + "makes more than the stream's declared size"};
            runLzvn(std::string_view(p + 12, payload), out, out.at + raw, where);
            pos += 12 + payload;
        } else if (magic == V1_MAGIC || magic == V2_MAGIC) {
            FseHeader h = magic == V1_MAGIC ? readV1(p, rest, where) : readV2(p, rest, where);
            uint64_t length = checkHeader(h, rest, room, where);
            runFseBlock(h, p, out, where);
            pos += static_cast<size_t>(length);
        } else {
            throw ArchiveError{where + "unknown block magic " + hex32(magic)};
        }
    }
}

std::string decodeLzvn(std::string_view in, size_t size) {
    std::string bytes(size, '\0');
    Sink out{bytes.data(), 0};
    // The whole input is one instruction stream and must end at its end-of-stream code.
    runLzvn(in, out, size, "LZVN data: ");
    return bytes;
}

}  // namespace dromlin
