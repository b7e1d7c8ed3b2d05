#include "platform/plist.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <pugixml.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// ---- XML form through pugixml's DOM ----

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

// `node` itself when it is an element, else the next element after it.
pugi::xml_node elementFrom(pugi::xml_node node) {
    while (node && node.type() != pugi::node_element) node = node.next_sibling();
    return node;
}

// The entry of a <dict> that starts at the element `key_node`: its key and its value's element.
pugi::xml_node xmlEntry(pugi::xml_node key_node, std::string_view& key, std::string& scratch) {
    if (const char* k = key_node.name(); k[0] != 'k' || std::strcmp(k, "key") != 0)
        fail(std::string("expected <key> in <dict>, found <") + key_node.name() + ">");
    key = xmlString(key_node, scratch);
    pugi::xml_node value = elementFrom(key_node.next_sibling());
    if (!value) fail("key '" + std::string(key) + "' has no value");
    return value;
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
        for (pugi::xml_node child = elementFrom(node.first_child()); child;
             child = elementFrom(child.next_sibling())) {
            std::string_view key;
            pugi::xml_node value = xmlEntry(child, key, scratch);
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
        for (pugi::xml_node child = elementFrom(node.first_child()); child;
             child = elementFrom(child.next_sibling())) {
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
    pugi::xml_node value = elementFrom(root.first_child());
    if (!value) fail("empty property list");
    return value;
}

pugi::xml_node xmlNode(PlistRef ref) {
    return pugi::xml_node(reinterpret_cast<pugi::xml_node_struct*>(static_cast<uintptr_t>(ref.id)));
}

PlistRef xmlRef(pugi::xml_node node) { return PlistRef{reinterpret_cast<uintptr_t>(node.internal_object())}; }

// ---- XML form read straight from the bytes ----

// The quick reader takes UTF-8 documents in the form property-list writers
// give them, in one pass and without a DOM. It leaves everything else to
// pugixml by throwing this: other encodings, CDATA, processing instructions,
// text between elements, and every error, whose wording and precedence
// (the whole document's well-formedness first) are the DOM walk's.
struct QuickGivesUp {};

[[noreturn]] void giveUp() { throw QuickGivesUp{}; }

enum class Element { Dict, Array, Key, String, Integer, Real, True, False, Date, Data, Plist };

// Passes the name of `element` when it stands at `p`.
bool passName(const char*& p, const char* end, Element element) {
    // Compared as constants of their own length: a catalog has millions of tags.
    auto literal = [&p, end](const auto& name) {
        constexpr size_t n = sizeof(name) - 1;
        if (static_cast<size_t>(end - p) < n || std::memcmp(p, name, n) != 0) return false;
        p += n;
        return true;
    };
    switch (element) {
        case Element::Dict: return literal("dict");
        case Element::Array: return literal("array");
        case Element::Key: return literal("key");
        case Element::String: return literal("string");
        case Element::Integer: return literal("integer");
        case Element::Real: return literal("real");
        case Element::True: return literal("true");
        case Element::False: return literal("false");
        case Element::Date: return literal("date");
        case Element::Data: return literal("data");
        case Element::Plist: return literal("plist");
    }
    return false;
}

// The element whose name stands at `p`, which passes it.
Element quickElement(const char*& p, const char* end) {
    Element element;
    switch (p[0]) {
        case 'a': element = Element::Array; break;
        case 'd':
            element = p[1] == 'i'                               ? Element::Dict
                      : p[1] == 'a' && p[2] == 't' && p[3] == 'e' ? Element::Date
                                                                  : Element::Data;
            break;
        case 'f': element = Element::False; break;
        case 'i': element = Element::Integer; break;
        case 'k': element = Element::Key; break;
        case 'p': element = Element::Plist; break;
        case 'r': element = Element::Real; break;
        case 's': element = Element::String; break;
        case 't': element = Element::True; break;
        default: giveUp();
    }
    if (!passName(p, end, element) || (*p >= 'a' && *p <= 'z')) giveUp();
    return element;
}

// The reader's text bytes: plain, the end of the text, or one that needs a closer look.
enum : unsigned char { PLAIN, TEXT_END, SPECIAL, NON_ASCII };

constexpr std::array<unsigned char, 256> TEXT_BYTES = [] {
    std::array<unsigned char, 256> classes{};
    classes['<'] = TEXT_END;
    classes['&'] = classes['\r'] = classes['\0'] = SPECIAL;
    for (int c = 0x80; c < 256; ++c) classes[c] = NON_ASCII;
    return classes;
}();

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isAsciiAlnum(char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9'); }

// The bytes end with a NUL (std::string keeps one past its end), which no
// scan below passes: each stops at it and gives up when it is the end.
struct QuickXml {
    const char* begin;
    const char* end;
    std::string scratch;
};

bool startsWith(const char* p, const char* end, std::string_view s) {
    return static_cast<size_t>(end - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
}

// Passes blanks and comments.
void quickMisc(const char*& p) {
    for (;;) {
        while (isBlank(*p)) ++p;
        if (!(p[0] == '<' && p[1] == '!' && p[2] == '-' && p[3] == '-')) return;
        p += 4;
        // Up to the first "--", which must close it.
        while (!(p[0] == '-' && p[1] == '-')) {
            if (*p == '\0') giveUp();
            ++p;
        }
        if (p[2] != '>') giveUp();
        p += 3;
    }
}

// Passes the attributes of a start tag: names, '=' and quoted values, no references.
void quickAttributes(const char*& p) {
    while (isBlank(*p)) {
        while (isBlank(*p)) ++p;
        if (!isAsciiLetter(*p)) return;
        while (isAsciiAlnum(*p) || *p == '_' || *p == '-' || *p == '.' || *p == ':') ++p;
        if (*p != '=' || (p[1] != '"' && p[1] != '\'')) giveUp();
        char quote = p[1];
        p += 2;
        while (*p != quote) {
            if (*p == '<' || *p == '&' || *p == '\0') giveUp();
            ++p;
        }
        ++p;
    }
}

struct StartTag {
    Element element;
    bool empty;  // <name/>
};

// The start tag at `p`.
StartTag quickStartTag(const char*& p, const char* end) {
    if (*p != '<') giveUp();
    ++p;
    Element element = quickElement(p, end);
    quickAttributes(p);
    if (p[0] == '>') {
        p += 1;
        return {element, false};
    }
    if (p[0] != '/' || p[1] != '>') giveUp();
    p += 2;
    return {element, true};
}

// Passes the end tag of `element` when it stands at `p`.
bool quickEndTag(const char*& p, const char* end, Element element) {
    const char* name = p + 2;
    if (p[0] != '<' || p[1] != '/' || !passName(name, end, element) || *name != '>') return false;
    p = name + 1;
    return true;
}

void appendCodePoint(std::string& out, uint32_t cp) {
    int tail = cp < 0x80 ? 0 : cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
    static constexpr unsigned char LEAD[] = {0x00, 0xC0, 0xE0, 0xF0};
    out.push_back(static_cast<char>(LEAD[tail] | (cp >> (6 * tail))));
    for (int i = tail - 1; i >= 0; --i) out.push_back(static_cast<char>(0x80 | ((cp >> (6 * i)) & 0x3F)));
}

// The value of a character reference ("#65", "#x41"), when it names a character.
uint32_t characterReference(std::string_view ref) {
    bool hex = ref.size() > 1 && ref[1] == 'x';
    std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty()) giveUp();
    uint32_t cp = 0;
    for (char c : digits) {
        int digit = c >= '0' && c <= '9' ? c - '0'
                    : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                     : -1;
        if (digit < 0) giveUp();
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
        if (cp > 0x10FFFF) giveUp();
    }
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) giveUp();
    return cp;
}

// Text with references and line ends as pugixml gives it: entities and
// character references replaced, CR LF and lone CR as LF.
void decodeText(std::string_view raw, std::string& out) {
    out.clear();
    size_t i = 0;
    while (i < raw.size()) {
        char c = raw[i++];
        if (c == '\r') {
            out.push_back('\n');
            if (i < raw.size() && raw[i] == '\n') ++i;
            continue;
        }
        if (c != '&') {
            out.push_back(c);
            continue;
        }
        size_t semicolon = raw.find(';', i);
        if (semicolon == std::string_view::npos) giveUp();
        std::string_view ref = raw.substr(i, semicolon - i);
        i = semicolon + 1;
        if (ref == "lt") out.push_back('<');
        else if (ref == "gt") out.push_back('>');
        else if (ref == "amp") out.push_back('&');
        else if (ref == "quot") out.push_back('"');
        else if (ref == "apos") out.push_back('\'');
        else if (!ref.empty() && ref[0] == '#') appendCodePoint(out, characterReference(ref));
        else giveUp();
    }
}

// Passes the plain bytes of text from `p`: up to a '<', a byte that needs a
// closer look, or near the end.
const char* passPlain(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'), cr = _mm_set1_epi8('\r');
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, _mm_setzero_si128())));
        // With the high bits of the bytes themselves: non-ASCII stops too.
        if (int mask = _mm_movemask_epi8(_mm_or_si128(stop, v))) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#else
    constexpr uint64_t ONES = 0x0101010101010101u, HIGH_BITS = 0x8080808080808080u;
    // The bytes of `w` that are zero, as their high bits (and maybe some above the first).
    auto zeros = [](uint64_t w) { return (w - ONES) & ~w & HIGH_BITS; };
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        if ((zeros(w ^ (ONES * '<')) | zeros(w ^ (ONES * '&')) | zeros(w ^ (ONES * '\r')) | zeros(w) |
             (w & HIGH_BITS)) != 0)
            break;
        p += 8;
    }
#endif
    while (TEXT_BYTES[static_cast<unsigned char>(*p)] == PLAIN) ++p;
    return p;
}

// The text of `element`, whose start tag `p` has passed, up to its end tag,
// which `p` passes too: a view of the bytes, or of the scratch text when
// something had to be decoded. Keys and strings must be UTF-8.
std::string_view quickText(QuickXml& q, const char*& p, Element element, bool utf8) {
    const char* start = p;
    bool ascii = true, plain = true;
    for (;;) {
        p = passPlain(p, q.end);
        unsigned char kind = TEXT_BYTES[static_cast<unsigned char>(*p)];
        if (kind == TEXT_END) break;
        if (kind == NON_ASCII) ascii = false;
        else if (*p == '\0') giveUp();
        else plain = false;
        ++p;
    }
    std::string_view text(start, static_cast<size_t>(p - start));
    if (!plain) {
        decodeText(text, q.scratch);
        text = q.scratch;
        ascii = false;
    }
    if (!quickEndTag(p, q.end, element)) giveUp();
    if (utf8 && !ascii && !isValidUtf8(text)) giveUp();
    return text;
}

std::string_view quickElementText(QuickXml& q, const char*& p, StartTag tag, bool utf8) {
    return tag.empty ? std::string_view() : quickText(q, p, tag.element, utf8);
}

// The next entry of a <dict>: its key, with `p` at its value. At the end of
// the <dict>, passes its end tag and returns false.
bool quickEntry(QuickXml& q, const char*& p, std::string_view& key) {
    quickMisc(p);
    if (quickEndTag(p, q.end, Element::Dict)) return false;
    StartTag tag = quickStartTag(p, q.end);
    if (tag.element != Element::Key) giveUp();
    key = quickElementText(q, p, tag, true);
    quickMisc(p);
    if (p[0] != '<' || p[1] == '/') giveUp();
    return true;
}

// Checks the value at `p` and everything in it, building it into `out` when
// there is one; `p` passes it.
void quickValue(QuickXml& q, const char*& p, int depth, PlistValue* out) {
    checkDepth(depth);
    StartTag tag = quickStartTag(p, q.end);
    switch (tag.element) {
        case Element::Dict: {
            PlistDict* dict = out ? &out->v.emplace<PlistDict>() : nullptr;
            std::string_view key;
            while (!tag.empty && quickEntry(q, p, key)) {
                if (dict) {
                    dict->push_back(PlistEntry{std::string(key), PlistValue{}});
                    quickValue(q, p, depth + 1, &dict->back().second);
                } else {
                    quickValue(q, p, depth + 1, nullptr);
                }
            }
            return;
        }
        case Element::Array: {
            PlistArray* array = out ? &out->v.emplace<PlistArray>() : nullptr;
            if (tag.empty) return;
            for (quickMisc(p); !quickEndTag(p, q.end, Element::Array); quickMisc(p))
                quickValue(q, p, depth + 1, array ? &array->emplace_back() : nullptr);
            return;
        }
        case Element::String: {
            std::string_view text = quickElementText(q, p, tag, true);
            if (out) out->v.emplace<std::string>(text);
            return;
        }
        case Element::True:
        case Element::False:
            if (!tag.empty && !quickEndTag(p, q.end, tag.element)) giveUp();
            if (out) *out = PlistValue{tag.element == Element::True};
            return;
        case Element::Data: return xmlData(quickElementText(q, p, tag, false), out);
        case Element::Integer:
        case Element::Real:
        case Element::Date: {
            std::string_view text = quickElementText(q, p, tag, false);
            PlistValue scalar = tag.element == Element::Integer ? xmlInteger(text)
                                : tag.element == Element::Real  ? xmlReal(text)
                                                                : xmlDate(text);
            if (out) *out = scalar;
            return;
        }
        default: giveUp();
    }
}

// Passes a quoted attribute value of the XML declaration made of `allowed` bytes.
std::string_view quickDeclarationValue(const char*& p, bool (*allowed)(char)) {
    char quote = *p;
    if (quote != '"' && quote != '\'') giveUp();
    const char* start = ++p;
    while (*p != quote) {
        if (!allowed(*p)) giveUp();
        ++p;
    }
    return std::string_view(start, static_cast<size_t>(p++ - start));
}

// Passes `<?xml version="1.0" encoding="UTF-8" standalone="no"?>`, the last two
// optional. Only UTF-8 is read here: pugixml looks at the encoding too.
void quickDeclaration(const char*& p, const char* end) {
    if (!startsWith(p, end, "<?xml ")) return;
    p += 5;
    auto blanks = [&p]() {
        if (!isBlank(*p)) giveUp();
        while (isBlank(*p)) ++p;
    };
    auto attribute = [&](std::string_view name) {
        if (!startsWith(p, end, name) || p[name.size()] != '=') return false;
        p += name.size() + 1;
        return true;
    };
    blanks();
    if (!attribute("version")) giveUp();
    quickDeclarationValue(p, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    bool more = isBlank(*p);
    if (more) blanks();
    if (more && attribute("encoding")) {
        std::string_view name = quickDeclarationValue(p, [](char c) { return isAsciiAlnum(c) || c == '-'; });
        if (name.size() != 5 || (name[0] | 0x20) != 'u' || (name[1] | 0x20) != 't' || (name[2] | 0x20) != 'f' ||
            name.substr(3) != "-8")
            giveUp();
        more = isBlank(*p);
        if (more) blanks();
    }
    if (more && attribute("standalone")) {
        std::string_view value = quickDeclarationValue(p, [](char c) { return c >= 'a' && c <= 'z'; });
        if (value != "yes" && value != "no") giveUp();
        while (isBlank(*p)) ++p;
    }
    if (!(p[0] == '?' && p[1] == '>')) giveUp();
    p += 2;
}

// Passes `<!DOCTYPE name PUBLIC "..." "...">` without an internal subset.
void quickDoctype(const char*& p, const char* end) {
    if (!startsWith(p, end, "<!DOCTYPE")) return;
    p += 9;
    if (!isBlank(*p)) giveUp();
    while (*p != '>') {
        if (*p == '"' || *p == '\'') {
            char quote = *p++;
            while (*p != quote) {
                if (*p == '<' || *p == '>' || *p == '\0') giveUp();
                ++p;
            }
        } else if (*p == '<' || *p == '[' || *p == ']' || *p == '\0') {
            giveUp();
        }
        ++p;
    }
    ++p;
}

// Passes everything up to the top value: the BOM, the declaration, the
// document type, and the <plist> start tag; `p` is left at the value.
const char* quickPrologue(const QuickXml& q) {
    const char* p = q.begin;
    if (startsWith(p, q.end, "\xEF\xBB\xBF")) p += 3;
    quickDeclaration(p, q.end);
    quickMisc(p);
    quickDoctype(p, q.end);
    quickMisc(p);
    StartTag plist = quickStartTag(p, q.end);
    if (plist.element != Element::Plist || plist.empty) giveUp();
    quickMisc(p);
    if (p[0] != '<' || p[1] == '/') giveUp();
    return p;
}

// Passes what follows the top value: the end of <plist>, then blanks and comments only.
void quickEpilogue(const QuickXml& q, const char* p) {
    quickMisc(p);
    if (!quickEndTag(p, q.end, Element::Plist)) giveUp();
    quickMisc(p);
    if (p != q.end) giveUp();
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

// The text of the UTF-16 string of `n` units at `pos`.
std::string binaryUtf16(const BinaryReader& r, uint64_t pos, uint64_t n) {
    if (n > r.table_offset / 2) fail("binary property list has an object past the end");
    need(r, pos, 2 * n);
    std::string units = "\xFE\xFF" + std::string(reinterpret_cast<const char*>(r.data + pos), 2 * n);
    std::string text, error;
    if (!utf16ToUtf8(units, text, error)) fail("invalid UTF-16 in a string");
    return text;
}

// The object a reference slot names.
uint64_t binaryChildIndex(const BinaryReader& r, uint64_t ref_pos) {
    uint64_t child = readBigEndian(r.data + ref_pos, r.ref_size);
    if (child >= r.num_objects) fail("binary property list has a reference past the objects");
    if (r.on_path[child]) fail("binary property list refers back to itself");
    return child;
}

bool isBinaryString(unsigned char marker) { return (marker >> 4) == 0x5 || (marker >> 4) == 0x6; }

// The checks every object gets on the way in; returns where it starts.
uint64_t binaryEnter(BinaryReader& r, uint64_t index, int depth) {
    checkDepth(depth);
    if (r.budget == 0) fail("binary property list refers to the same containers too often");
    --r.budget;
    return objectOffset(r, index);
}

// A dictionary object: `n` key references at `refs`, then `n` value references.
struct BinaryDict {
    uint64_t index;
    uint64_t refs;
    uint64_t n;
};

// Opens the dictionary `index`, whose marker is at `pos`; it stays on the
// path until binaryLeave.
BinaryDict binaryOpenDict(BinaryReader& r, uint64_t index, uint64_t pos) {
    uint64_t n = objectCount(r, pos);
    if (n > r.table_offset / (2 * r.ref_size)) fail("binary property list has an object past the end");
    need(r, pos, 2 * n * r.ref_size);
    r.on_path[index] = true;
    return BinaryDict{index, pos, n};
}

// The text of the 8-bit string whose marker is at `pos`.
std::string_view binaryString(const BinaryReader& r, uint64_t pos) {
    uint64_t n = objectCount(r, pos);
    need(r, pos, n);
    std::string_view text(reinterpret_cast<const char*>(r.data + pos), n);
    if (!isValidUtf8(text)) fail("invalid UTF-8 in a string");
    return text;
}

void binaryValue(BinaryReader& r, uint64_t index, uint64_t pos, int depth, PlistValue* out);
void binaryObject(BinaryReader& r, uint64_t index, int depth, PlistValue* out);

// The key of entry `i` of `dict`, checked as an object at `depth`: a view of
// the data, or of `scratch` for UTF-16.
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

// The value of entry `i` of `dict`.
uint64_t binaryValueIndex(const BinaryReader& r, const BinaryDict& dict, uint64_t i) {
    return binaryChildIndex(r, dict.refs + (dict.n + i) * r.ref_size);
}

// Checks the object `index`, which starts at `pos`, and everything it refers
// to; builds it into `out` when there is one.
void binaryValue(BinaryReader& r, uint64_t index, uint64_t pos, int depth, PlistValue* out) {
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
            BinaryDict d = binaryOpenDict(r, index, pos);
            PlistDict* dict = out ? &out->v.emplace<PlistDict>() : nullptr;
            if (dict) dict->reserve(d.n);
            std::string scratch;
            for (uint64_t i = 0; i < d.n; ++i) {
                std::string_view key = binaryKey(r, d, i, depth + 1, scratch);
                uint64_t value = binaryValueIndex(r, d, i);
                if (dict) {
                    PlistEntry& entry = dict->emplace_back();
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

// Checks the object `index` and everything it refers to; builds it into `out`
// when there is one.
void binaryObject(BinaryReader& r, uint64_t index, int depth, PlistValue* out) {
    binaryValue(r, index, binaryEnter(r, index, depth), depth, out);
}

// What kind of object `index` is, without the checks its reading makes.
PlistKind binaryKind(const BinaryReader& r, uint64_t index) {
    uint64_t offset = readBigEndian(r.data + r.table_offset + index * r.offset_size, r.offset_size);
    if (offset < 8 || offset >= r.table_offset) return PlistKind::Other;
    unsigned char type = r.data[offset] >> 4;
    if (type == 0xD) return PlistKind::Dict;
    if (type == 0xA || type == 0xC) return PlistKind::Array;
    return isBinaryString(r.data[offset]) ? PlistKind::String : PlistKind::Other;
}

}  // namespace

PlistValue parsePropertyList(std::string bytes) {
    PlistValue value;
    if (bytes.compare(0, 8, "bplist00") == 0) {
        BinaryReader reader = binaryReader(bytes);
        binaryObject(reader, reader.top_object, 1, &value);
        return value;
    }
    if (bytes.compare(0, 6, "bplist") == 0) fail("unsupported binary property list version");
    pugi::xml_document doc;
    std::string scratch;
    xmlValue(loadXml(doc, bytes), 1, &value, scratch);
    return value;
}

struct PlistStream {
    enum class Form { QuickXml, Dom, Binary };
    Form form = Form::QuickXml;
    std::string bytes;
    int depth = 0;         // dictionaries entered and not yet left
    bool pending = true;   // a value comes next: the top one, or that of the last key read
    std::string scratch;
    // The quick reader: `at` is the next value, or where the entries of the last dictionary go on.
    QuickXml quick{};
    const char* at = nullptr;
    bool empty_dict = false;  // the dictionary entered last was <dict/>
    // pugixml: the dictionaries entered, each with its last value passed (none at first).
    pugi::xml_document xml;
    std::vector<std::pair<pugi::xml_node, pugi::xml_node>> dicts;
    pugi::xml_node next;
    // Binary: the dictionaries entered, with the index of their next entry.
    BinaryReader reader{};
    std::vector<std::pair<BinaryDict, uint64_t>> frames;
    uint64_t next_object = 0;
};

PlistKind plistNextKind(PlistStream& s) {
    switch (s.form) {
        case PlistStream::Form::QuickXml: {
            const char* p = s.at;
            Element element = quickStartTag(p, s.quick.end).element;
            return element == Element::Dict     ? PlistKind::Dict
                   : element == Element::Array  ? PlistKind::Array
                   : element == Element::String ? PlistKind::String
                                                : PlistKind::Other;
        }
        case PlistStream::Form::Dom: {
            std::string_view name = s.next.name();
            return name == "dict" ? PlistKind::Dict
                   : name == "array" ? PlistKind::Array
                   : name == "string" ? PlistKind::String
                                      : PlistKind::Other;
        }
        case PlistStream::Form::Binary: return binaryKind(s.reader, s.next_object);
    }
    return PlistKind::Other;
}

void plistEnterDict(PlistStream& s) {
    s.pending = false;
    switch (s.form) {
        case PlistStream::Form::QuickXml: {
            checkDepth(s.depth + 1);
            StartTag tag = quickStartTag(s.at, s.quick.end);
            if (tag.element != Element::Dict) giveUp();
            s.empty_dict = tag.empty;
            break;
        }
        case PlistStream::Form::Dom:
            checkDepth(s.depth + 1);
            s.dicts.emplace_back(s.next, pugi::xml_node());
            break;
        case PlistStream::Form::Binary: {
            uint64_t pos = binaryEnter(s.reader, s.next_object, s.depth + 1);
            if ((s.reader.data[pos] >> 4) != 0xD) fail("not a dictionary");
            s.frames.emplace_back(binaryOpenDict(s.reader, s.next_object, pos), 0);
            break;
        }
    }
    ++s.depth;
}

namespace {

// The next key of the dictionary entered last, and its value; false at its end.
bool nextEntry(PlistStream& s, std::string_view& key) {
    switch (s.form) {
        case PlistStream::Form::QuickXml:
            if (s.empty_dict) {
                s.empty_dict = false;
                return false;
            }
            return quickEntry(s.quick, s.at, key);
        case PlistStream::Form::Dom: {
            auto& [dict, last] = s.dicts.back();
            pugi::xml_node node = elementFrom(last ? last.next_sibling() : dict.first_child());
            if (!node) {
                s.dicts.pop_back();
                return false;
            }
            s.next = last = xmlEntry(node, key, s.scratch);
            return true;
        }
        case PlistStream::Form::Binary: {
            auto& [dict, i] = s.frames.back();
            if (i == dict.n) {
                s.reader.on_path[dict.index] = false;
                s.frames.pop_back();
                return false;
            }
            key = binaryKey(s.reader, dict, i, s.depth + 1, s.scratch);
            s.next_object = binaryValueIndex(s.reader, dict, i);
            ++i;
            return true;
        }
    }
    return false;
}

// Checks the value that comes next, building it into `out` when there is one.
void passValue(PlistStream& s, PlistValue* out) {
    s.pending = false;
    switch (s.form) {
        case PlistStream::Form::QuickXml: return quickValue(s.quick, s.at, s.depth + 1, out);
        case PlistStream::Form::Dom: return xmlValue(s.next, s.depth + 1, out, s.scratch);
        case PlistStream::Form::Binary: return binaryObject(s.reader, s.next_object, s.depth + 1, out);
    }
}

// Checks what `read` left, and in the XML form what follows the top value.
void finish(PlistStream& s) {
    std::string_view key;
    while (s.depth > 0) plistNextKey(s, key);
    if (s.pending) passValue(s, nullptr);
    if (s.form == PlistStream::Form::QuickXml) quickEpilogue(s.quick, s.at);
}

}  // namespace

bool plistNextKey(PlistStream& s, std::string_view& key) {
    if (s.pending) passValue(s, nullptr);
    if (!nextEntry(s, key)) {
        --s.depth;
        return false;
    }
    s.pending = true;
    return true;
}

void plistSkip(PlistStream& s) { passValue(s, nullptr); }

PlistValue plistRead(PlistStream& s) {
    PlistValue value;
    passValue(s, &value);
    return value;
}

PlistRef plistHere(PlistStream& s) {
    switch (s.form) {
        case PlistStream::Form::QuickXml: return PlistRef{static_cast<uint64_t>(s.at - s.quick.begin)};
        case PlistStream::Form::Dom: return xmlRef(s.next);
        case PlistStream::Form::Binary: return PlistRef{s.next_object};
    }
    return PlistRef{};
}

PlistValue plistValueAt(PlistStream& s, PlistRef ref) {
    PlistValue value;
    switch (s.form) {
        case PlistStream::Form::QuickXml: {
            const char* p = s.quick.begin + ref.id;
            quickValue(s.quick, p, 1, &value);
            break;
        }
        case PlistStream::Form::Dom: xmlValue(xmlNode(ref), 1, &value, s.scratch); break;
        case PlistStream::Form::Binary: {
            // Built as on its own: the pass's count of decoded objects goes on afterwards.
            uint64_t budget = s.reader.budget;
            s.reader.budget = s.reader.full_budget;
            binaryObject(s.reader, ref.id, 1, &value);
            s.reader.budget = budget;
            break;
        }
    }
    return value;
}

void streamPropertyList(std::string bytes, const std::function<void(PlistStream&)>& read) {
    PlistStream s;
    s.bytes = std::move(bytes);
    if (s.bytes.compare(0, 8, "bplist00") == 0) {
        s.form = PlistStream::Form::Binary;
        s.reader = binaryReader(s.bytes);
        s.next_object = s.reader.top_object;
        read(s);
        return finish(s);
    }
    if (s.bytes.compare(0, 6, "bplist") == 0) fail("unsupported binary property list version");
    try {
        s.quick = QuickXml{s.bytes.data(), s.bytes.data() + s.bytes.size(), {}};
        s.at = quickPrologue(s.quick);
        read(s);
        return finish(s);
    } catch (const QuickGivesUp&) {
    } catch (const PlistError&) {
    }
    s.form = PlistStream::Form::Dom;
    s.depth = 0;
    s.pending = true;
    s.next = loadXml(s.xml, s.bytes);
    read(s);
    finish(s);
}

}  // namespace dromlin
