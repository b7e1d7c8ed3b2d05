#include "platform/plist.h"

#include <plist/plist.h>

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

struct BinaryLayout {
    const unsigned char* data;
    size_t size;
    unsigned offset_size;
    unsigned ref_size;
    uint64_t num_objects;
    uint64_t top_object;
    uint64_t table_offset;
};

uint64_t readBigEndian(const unsigned char* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

BinaryLayout binaryLayout(const std::string& bytes) {
    BinaryLayout l{};
    l.data = reinterpret_cast<const unsigned char*>(bytes.data());
    l.size = bytes.size();
    if (l.size < 8 + 32) fail("binary property list too short");
    const unsigned char* trailer = l.data + l.size - 32;
    l.offset_size = trailer[6];
    l.ref_size = trailer[7];
    l.num_objects = readBigEndian(trailer + 8, 8);
    l.top_object = readBigEndian(trailer + 16, 8);
    l.table_offset = readBigEndian(trailer + 24, 8);
    if (l.offset_size < 1 || l.offset_size > 8 || l.ref_size < 1 || l.ref_size > 8)
        fail("binary property list has a bad trailer");
    if (l.num_objects == 0 || l.top_object >= l.num_objects || l.table_offset < 8 ||
        l.table_offset >= l.size - 32 ||
        l.num_objects > (l.size - 32 - l.table_offset) / l.offset_size)
        fail("binary property list has a bad offset table");
    return l;
}

// The element count of the object at `offset`; `pos` moves past the marker and the count.
uint64_t objectCount(const BinaryLayout& l, uint64_t offset, uint64_t& pos) {
    uint64_t count = l.data[offset] & 0x0F;
    pos = offset + 1;
    if (count == 0x0F) {
        if (pos >= l.table_offset || (l.data[pos] >> 4) != 0x1) fail("binary property list has a bad count");
        unsigned n = 1u << (l.data[pos] & 0x0F);
        if (n > 8 || pos + 1 + n > l.table_offset) fail("binary property list has a bad count");
        count = readBigEndian(l.data + pos + 1, n);
        pos += 1 + n;
    }
    return count;
}

// The library's key getter asserts (and aborts the process) on a key holding a NUL character.
void checkKeyObject(const BinaryLayout& l, uint64_t index) {
    uint64_t offset = readBigEndian(l.data + l.table_offset + index * l.offset_size, l.offset_size);
    if (offset < 8 || offset >= l.table_offset) fail("binary property list has an offset past the objects");
    unsigned type = l.data[offset] >> 4;
    if (type != 0x5 && type != 0x6) return;  // not a string: the library refuses it as a key
    uint64_t pos = 0;
    uint64_t count = objectCount(l, offset, pos);
    uint64_t width = type == 0x6 ? 2 : 1;
    if (count > (l.table_offset - pos) / width) fail("binary property list has a string past the objects");
    for (uint64_t i = 0; i < count; ++i) {
        const unsigned char* unit = l.data + pos + i * width;
        if (unit[0] == 0 && (width == 1 || unit[1] == 0)) fail("binary property list has a key with a NUL character");
    }
}

// The object references held by object `index`, for the depth check.
std::vector<uint64_t> objectRefs(const BinaryLayout& l, uint64_t index) {
    uint64_t offset = readBigEndian(l.data + l.table_offset + index * l.offset_size, l.offset_size);
    if (offset < 8 || offset >= l.table_offset) fail("binary property list has an offset past the objects");
    unsigned char marker = l.data[offset];
    unsigned type = marker >> 4;
    // The library keeps only the low half of a 16-byte integer.
    if (marker == 0x14) {
        if (offset + 17 > l.table_offset) fail("binary property list has an integer past the objects");
        for (int i = 1; i <= 8; ++i)
            if (l.data[offset + i] != 0) fail("integer out of range");
    }
    if (type != 0xA && type != 0xC && type != 0xD) return {};
    uint64_t pos = 0;
    uint64_t count = objectCount(l, offset, pos);
    uint64_t refs = type == 0xD ? count * 2 : count;
    if (count > l.table_offset || refs > (l.table_offset - pos) / l.ref_size)
        fail("binary property list has a container past the objects");
    std::vector<uint64_t> out;
    out.reserve(refs);
    for (uint64_t i = 0; i < refs; ++i) {
        uint64_t ref = readBigEndian(l.data + pos + i * l.ref_size, l.ref_size);
        if (ref >= l.num_objects) fail("binary property list has a reference past the objects");
        out.push_back(ref);
    }
    if (type == 0xD)
        for (uint64_t i = 0; i < count; ++i) checkKeyObject(l, out[i]);
    return out;
}

// The parser recurses per level: refuse deep nesting and cycles before it runs.
void checkBinaryStructure(const std::string& bytes) {
    BinaryLayout l = binaryLayout(bytes);
    // 0 = unseen, 1 = on the current path, otherwise 2 + height below the object.
    std::vector<uint32_t> state(l.num_objects, 0);
    struct Frame {
        uint64_t index;
        std::vector<uint64_t> refs;
        size_t next;
        uint32_t height;
    };
    std::vector<Frame> stack;
    stack.push_back({l.top_object, objectRefs(l, l.top_object), 0, 0});
    state[l.top_object] = 1;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.refs.size()) {
            uint32_t height = top.height;
            state[top.index] = 2 + height;
            stack.pop_back();
            if (!stack.empty()) stack.back().height = std::max(stack.back().height, height + 1);
            continue;
        }
        uint64_t child = top.refs[top.next++];
        if (state[child] == 1) fail("binary property list refers back to itself");
        if (state[child] >= 2) {
            uint32_t height = state[child] - 2;
            top.height = std::max(top.height, height + 1);
            checkDepth(static_cast<int>(stack.size() + height + 1));
            continue;
        }
        checkDepth(static_cast<int>(stack.size() + 1));
        state[child] = 1;
        stack.push_back({child, objectRefs(l, child), 0, 0});
    }
}

// A scalar node as the library writes it in binary form (marker byte first):
// the 2.2 getters lose information that the encoding keeps.
std::string binaryEncoding(plist_t node) {
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(node, &bin, &len);
    std::string object = bin && len > 8 + 32 ? std::string(bin + 8, len - 8 - 32) : std::string();
    if (bin) plist_to_bin_free(bin);
    return object;
}

PlistValue fromLibplist(plist_t node, int depth) {
    checkDepth(depth);
    switch (plist_get_node_type(node)) {
        case PLIST_DICT: {
            PlistDict dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                if (!value) {
                    std::free(key);
                    break;
                }
                std::string k = key ? key : "";
                std::free(key);
                try {
                    if (!isValidUtf8(k)) fail("invalid UTF-8 in a key");
                    dict.push_back(PlistEntry{std::move(k), fromLibplist(value, depth + 1)});
                } catch (...) {
                    std::free(it);
                    throw;
                }
            }
            std::free(it);
            return PlistValue{std::move(dict)};
        }
        case PLIST_ARRAY: {
            PlistArray array;
            uint32_t n = plist_array_get_size(node);
            array.reserve(n);
            for (uint32_t i = 0; i < n; ++i) array.push_back(fromLibplist(plist_array_get_item(node, i), depth + 1));
            return PlistValue{std::move(array)};
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            uint64_t len = 0;
            const char* s = plist_get_string_ptr(node, &len);
            std::string text(s ? s : "", s ? len : 0);
            if (!isValidUtf8(text)) fail("invalid UTF-8 in a string");
            return PlistValue{std::move(text)};
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return PlistValue{b != 0};
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // Eight-byte integers of the binary form are signed; larger unsigned ones take 16 bytes.
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                std::string enc = binaryEncoding(node);
                if (!enc.empty() && static_cast<unsigned char>(enc[0]) == 0x14) return PlistValue{u};
            }
            return PlistValue{static_cast<int64_t>(u)};
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return PlistValue{d};
        }
        case PLIST_DATE: {
            // The 2.2 getter truncates to 32-bit seconds and drops the sign of a fraction:
            // take the exact double (seconds since 2001) from the library's own encoding.
            std::string enc = binaryEncoding(node);
            if (enc.size() < 9 || static_cast<unsigned char>(enc[0]) != 0x33) fail("unreadable date");
            uint64_t bits = readBigEndian(reinterpret_cast<const unsigned char*>(enc.data()) + 1, 8);
            double since_2001;
            std::memcpy(&since_2001, &bits, sizeof since_2001);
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
        case PLIST_DATA: {
            uint64_t len = 0;
            const char* d = plist_get_data_ptr(node, &len);
            return PlistValue{PlistData{std::string(d ? d : "", d ? len : 0)}};
        }
        case PLIST_UID: {
            uint64_t u = 0;
            plist_get_uid_val(node, &u);
            return PlistValue{static_cast<int64_t>(u)};
        }
        default:
            fail("unsupported value type");
    }
}

struct LibplistTree {
    plist_t root = nullptr;
    ~LibplistTree() {
        if (root) plist_free(root);
    }
};

PlistValue parseBinary(const std::string& bytes) {
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) fail("binary property list too large");
    checkBinaryStructure(bytes);
    LibplistTree tree;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &tree.root);
    if (!tree.root) fail("malformed binary property list");
    return fromLibplist(tree.root, 1);
}

}  // namespace

PlistValue parsePropertyList(std::string bytes) {
    if (bytes.compare(0, 8, "bplist00") == 0) return parseBinary(bytes);
    if (bytes.compare(0, 6, "bplist") == 0) fail("unsupported binary property list version");
    return parseXml(bytes);
}

}  // namespace dromlin
