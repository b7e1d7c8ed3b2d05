#include "platform/plist.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <pugixml.hpp>

#include "platform/datetime.h"
#include "platform/text.h"

namespace dromlin {

const PlistDict* asDict(const PlistValue& v) { return std::get_if<PlistDict>(&v.v); }
const PlistArray* asArray(const PlistValue& v) { return std::get_if<PlistArray>(&v.v); }
const std::string* asString(const PlistValue& v) { return std::get_if<std::string>(&v.v); }
const PlistDate* asDate(const PlistValue& v) { return std::get_if<PlistDate>(&v.v); }

const PlistValue* dictGet(const PlistDict& dict, const std::string& key) {
    for (const auto& entry : dict)
        if (entry.first == key) return &entry.second;
    return nullptr;
}

namespace {

[[noreturn]] void fail(const std::string& message) { throw PlistError{message}; }

void checkDepth(int depth) {
    if (depth > PLIST_MAX_DEPTH)
        fail("nested more than " + std::to_string(PLIST_MAX_DEPTH) + " levels deep");
}

// ---- XML form ----

std::string textOf(pugi::xml_node node) {
    std::string text = node.value();  // embedded pcdata, when it was the only child
    for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += child.value();
        else if (child.type() == pugi::node_element)
            fail(std::string("unexpected element <") + child.name() + "> inside <" + node.name() + ">");
    }
    return text;
}

// Keys and strings are text: a product ID or URL with stray bytes would reach paths and requests.
std::string xmlString(pugi::xml_node node) {
    std::string text = textOf(node);
    if (!isValidUtf8(text))
        fail("invalid UTF-8 in <" + std::string(node.name()) + "> at offset " + std::to_string(node.offset_debug()));
    return text;
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

PlistValue xmlInteger(const std::string& raw) {
    std::string t = trimmed(raw);
    bool negative = !t.empty() && t[0] == '-';
    size_t start = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    int base = 10;
    if (t.compare(start, 2, "0x") == 0 || t.compare(start, 2, "0X") == 0) {
        base = 16;
        start += 2;
    }
    if (start >= t.size()) fail("invalid integer '" + t + "'");
    for (size_t i = start; i < t.size(); ++i)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(t[i]))
                         : std::isdigit(static_cast<unsigned char>(t[i]))))
            fail("invalid integer '" + t + "'");
    errno = 0;
    unsigned long long magnitude = std::strtoull(t.c_str() + start, nullptr, base);
    if (errno == ERANGE) fail("integer out of range: " + t);
    if (negative) {
        if (magnitude > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1)
            fail("integer out of range: " + t);
        return PlistValue{static_cast<int64_t>(0 - magnitude)};
    }
    if (magnitude > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
        return PlistValue{static_cast<uint64_t>(magnitude)};
    return PlistValue{static_cast<int64_t>(magnitude)};
}

PlistValue xmlReal(const std::string& raw) {
    std::string t = trimmed(raw);
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (t.empty() || *end != '\0') fail("invalid real '" + t + "'");
    return PlistValue{d};
}

// Accepts "YYYY[-MM[-DD[THH[:MM[:SS[.ffffff]]]]]]Z", as property-list writers produce.
PlistValue xmlDate(const std::string& raw) {
    std::string t = trimmed(raw);
    int fields[6] = {0, 1, 1, 0, 0, 0};
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    const char separators[6] = {0, '-', '-', 'T', ':', ':'};
    size_t pos = 0;
    for (int f = 0; f < 6; ++f) {
        if (f > 0) {
            if (pos >= t.size() || t[pos] != separators[f]) break;
            ++pos;
        }
        if (pos + widths[f] > t.size()) fail("invalid date '" + t + "'");
        int value = 0;
        for (int i = 0; i < widths[f]; ++i) {
            char c = t[pos++];
            if (c < '0' || c > '9') fail("invalid date '" + t + "'");
            value = value * 10 + (c - '0');
        }
        fields[f] = value;
    }
    PlistDate date;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        int digits = 0;
        int micros = 0;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            if (digits < 6) micros = micros * 10 + (t[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) fail("invalid date '" + t + "'");
        for (int i = digits; i < 6; ++i) micros *= 10;
        date.micros = micros;
        date.has_fraction = true;
    }
    if (pos + 1 != t.size() || t[pos] != 'Z') fail("invalid date '" + t + "'");
    CivilTime civil{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
    if (!isValidCivil(civil)) fail("date out of range '" + t + "'");
    date.seconds = secondsFromCivil(civil);
    return PlistValue{date};
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

PlistValue xmlData(const std::string& raw) {
    std::string out;
    unsigned bits = 0;
    int nbits = 0;
    bool padding = false;
    for (char c : raw) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        int v = base64Value(c);
        if (v < 0 || padding) fail("invalid base64 data");
        bits = (bits << 6) | static_cast<unsigned>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            out.push_back(static_cast<char>((bits >> nbits) & 0xFF));
        }
    }
    return PlistValue{PlistData{std::move(out)}};
}

PlistValue xmlValue(pugi::xml_node node, int depth) {
    checkDepth(depth);
    const char* name = node.name();
    if (std::strcmp(name, "dict") == 0) {
        PlistDict dict;
        pugi::xml_node child = node.first_child();
        for (; child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            if (std::strcmp(child.name(), "key") != 0)
                fail(std::string("expected <key> in <dict>, found <") + child.name() + ">");
            std::string key = xmlString(child);
            pugi::xml_node value = child.next_sibling();
            while (value && value.type() != pugi::node_element) value = value.next_sibling();
            if (!value) fail("key '" + key + "' has no value");
            dict.push_back(PlistEntry{std::move(key), xmlValue(value, depth + 1)});
            child = value;
        }
        return PlistValue{std::move(dict)};
    }
    if (std::strcmp(name, "array") == 0) {
        PlistArray array;
        for (pugi::xml_node child : node.children())
            if (child.type() == pugi::node_element) array.push_back(xmlValue(child, depth + 1));
        return PlistValue{std::move(array)};
    }
    if (std::strcmp(name, "string") == 0) return PlistValue{xmlString(node)};
    if (std::strcmp(name, "integer") == 0) return xmlInteger(textOf(node));
    if (std::strcmp(name, "real") == 0) return xmlReal(textOf(node));
    if (std::strcmp(name, "true") == 0) return PlistValue{true};
    if (std::strcmp(name, "false") == 0) return PlistValue{false};
    if (std::strcmp(name, "date") == 0) return xmlDate(textOf(node));
    if (std::strcmp(name, "data") == 0) return xmlData(textOf(node));
    fail(std::string("unknown element <") + name + ">");
}

PlistValue parseXml(std::string& bytes) {
    pugi::xml_document doc;
    // In place and with lone text embedded in its element: the catalog is large.
    pugi::xml_parse_result result = doc.load_buffer_inplace(
        bytes.data(), bytes.size(),
        pugi::parse_default | pugi::parse_embed_pcdata | pugi::parse_ws_pcdata_single,
        pugi::encoding_auto);
    if (!result)
        fail(std::string("XML error: ") + result.description() + " at offset " +
             std::to_string(result.offset));
    pugi::xml_node root = doc.document_element();
    if (std::strcmp(root.name(), "plist") != 0)
        fail(std::string("root element is <") + root.name() + ">, not <plist>");
    pugi::xml_node value = root.first_child();
    while (value && value.type() != pugi::node_element) value = value.next_sibling();
    if (!value) fail("empty property list");
    return xmlValue(value, 1);
}

// ---- binary form ----

// Decoded directly: the layout is simple, and reading it here keeps the
// depth, cycle and range checks in one place and the memory to one tree.
struct BinaryReader {
    const unsigned char* data;
    uint64_t offset_size;
    uint64_t ref_size;
    uint64_t num_objects;
    uint64_t top_object;
    uint64_t table_offset;  // objects lie in [8, table_offset)
    std::vector<bool> on_path;
    uint64_t budget;  // objects still allowed to decode: shared containers must not multiply
};

uint64_t readBigEndian(const unsigned char* p, uint64_t n) {
    uint64_t v = 0;
    for (uint64_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

BinaryReader binaryReader(const std::string& bytes) {
    BinaryReader r{};
    r.data = reinterpret_cast<const unsigned char*>(bytes.data());
    uint64_t size = bytes.size();
    if (size < 8 + 32) fail("binary property list too short");
    const unsigned char* trailer = r.data + size - 32;
    r.offset_size = trailer[6];
    r.ref_size = trailer[7];
    r.num_objects = readBigEndian(trailer + 8, 8);
    r.top_object = readBigEndian(trailer + 16, 8);
    r.table_offset = readBigEndian(trailer + 24, 8);
    if (r.offset_size < 1 || r.offset_size > 8 || r.ref_size < 1 || r.ref_size > 8)
        fail("binary property list has a bad trailer");
    if (r.num_objects == 0 || r.top_object >= r.num_objects || r.table_offset < 9 ||
        r.table_offset >= size - 32 || r.num_objects > (size - 32 - r.table_offset) / r.offset_size)
        fail("binary property list has a bad offset table");
    r.on_path.assign(r.num_objects, false);
    // One object per reference slot, and some room for containers shared on purpose.
    r.budget = (r.table_offset - 8) / r.ref_size + 1 + 65536;
    return r;
}

// Fails unless `n` bytes from `pos` lie within the objects.
void need(const BinaryReader& r, uint64_t pos, uint64_t n) {
    if (pos > r.table_offset || n > r.table_offset - pos) fail("binary property list has an object past the end");
}

uint64_t objectOffset(const BinaryReader& r, uint64_t index) {
    uint64_t offset = readBigEndian(r.data + r.table_offset + index * r.offset_size, r.offset_size);
    if (offset < 8 || offset >= r.table_offset) fail("binary property list has an offset past the objects");
    return offset;
}

// The length or element count after a marker; `pos` moves past it.
uint64_t objectCount(const BinaryReader& r, uint64_t& pos) {
    uint64_t count = r.data[pos] & 0x0F;
    ++pos;
    if (count != 0x0F) return count;
    need(r, pos, 1);
    unsigned char marker = r.data[pos];
    uint64_t n = uint64_t{1} << (marker & 0x0F);
    if ((marker >> 4) != 0x1 || n > 8) fail("binary property list has a bad count");
    need(r, pos + 1, n);
    count = readBigEndian(r.data + pos + 1, n);
    pos += 1 + n;
    return count;
}

PlistValue binaryInteger(const BinaryReader& r, uint64_t pos, unsigned low) {
    if (low > 4) fail("binary property list has a bad integer");
    uint64_t n = uint64_t{1} << low;
    need(r, pos, n);
    if (n <= 4) return PlistValue{static_cast<int64_t>(readBigEndian(r.data + pos, n))};
    if (n == 8) return PlistValue{static_cast<int64_t>(readBigEndian(r.data + pos, 8))};
    // Sixteen bytes, signed: only what fits in 64 bits is kept.
    uint64_t high = readBigEndian(r.data + pos, 8);
    uint64_t value = readBigEndian(r.data + pos + 8, 8);
    if (high == 0)
        return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? PlistValue{value}
                                                                                   : PlistValue{static_cast<int64_t>(value)};
    if (high == ~uint64_t{0} && (value >> 63)) return PlistValue{static_cast<int64_t>(value)};
    fail("integer out of range");
}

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
    double whole = std::floor(since_2001);
    int64_t micros = std::llround((since_2001 - whole) * 1e6);
    PlistDate date;
    date.seconds = static_cast<int64_t>(whole) + 978307200 + (micros == 1000000 ? 1 : 0);
    date.micros = static_cast<int32_t>(micros == 1000000 ? 0 : micros);
    date.has_fraction = date.micros != 0;
    if (date.seconds < -62135596800 || date.seconds > 253402300799) fail("date out of range");
    return PlistValue{date};
}

PlistValue binaryObject(BinaryReader& r, uint64_t index, int depth);

PlistValue binaryChild(BinaryReader& r, uint64_t ref_pos, int depth) {
    uint64_t child = readBigEndian(r.data + ref_pos, r.ref_size);
    if (child >= r.num_objects) fail("binary property list has a reference past the objects");
    if (r.on_path[child]) fail("binary property list refers back to itself");
    return binaryObject(r, child, depth);
}

PlistValue binaryObject(BinaryReader& r, uint64_t index, int depth) {
    checkDepth(depth);
    if (r.budget == 0) fail("binary property list refers to the same containers too often");
    --r.budget;
    uint64_t pos = objectOffset(r, index);
    unsigned char marker = r.data[pos];
    unsigned low = marker & 0x0F;
    switch (marker >> 4) {
        case 0x0:
            if (marker == 0x08) return PlistValue{false};
            if (marker == 0x09) return PlistValue{true};
            fail("binary property list has an unsupported value");
        case 0x1: return binaryInteger(r, pos + 1, low);
        case 0x2:
            if (low != 2 && low != 3) fail("binary property list has a bad real");
            return PlistValue{binaryDouble(r, pos + 1, uint64_t{1} << low)};
        case 0x3:
            if (marker != 0x33) fail("binary property list has a bad date");
            return binaryDate(binaryDouble(r, pos + 1, 8));
        case 0x4: {
            uint64_t n = objectCount(r, pos);
            need(r, pos, n);
            return PlistValue{PlistData{std::string(reinterpret_cast<const char*>(r.data + pos), n)}};
        }
        case 0x5: {
            uint64_t n = objectCount(r, pos);
            need(r, pos, n);
            std::string text(reinterpret_cast<const char*>(r.data + pos), n);
            if (!isValidUtf8(text)) fail("invalid UTF-8 in a string");
            return PlistValue{std::move(text)};
        }
        case 0x6: {
            uint64_t n = objectCount(r, pos);
            if (n > r.table_offset / 2) fail("binary property list has an object past the end");
            need(r, pos, 2 * n);
            std::string units = "\xFE\xFF" + std::string(reinterpret_cast<const char*>(r.data + pos), 2 * n);
            std::string text, error;
            if (!utf16ToUtf8(units, text, error)) fail("invalid UTF-16 in a string");
            return PlistValue{std::move(text)};
        }
        case 0x8:
            need(r, pos + 1, low + 1);
            return PlistValue{static_cast<int64_t>(readBigEndian(r.data + pos + 1, low + 1 > 8 ? 8 : low + 1))};
        case 0xA:
        case 0xC: {
            uint64_t n = objectCount(r, pos);
            if (n > r.table_offset / r.ref_size) fail("binary property list has an object past the end");
            need(r, pos, n * r.ref_size);
            r.on_path[index] = true;
            PlistArray array;
            array.reserve(n);
            for (uint64_t i = 0; i < n; ++i) array.push_back(binaryChild(r, pos + i * r.ref_size, depth + 1));
            r.on_path[index] = false;
            return PlistValue{std::move(array)};
        }
        case 0xD: {
            uint64_t n = objectCount(r, pos);
            if (n > r.table_offset / (2 * r.ref_size)) fail("binary property list has an object past the end");
            need(r, pos, 2 * n * r.ref_size);
            r.on_path[index] = true;
            PlistDict dict;
            dict.reserve(n);
            for (uint64_t i = 0; i < n; ++i) {
                PlistValue key = binaryChild(r, pos + i * r.ref_size, depth + 1);
                std::string* name = std::get_if<std::string>(&key.v);
                if (!name) fail("binary property list has a key that is not a string");
                dict.push_back(PlistEntry{std::move(*name), binaryChild(r, pos + (n + i) * r.ref_size, depth + 1)});
            }
            r.on_path[index] = false;
            return PlistValue{std::move(dict)};
        }
        default:
            fail("binary property list has an unknown object type");
    }
}

PlistValue parseBinary(const std::string& bytes) {
    BinaryReader r = binaryReader(bytes);
    return binaryObject(r, r.top_object, 1);
}

}  // namespace

PlistValue parsePropertyList(std::string bytes) {
    if (bytes.compare(0, 8, "bplist00") == 0) return parseBinary(bytes);
    if (bytes.compare(0, 6, "bplist") == 0) fail("unsupported binary property list version");
    return parseXml(bytes);
}

}  // namespace dromlin
