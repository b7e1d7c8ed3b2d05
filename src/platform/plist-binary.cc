/*
 * Reads the binary property list form. binaryReader checks the 32-byte trailer and the offset
 * table; binaryObject then walks down from an object index, checking each object and building a
 * PlistValue only when given one to fill. Every object is reached by index through the offset
 * table. On each step, binaryEnter checks the depth and spends one unit of a shared budget, and
 * on_path marks the containers open above the current object, so a reference back into one fails.
 * A dictionary can also be read entry by entry through binaryOpenDict, binaryKey and
 * binaryValueIndex. It stays marked on_path until whoever opened it clears the mark, as
 * binaryValue does.
 */
#include "platform/plist-readers.h"

#include <cmath>
#include <cstring>

#include "platform/datetime.h"
#include "platform/text.h"

// The binary form.
namespace dromlin::plist_readers {

namespace {

// Reads `n` bytes at `p` as one unsigned big-endian number: 0x01 0x2C with `n` 2 gives 300.
uint64_t readBigEndian(const unsigned char* p, uint64_t n) {
    // The usual widths at once: a catalog has millions of offsets and references.
    switch (n) {
        case 1: return p[0];
        case 2: return (uint64_t{p[0]} << 8) | p[1];
        case 4: return (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
        default: {
            uint64_t v = 0;
            for (uint64_t i = 0; i < n; ++i) v = (v << 8) | p[i];
            return v;
        }
    }
}

}  // namespace

BinaryReader binaryReader(const std::string& bytes) {
    BinaryReader r{};
    r.data = reinterpret_cast<const unsigned char*>(bytes.data());
    uint64_t size = bytes.size();
    // The least a list can have is the eight bytes before the objects plus the 32-byte trailer.
    if (size < 8 + 32) fail("binary property list too short");
    const unsigned char* trailer = r.data + size - 32;
    r.offset_size = trailer[6];
    r.ref_size = trailer[7];
    // Bytes 6 and 7 of the trailer give the widths of an offset and of a reference. Three 8-byte
    // numbers follow: the object count, the index of the top object, and where the offset table
    // begins.
    r.num_objects = readBigEndian(trailer + 8, 8);
    r.top_object = readBigEndian(trailer + 16, 8);
    r.table_offset = readBigEndian(trailer + 24, 8);
    if (r.offset_size < 1 || r.offset_size > 8 || r.ref_size < 1 || r.ref_size > 8)
        fail("binary property list has a bad trailer");
    // The table must start after the header, end before the trailer and hold num_objects entries.
    // The division keeps num_objects * offset_size from overflowing.
    if (r.num_objects == 0 || r.top_object >= r.num_objects || r.table_offset < 9 ||
        r.table_offset >= size - 32 || r.num_objects > (size - 32 - r.table_offset) / r.offset_size)
        fail("binary property list has a bad offset table");
    // One flag per object, set while a container's children are being read.
    r.on_path.assign(r.num_objects, false);
    // One object per reference slot, and some room for containers shared on purpose.
    r.full_budget = (r.table_offset - 8) / r.ref_size + 1 + 65536;
    // For example, table_offset 1008 and ref_size 2 give 1000 / 2 + 1 + 65536 = 66037 objects that
    // may be entered.
    r.budget = r.full_budget;
    return r;
}

namespace {

// Fails unless `n` bytes from `pos` lie within the objects.
void need(const BinaryReader& r, uint64_t pos, uint64_t n) {
    // Compared without adding pos + n, so large values cannot wrap: with table_offset 100, pos 90
    // and n 20 it fails, since 20 > 10.
    if (pos > r.table_offset || n > r.table_offset - pos) fail("binary property list has an object past the end");
}

uint64_t objectOffset(const BinaryReader& r, uint64_t index) {
    uint64_t offset = readBigEndian(r.data + r.table_offset + index * r.offset_size, r.offset_size);
    // An offset must point past the 8-byte header and before the offset table.
    if (offset < 8 || offset >= r.table_offset) fail("binary property list has an offset past the objects");
    return offset;
}

// The length or element count after a marker; `pos` moves past it.
uint64_t objectCount(const BinaryReader& r, uint64_t& pos) {
    // The low nibble is the count itself, 0 to 14. A 15 means an integer object follows with the
    // real count, its marker 0x1N giving 2^N bytes. Example: 0x5F 0x11 0x01 0x2C gives 300 and
    // moves `pos` four bytes.
    uint64_t count = r.data[pos] & 0x0F;
    ++pos;
    if (count != 0x0F) return count;
    need(r, pos, 1);
    unsigned char marker = r.data[pos];
    uint64_t n = uint64_t{1} << (marker & 0x0F);
    // Only 1, 2, 4 or 8 count bytes; a 16-byte count fails.
    if ((marker >> 4) != 0x1 || n > 8) fail("binary property list has a bad count");
    need(r, pos + 1, n);
    count = readBigEndian(r.data + pos + 1, n);
    pos += 1 + n;
    return count;
}

// `low` 0 to 4 means 1, 2, 4, 8 or 16 bytes. Widths up to 4 are unsigned. Eight bytes are taken as
// two's complement, so all ones reads as -1.
PlistValue binaryInteger(const BinaryReader& r, uint64_t pos, unsigned low) {
    if (low > 4) fail("binary property list has a bad integer");
    uint64_t n = uint64_t{1} << low;
    need(r, pos, n);
    if (n <= 4) return PlistValue{static_cast<int64_t>(readBigEndian(r.data + pos, n))};
    if (n == 8) return PlistValue{static_cast<int64_t>(readBigEndian(r.data + pos, 8))};
    // Sixteen bytes, signed: only what fits in 64 bits is kept.
    uint64_t high = readBigEndian(r.data + pos, 8);
    uint64_t value = readBigEndian(r.data + pos + 8, 8);
    // An upper half of zero is non-negative; above INT64_MAX it is kept as an unsigned PlistValue.
    // An upper half of all ones with the lower half's sign bit set is a negative that fits int64.
    // Anything else fails.
    if (high == 0)
        return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? PlistValue{value}
                                                                                   : PlistValue{static_cast<int64_t>(value)};
    if (high == ~uint64_t{0} && (value >> 63)) return PlistValue{static_cast<int64_t>(value)};
    fail("integer out of range");
}

// `n` is 4 or 8, as the callers ensure. The big-endian bits are gathered into an integer and then
// copied into the host's float or double.
double binaryDouble(const BinaryReader& r, uint64_t pos, uint64_t n) {
    need(r, pos, n);
    uint64_t bits = readBigEndian(r.data + pos, n);
    if (n == 4) {
        uint32_t b32 = static_cast<uint32_t>(bits);
        float f;
        std::memcpy(&f, &b32, sizeof f);
        return f;
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

PlistValue binaryDate(double since_2001) {
    // Years 1 to 9999, as in the XML form; the margin keeps the arithmetic in range.
    if (!(since_2001 > -7e10 && since_2001 < 3e11)) fail("date out of range");
    // floor splits off the fraction for negative counts too: -1.5 gives whole -2 and 500000
    // micros. A fraction that rounds to 1000000 micros carries into the seconds, so 0.9999996
    // becomes one second and no micros.
    double whole = std::floor(since_2001);
    int64_t micros = std::llround((since_2001 - whole) * 1e6);
    PlistDate date;
    date.seconds = static_cast<int64_t>(whole) + 978307200 + (micros == 1000000 ? 1 : 0);
    date.micros = static_cast<int32_t>(micros == 1000000 ? 0 : micros);
    date.has_fraction = date.micros != 0;
    if (date.seconds < -62135596800 || date.seconds > 253402300799) fail("date out of range");
    return PlistValue{date};
}

// The text of the UTF-16 string of `n` units at `pos`.
std::string binaryUtf16(const BinaryReader& r, uint64_t pos, uint64_t n) {
    // Bounds `n` first so that 2 * n cannot overflow.
    if (n > r.table_offset / 2) fail("binary property list has an object past the end");
    need(r, pos, 2 * n);
    // The units are stored big-endian, and the leading FE FF byte order mark marks them as such
    // for utf16ToUtf8.
    std::string units = "\xFE\xFF" + std::string(reinterpret_cast<const char*>(r.data + pos), 2 * n);
    std::string text, error;
    if (!utf16ToUtf8(units, text, error)) fail("invalid UTF-16 in a string");
    return text;
}

// The object a reference slot names.
uint64_t binaryChildIndex(const BinaryReader& r, uint64_t ref_pos) {
    uint64_t child = readBigEndian(r.data + ref_pos, r.ref_size);
    // on_path holds the containers being read above this reference, so naming one of them would
    // loop without end.
    if (child >= r.num_objects) fail("binary property list has a reference past the objects");
    if (r.on_path[child]) fail("binary property list refers back to itself");
    return child;
}

// High nibble 0x5 is an 8-bit string, checked as UTF-8; 0x6 is UTF-16.
bool isBinaryString(unsigned char marker) { return (marker >> 4) == 0x5 || (marker >> 4) == 0x6; }

}  // namespace

// Each visit to an object spends one unit, so objects shared by many containers cannot multiply
// the work past full_budget visits.
uint64_t binaryEnter(BinaryReader& r, uint64_t index, int depth) {
    checkDepth(depth);
    if (r.budget == 0) fail("binary property list refers to the same containers too often");
    --r.budget;
    return objectOffset(r, index);
}

// After the count come `n` key references, then `n` value references. The division bound keeps 2 *
// n * ref_size from overflowing.
BinaryDict binaryOpenDict(BinaryReader& r, uint64_t index, uint64_t pos) {
    uint64_t n = objectCount(r, pos);
    if (n > r.table_offset / (2 * r.ref_size)) fail("binary property list has an object past the end");
    need(r, pos, 2 * n * r.ref_size);
    r.on_path[index] = true;
    return BinaryDict{index, pos, n};
}

namespace {

// The text of the 8-bit string whose marker is at `pos`.
std::string_view binaryString(const BinaryReader& r, uint64_t pos) {
    uint64_t n = objectCount(r, pos);
    need(r, pos, n);
    std::string_view text(reinterpret_cast<const char*>(r.data + pos), n);
    if (!isValidUtf8(text)) fail("invalid UTF-8 in a string");
    return text;
}

void binaryValue(BinaryReader& r, uint64_t index, uint64_t pos, int depth, PlistValue* out);

}  // namespace

// An 8-bit key is a view into the bytes. A UTF-16 key is first checked by binaryValue and then
// decoded into `scratch`, so its view lasts only until `scratch` is next written. A key of any
// other kind is walked and then fails.
std::string_view binaryKey(BinaryReader& r, const BinaryDict& dict, uint64_t i, int depth, std::string& scratch) {
    uint64_t key = binaryChildIndex(r, dict.refs + i * r.ref_size);
    uint64_t pos = binaryEnter(r, key, depth);
    unsigned char marker = r.data[pos];
    if ((marker >> 4) == 0x5) return binaryString(r, pos);
    binaryValue(r, key, pos, depth, nullptr);
    if (!isBinaryString(marker)) fail("binary property list has a key that is not a string");
    uint64_t n = objectCount(r, pos);
    scratch = binaryUtf16(r, pos, n);
    return scratch;
}

uint64_t binaryValueIndex(const BinaryReader& r, const BinaryDict& dict, uint64_t i) {
    // Value references follow all `n` key references, so value `i` is in slot n + i.
    return binaryChildIndex(r, dict.refs + (dict.n + i) * r.ref_size);
}

namespace {

// Checks the object `index`, which starts at `pos`, and everything it refers
// to; builds it into `out` when there is one.
void binaryValue(BinaryReader& r, uint64_t index, uint64_t pos, int depth, PlistValue* out) {
    // The high nibble gives the type; the low nibble gives a size or a count.
    unsigned char marker = r.data[pos];
    unsigned low = marker & 0x0F;
    auto scalar = [out](PlistValue v) {
        if (out) *out = std::move(v);
    };
    switch (marker >> 4) {
        case 0x0:
            // Of the 0x0 markers only false (0x08) and true (0x09) are read; others, such as 0x00,
            // fail.
            if (marker == 0x08) return scalar(PlistValue{false});
            if (marker == 0x09) return scalar(PlistValue{true});
            fail("binary property list has an unsupported value");
        case 0x1: return scalar(binaryInteger(r, pos + 1, low));
        case 0x2:
            // A low nibble of 2 or 3 gives a 4- or 8-byte real.
            if (low != 2 && low != 3) fail("binary property list has a bad real");
            return scalar(PlistValue{binaryDouble(r, pos + 1, uint64_t{1} << low)});
        case 0x3:
            // Only 0x33 is a date: an 8-byte real handed to binaryDate.
            if (marker != 0x33) fail("binary property list has a bad date");
            return scalar(binaryDate(binaryDouble(r, pos + 1, 8)));
        case 0x4: {
            uint64_t n = objectCount(r, pos);
            need(r, pos, n);
            if (out) out->v = PlistData{std::string(reinterpret_cast<const char*>(r.data + pos), n)};
            return;
        }
        case 0x5: {
            std::string_view text = binaryString(r, pos);
            if (out) out->v.emplace<std::string>(text);
            return;
        }
        case 0x6: {
            uint64_t n = objectCount(r, pos);
            std::string text = binaryUtf16(r, pos, n);
            if (out) out->v = std::move(text);
            return;
        }
        case 0x8:
            need(r, pos + 1, low + 1);
            // Marker 0x8 is followed by low + 1 bytes, 1 to 16, all checked to lie within the
            // objects, but only the first 8 are read into the integer.
            return scalar(PlistValue{static_cast<int64_t>(readBigEndian(r.data + pos + 1, low + 1 > 8 ? 8 : low + 1))});
        case 0xA:
        case 0xC: {
            uint64_t n = objectCount(r, pos);
            // Arrays (0xA) and sets (0xC) are both read as a PlistArray. The division bound keeps
            // n * ref_size from overflowing.
            if (n > r.table_offset / r.ref_size) fail("binary property list has an object past the end");
            need(r, pos, n * r.ref_size);
            // Marked only while the children are read and cleared afterwards. The same container
            // reached again along another path is accepted; reached as its own descendant, it
            // fails.
            r.on_path[index] = true;
            PlistArray* array = out ? &out->v.emplace<PlistArray>() : nullptr;
            if (array) array->reserve(n);
            for (uint64_t i = 0; i < n; ++i) {
                uint64_t child = binaryChildIndex(r, pos + i * r.ref_size);
                binaryObject(r, child, depth + 1, array ? &array->emplace_back() : nullptr);
            }
            r.on_path[index] = false;
            return;
        }
        case 0xD: {
            BinaryDict d = binaryOpenDict(r, index, pos);
            PlistDict* dict = out ? &out->v.emplace<PlistDict>() : nullptr;
            if (dict) dict->reserve(d.n);
            std::string scratch;
            for (uint64_t i = 0; i < d.n; ++i) {
                std::string_view key = binaryKey(r, d, i, depth + 1, scratch);
                uint64_t value = binaryValueIndex(r, d, i);
                if (dict) {
                    PlistEntry& entry = dict->emplace_back();
                    // Copied now, because the next binaryKey call rewrites `scratch`, which a
                    // UTF-16 key's view points into.
                    entry.first = key;
                    binaryObject(r, value, depth + 1, &entry.second);
                } else {
                    binaryObject(r, value, depth + 1, nullptr);
                }
            }
            r.on_path[index] = false;
            return;
        }
        default:
            fail("binary property list has an unknown object type");
    }
}

}  // namespace

// Reads any object by index; binaryEnter checks the depth and the budget and finds the offset.
void binaryObject(BinaryReader& r, uint64_t index, int depth, PlistValue* out) {
    binaryValue(r, index, binaryEnter(r, index, depth), depth, out);
}

// Unlike objectOffset, a misplaced offset yields Other instead of failing, and no budget is spent.
// Strings of either encoding count as String.
PlistKind binaryKind(const BinaryReader& r, uint64_t index) {
    uint64_t offset = readBigEndian(r.data + r.table_offset + index * r.offset_size, r.offset_size);
    if (offset < 8 || offset >= r.table_offset) return PlistKind::Other;
    unsigned char type = r.data[offset] >> 4;
    if (type == 0xD) return PlistKind::Dict;
    if (type == 0xA || type == 0xC) return PlistKind::Array;
    return isBinaryString(r.data[offset]) ? PlistKind::String : PlistKind::Other;
}

}  // namespace dromlin::plist_readers
