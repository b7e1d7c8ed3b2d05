#include "platform/plist.h"

#include <cctype>
#include <charconv>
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

// The text of an element: the text embedded in it, joined with the text and
// CDATA nodes that follow (in `scratch`) when there are any.
std::string_view textOf(pugi::xml_node node, std::string& scratch) {
    pugi::xml_node child = node.first_child();
    if (!child) return node.value();
    scratch = node.value();
    for (; child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            scratch += child.value();
        else if (child.type() == pugi::node_element)
            fail(std::string("unexpected element <") + child.name() + "> inside <" + node.name() + ">");
    }
    return scratch;
}

// Keys and strings are text: a product ID or URL with stray bytes would reach paths and requests.
std::string_view xmlString(pugi::xml_node node, std::string& scratch) {
    std::string_view text = textOf(node, scratch);
    if (!isValidUtf8(text))
        fail("invalid UTF-8 in <" + std::string(node.name()) + "> at offset " + std::to_string(node.offset_debug()));
    return text;
}

std::string_view trimmed(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

PlistValue xmlInteger(std::string_view raw) {
    std::string_view t = trimmed(raw);
    bool negative = !t.empty() && t[0] == '-';
    size_t start = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    int base = 10;
    if (t.substr(start, 2) == "0x" || t.substr(start, 2) == "0X") {
        base = 16;
        start += 2;
    }
    if (start >= t.size()) fail("invalid integer '" + std::string(t) + "'");
    for (size_t i = start; i < t.size(); ++i)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(t[i]))
                         : std::isdigit(static_cast<unsigned char>(t[i]))))
            fail("invalid integer '" + std::string(t) + "'");
    unsigned long long magnitude = 0;
    if (std::from_chars(t.data() + start, t.data() + t.size(), magnitude, base).ec != std::errc())
        fail("integer out of range: " + std::string(t));
    if (negative) {
        if (magnitude > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1)
            fail("integer out of range: " + std::string(t));
        return PlistValue{static_cast<int64_t>(0 - magnitude)};
    }
    if (magnitude > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
        return PlistValue{static_cast<uint64_t>(magnitude)};
    return PlistValue{static_cast<int64_t>(magnitude)};
}

PlistValue xmlReal(std::string_view raw) {
    std::string t(trimmed(raw));
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (t.empty() || *end != '\0') fail("invalid real '" + t + "'");
    return PlistValue{d};
}

// Accepts "YYYY[-MM[-DD[THH[:MM[:SS[.ffffff]]]]]]Z", as property-list writers produce.
PlistValue xmlDate(std::string_view raw) {
    std::string_view t = trimmed(raw);
    auto invalid = [&]() { fail("invalid date '" + std::string(t) + "'"); };
    int fields[6] = {0, 1, 1, 0, 0, 0};
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    const char separators[6] = {0, '-', '-', 'T', ':', ':'};
    size_t pos = 0;
    for (int f = 0; f < 6; ++f) {
        if (f > 0) {
            if (pos >= t.size() || t[pos] != separators[f]) break;
            ++pos;
        }
        if (pos + widths[f] > t.size()) invalid();
        int value = 0;
        for (int i = 0; i < widths[f]; ++i) {
            char c = t[pos++];
            if (c < '0' || c > '9') invalid();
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
        if (digits == 0) invalid();
        for (int i = digits; i < 6; ++i) micros *= 10;
        date.micros = micros;
        date.has_fraction = true;
    }
    if (pos + 1 != t.size() || t[pos] != 'Z') invalid();
    CivilTime civil{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
    if (!isValidCivil(civil)) fail("date out of range '" + std::string(t) + "'");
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

// Checks the base64 text; decodes it into `out` when there is one.
void xmlData(std::string_view raw, PlistValue* out) {
    std::string bytes;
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
            if (out) bytes.push_back(static_cast<char>((bits >> nbits) & 0xFF));
        }
    }
    if (out) out->v = PlistData{std::move(bytes)};
}

// Checks the value at `node` and everything in it; builds it into `out` when
// there is one. Checking alone allocates nothing for well-formed text.
void xmlValue(pugi::xml_node node, int depth, PlistValue* out, std::string& scratch) {
    checkDepth(depth);
    const char* name = node.name();
    // Told apart by the first letter before the whole name: a catalog has millions of elements.
    auto is = [name](const char* element) { return name[0] == element[0] && std::strcmp(name, element) == 0; };
    if (is("dict")) {
        PlistDict* dict = out ? &out->v.emplace<PlistDict>() : nullptr;
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            if (const char* k = child.name(); k[0] != 'k' || std::strcmp(k, "key") != 0)
                fail(std::string("expected <key> in <dict>, found <") + child.name() + ">");
            std::string_view key = xmlString(child, scratch);
            pugi::xml_node value = child.next_sibling();
            while (value && value.type() != pugi::node_element) value = value.next_sibling();
            if (!value) fail("key '" + std::string(key) + "' has no value");
            if (dict) {
                dict->push_back(PlistEntry{std::string(key), PlistValue{}});
                xmlValue(value, depth + 1, &dict->back().second, scratch);
            } else {
                xmlValue(value, depth + 1, nullptr, scratch);
            }
            child = value;
        }
        return;
    }
    if (is("array")) {
        PlistArray* array = out ? &out->v.emplace<PlistArray>() : nullptr;
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            if (array) {
                array->emplace_back();
                xmlValue(child, depth + 1, &array->back(), scratch);
            } else {
                xmlValue(child, depth + 1, nullptr, scratch);
            }
        }
        return;
    }
    if (is("string")) {
        std::string_view text = xmlString(node, scratch);
        if (out) out->v.emplace<std::string>(text);
        return;
    }
    PlistValue scalar;
    if (is("integer")) scalar = xmlInteger(textOf(node, scratch));
    else if (is("real")) scalar = xmlReal(textOf(node, scratch));
    else if (is("true")) scalar = PlistValue{true};
    else if (is("false")) scalar = PlistValue{false};
    else if (is("date")) scalar = xmlDate(textOf(node, scratch));
    else if (is("data")) return xmlData(textOf(node, scratch), out);
    else fail(std::string("unknown element <") + name + ">");
    if (out) *out = scalar;
}

// Parses the XML form in place in `bytes`; returns the element of the top value.
pugi::xml_node loadXml(pugi::xml_document& doc, std::string& bytes) {
    // With lone text embedded in its element: the catalog is large.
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
    return value;
}

pugi::xml_node xmlNode(PlistRef ref) {
    return pugi::xml_node(reinterpret_cast<pugi::xml_node_struct*>(static_cast<uintptr_t>(ref.id)));
}

PlistRef xmlRef(pugi::xml_node node) { return PlistRef{reinterpret_cast<uintptr_t>(node.internal_object())}; }

// Calls `visit(key, value)` for each entry of a checked <dict> until it returns true.
template <typename Visit>
void xmlEntries(pugi::xml_node dict, Visit visit) {
    std::string scratch;
    for (pugi::xml_node key = dict.first_child(); key; key = key.next_sibling()) {
        if (key.type() != pugi::node_element) continue;
        pugi::xml_node value = key.next_sibling();
        while (value.type() != pugi::node_element) value = value.next_sibling();
        if (visit(textOf(key, scratch), value)) return;
        key = value;
    }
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
    uint64_t full_budget;
    uint64_t budget;  // objects still allowed to decode: shared containers must not multiply
};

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
    r.full_budget = (r.table_offset - 8) / r.ref_size + 1 + 65536;
    r.budget = r.full_budget;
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

// The object a reference slot names.
uint64_t binaryChildIndex(const BinaryReader& r, uint64_t ref_pos) {
    uint64_t child = readBigEndian(r.data + ref_pos, r.ref_size);
    if (child >= r.num_objects) fail("binary property list has a reference past the objects");
    if (r.on_path[child]) fail("binary property list refers back to itself");
    return child;
}

unsigned char binaryMarker(const BinaryReader& r, uint64_t index) { return r.data[objectOffset(r, index)]; }

bool isBinaryString(unsigned char marker) { return (marker >> 4) == 0x5 || (marker >> 4) == 0x6; }

// Checks the object `index` and everything it refers to; builds it into `out`
// when there is one.
void binaryObject(BinaryReader& r, uint64_t index, int depth, PlistValue* out) {
    checkDepth(depth);
    if (r.budget == 0) fail("binary property list refers to the same containers too often");
    --r.budget;
    uint64_t pos = objectOffset(r, index);
    unsigned char marker = r.data[pos];
    unsigned low = marker & 0x0F;
    auto scalar = [out](PlistValue v) {
        if (out) *out = std::move(v);
    };
    switch (marker >> 4) {
        case 0x0:
            if (marker == 0x08) return scalar(PlistValue{false});
            if (marker == 0x09) return scalar(PlistValue{true});
            fail("binary property list has an unsupported value");
        case 0x1: return scalar(binaryInteger(r, pos + 1, low));
        case 0x2:
            if (low != 2 && low != 3) fail("binary property list has a bad real");
            return scalar(PlistValue{binaryDouble(r, pos + 1, uint64_t{1} << low)});
        case 0x3:
            if (marker != 0x33) fail("binary property list has a bad date");
            return scalar(binaryDate(binaryDouble(r, pos + 1, 8)));
        case 0x4: {
            uint64_t n = objectCount(r, pos);
            need(r, pos, n);
            if (out) out->v = PlistData{std::string(reinterpret_cast<const char*>(r.data + pos), n)};
            return;
        }
        case 0x5: {
            uint64_t n = objectCount(r, pos);
            need(r, pos, n);
            std::string_view text(reinterpret_cast<const char*>(r.data + pos), n);
            if (!isValidUtf8(text)) fail("invalid UTF-8 in a string");
            if (out) out->v.emplace<std::string>(text);
            return;
        }
        case 0x6: {
            uint64_t n = objectCount(r, pos);
            if (n > r.table_offset / 2) fail("binary property list has an object past the end");
            need(r, pos, 2 * n);
            std::string units = "\xFE\xFF" + std::string(reinterpret_cast<const char*>(r.data + pos), 2 * n);
            std::string text, error;
            if (!utf16ToUtf8(units, text, error)) fail("invalid UTF-16 in a string");
            if (out) out->v = std::move(text);
            return;
        }
        case 0x8:
            need(r, pos + 1, low + 1);
            return scalar(PlistValue{static_cast<int64_t>(readBigEndian(r.data + pos + 1, low + 1 > 8 ? 8 : low + 1))});
        case 0xA:
        case 0xC: {
            uint64_t n = objectCount(r, pos);
            if (n > r.table_offset / r.ref_size) fail("binary property list has an object past the end");
            need(r, pos, n * r.ref_size);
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
            uint64_t n = objectCount(r, pos);
            if (n > r.table_offset / (2 * r.ref_size)) fail("binary property list has an object past the end");
            need(r, pos, 2 * n * r.ref_size);
            r.on_path[index] = true;
            PlistDict* dict = out ? &out->v.emplace<PlistDict>() : nullptr;
            if (dict) dict->reserve(n);
            for (uint64_t i = 0; i < n; ++i) {
                uint64_t key = binaryChildIndex(r, pos + i * r.ref_size);
                PlistValue name;
                binaryObject(r, key, depth + 1, dict ? &name : nullptr);
                if (!isBinaryString(binaryMarker(r, key)))
                    fail("binary property list has a key that is not a string");
                uint64_t value = binaryChildIndex(r, pos + (n + i) * r.ref_size);
                if (dict) {
                    PlistEntry& entry = dict->emplace_back();
                    entry.first = std::move(std::get<std::string>(name.v));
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

// The keys of a checked dictionary object and the objects of their values.
template <typename Visit>
void binaryEntries(BinaryReader& r, uint64_t dict, Visit visit) {
    uint64_t pos = objectOffset(r, dict);
    uint64_t n = objectCount(r, pos);
    for (uint64_t i = 0; i < n; ++i) {
        PlistValue key;
        r.budget = r.full_budget;
        binaryObject(r, readBigEndian(r.data + pos + i * r.ref_size, r.ref_size), 1, &key);
        if (visit(std::get<std::string>(key.v), readBigEndian(r.data + pos + (n + i) * r.ref_size, r.ref_size)))
            return;
    }
}

}  // namespace

struct PlistDocumentData {
    std::string bytes;  // the XML form is parsed in place, and binary objects are read from here
    bool binary = false;
    pugi::xml_document xml;
    BinaryReader reader{};
    PlistRef root;
};

namespace {

// Reads the signature and the structure; returns the top value, not yet checked.
PlistRef load(PlistDocumentData& d) {
    if (d.bytes.compare(0, 8, "bplist00") == 0) {
        d.binary = true;
        d.reader = binaryReader(d.bytes);
        return PlistRef{d.reader.top_object};
    }
    if (d.bytes.compare(0, 6, "bplist") == 0) fail("unsupported binary property list version");
    return xmlRef(loadXml(d.xml, d.bytes));
}

// Checks the value at `ref` whole; builds it into `out` when there is one.
void walk(PlistDocumentData& d, PlistRef ref, PlistValue* out) {
    if (d.binary) {
        d.reader.budget = d.reader.full_budget;
        binaryObject(d.reader, ref.id, 1, out);
    } else {
        std::string scratch;
        xmlValue(xmlNode(ref), 1, out, scratch);
    }
}

}  // namespace

PlistDocument::PlistDocument(std::unique_ptr<PlistDocumentData> d) : data(std::move(d)) {}
PlistDocument::PlistDocument(PlistDocument&&) noexcept = default;
PlistDocument& PlistDocument::operator=(PlistDocument&&) noexcept = default;
PlistDocument::~PlistDocument() = default;

PlistDocument readPropertyList(std::string bytes) {
    auto d = std::make_unique<PlistDocumentData>();
    d->bytes = std::move(bytes);
    d->root = load(*d);
    walk(*d, d->root, nullptr);
    return PlistDocument(std::move(d));
}

PlistValue parsePropertyList(std::string bytes) {
    PlistDocumentData d;
    d.bytes = std::move(bytes);
    PlistValue value;
    walk(d, load(d), &value);
    return value;
}

PlistRef plistRoot(const PlistDocument& doc) { return doc.data->root; }

bool isPlistDict(const PlistDocument& doc, PlistRef ref) {
    if (doc.data->binary) return (binaryMarker(doc.data->reader, ref.id) >> 4) == 0xD;
    return std::strcmp(xmlNode(ref).name(), "dict") == 0;
}

std::vector<PlistKeyRef> plistDictEntries(const PlistDocument& doc, PlistRef dict) {
    std::vector<PlistKeyRef> entries;
    if (!isPlistDict(doc, dict)) return entries;
    if (doc.data->binary) {
        binaryEntries(doc.data->reader, dict.id, [&](std::string& key, uint64_t value) {
            entries.push_back(PlistKeyRef{std::move(key), PlistRef{value}});
            return false;
        });
    } else {
        xmlEntries(xmlNode(dict), [&](std::string_view key, pugi::xml_node value) {
            entries.push_back(PlistKeyRef{std::string(key), xmlRef(value)});
            return false;
        });
    }
    return entries;
}

std::optional<PlistRef> plistDictGet(const PlistDocument& doc, PlistRef dict, const std::string& key) {
    std::optional<PlistRef> found;
    if (!isPlistDict(doc, dict)) return found;
    if (doc.data->binary) {
        binaryEntries(doc.data->reader, dict.id, [&](const std::string& k, uint64_t value) {
            if (k == key) found = PlistRef{value};
            return found.has_value();
        });
    } else {
        xmlEntries(xmlNode(dict), [&](std::string_view k, pugi::xml_node value) {
            if (k == key) found = xmlRef(value);
            return found.has_value();
        });
    }
    return found;
}

PlistValue plistValue(const PlistDocument& doc, PlistRef ref) {
    PlistValue value;
    walk(*doc.data, ref, &value);
    return value;
}

}  // namespace dromlin
