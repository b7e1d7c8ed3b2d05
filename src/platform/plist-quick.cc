/*
 * Reads the XML form in one forward pass over the bytes, accepting only a narrow, common shape of
 * document. Anything else (comments or CDATA inside text, unknown entities, other encodings, a
 * blank inside an end tag) calls giveUp, and the DOM reader takes over. quickPrologue passes the
 * declaration, the doctype and <plist> and leaves `p` on the top value. quickValue reads one value
 * recursively, with quickEntry stepping through dictionary entries. quickEpilogue checks what
 * follows. Many scans read the next few bytes without comparing with `end` and stop at a '\0', so
 * the bytes are expected to end in one.
 */
#include "platform/plist-readers.h"

#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/text.h"

// The XML form read straight from the bytes.
namespace dromlin::plist_readers {

namespace {

// Passes the name of `element` when it stands at `p`.
bool passName(const char*& p, const char* end, Element element) {
    // Compared as constants of their own length: a catalog has millions of tags.
    auto literal = [&p, end](const auto& name) {
        // sizeof counts the literal's terminating NUL, hence the - 1: "dict" gives 4.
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
    // Chosen by the first letter and, for 'd', the next ones: "di" is dict, "date" is date, and
    // anything else is tried as data. passName then checks the whole name.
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
    // A lowercase letter right after the name means a longer name, such as <dicts>, which is none
    // of these.
    if (!passName(p, end, element) || (*p >= 'a' && *p <= 'z')) giveUp();
    return element;
}

// The reader's text bytes: plain, the end of the text, or one that needs a closer look.
enum : unsigned char { PLAIN, TEXT_END, SPECIAL, NON_ASCII };

constexpr std::array<unsigned char, 256> TEXT_BYTES = [] {
    std::array<unsigned char, 256> classes{};
    // '&' starts a reference and '\r' a line end that decoding rewrites. '\0' stops every scan.
    // Non-ASCII bytes call for the UTF-8 check.
    classes['<'] = TEXT_END;
    classes['&'] = classes['\r'] = classes['\0'] = SPECIAL;
    for (int c = 0x80; c < 256; ++c) classes[c] = NON_ASCII;
    return classes;
}();

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isAsciiAlnum(char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9'); }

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
        // XML allows "--" in a comment only at its end, so one not followed by '>' gives up.
        if (p[2] != '>') giveUp();
        p += 3;
    }
}

// Passes the attributes of a start tag: names, '=' and quoted values, no references.
void quickAttributes(const char*& p) {
    // Attributes come only after a blank. A blank followed by anything but a letter, such as '>'
    // or '/', ends them, with `p` left on that byte.
    while (isBlank(*p)) {
        while (isBlank(*p)) ++p;
        if (!isAsciiLetter(*p)) return;
        while (isAsciiAlnum(*p) || *p == '_' || *p == '-' || *p == '.' || *p == ':') ++p;
        // A value must be quoted; a '<', a reference or a '\0' inside it gives up.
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

}  // namespace

StartTag quickStartTag(const char*& p, const char* end) {
    if (*p != '<') giveUp();
    ++p;
    Element element = quickElement(p, end);
    quickAttributes(p);
    // "<key>" opens an element; "<key/>" is empty.
    if (p[0] == '>') {
        p += 1;
        return {element, false};
    }
    if (p[0] != '/' || p[1] != '>') giveUp();
    p += 2;
    return {element, true};
}

namespace {

// Passes the end tag of `element` when it stands at `p`.
bool quickEndTag(const char*& p, const char* end, Element element) {
    const char* name = p + 2;
    // The name must be followed directly by '>': "</dict >" is not taken, and the callers then
    // give up.
    if (p[0] != '<' || p[1] != '/' || !passName(name, end, element) || *name != '>') return false;
    p = name + 1;
    return true;
}

void appendCodePoint(std::string& out, uint32_t cp) {
    // UTF-8 encoding: 0xE9 has one tail byte, so it becomes 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 =
    // 0xA9.
    int tail = cp < 0x80 ? 0 : cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
    static constexpr unsigned char LEAD[] = {0x00, 0xC0, 0xE0, 0xF0};
    out.push_back(static_cast<char>(LEAD[tail] | (cp >> (6 * tail))));
    for (int i = tail - 1; i >= 0; --i) out.push_back(static_cast<char>(0x80 | ((cp >> (6 * i)) & 0x3F)));
}

// The value of a character reference ("#65", "#x41"), when it names a character.
uint32_t characterReference(std::string_view ref) {
    // `ref` includes the '#': "#x41" and "#65" both give 65. Only a lowercase x means hex.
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
        // Checked after every digit, so `cp` never grows past 0x10FFFF * 16 + 15 and cannot
        // overflow.
        if (cp > 0x10FFFF) giveUp();
    }
    // NUL and the UTF-16 surrogate range are not characters.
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
        // CR LF and a lone CR each become one LF: "a\r\nb" and "a\rb" both give "a\nb".
        if (c == '\r') {
            out.push_back('\n');
            if (i < raw.size() && raw[i] == '\n') ++i;
            continue;
        }
        if (c != '&') {
            out.push_back(c);
            continue;
        }
        // The name runs to the next ';', so "&amp;" gives '&'. A missing ';' or an unknown name
        // gives up.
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
    // Sixteen bytes at a time. A lane stops the scan when it equals '<', '&', CR or NUL. ORing `v`
    // in also counts any byte with its high bit set, since movemask takes the high bits. ctz finds
    // the first such lane.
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
    // Without SSE2, eight bytes at a time. XOR with a repeated byte turns matching lanes into
    // zero, and any zero lane or high bit ends the wide loop; the byte loop then finds which byte
    // it was.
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
    // The byte loop above has no end check: it stops at the first byte that is not PLAIN, such as
    // the '\0' expected after the bytes.
    return p;
}

// The text of `element`, whose start tag `p` has passed, up to its end tag,
// which `p` passes too: a view of the bytes, or of the scratch text when
// something had to be decoded. Keys and strings must be UTF-8.
std::string_view quickText(QuickXml& q, const char*& p, Element element, bool utf8) {
    // An '&' or CR means the text needs decoding, a NUL gives up, and a non-ASCII byte only calls
    // for the UTF-8 check.
    const char* start = p;
    bool ascii = true, plain = true;
    for (;;) {
        p = passPlain(p, q.end);
        unsigned char kind = TEXT_BYTES[static_cast<unsigned char>(*p)];
        // A '<' ends the text and must start the end tag, so a comment or CDATA inside the text
        // gives up.
        if (kind == TEXT_END) break;
        if (kind == NON_ASCII) ascii = false;
        else if (*p == '\0') giveUp();
        else plain = false;
        ++p;
    }
    std::string_view text(start, static_cast<size_t>(p - start));
    if (!plain) {
        // Decoded text can hold characters that came from references, so `ascii` is cleared and
        // the text is always checked.
        decodeText(text, q.scratch);
        text = q.scratch;
        ascii = false;
    }
    if (!quickEndTag(p, q.end, element)) giveUp();
    // Integers, reals, dates and data pass utf8 false and skip the check.
    if (utf8 && !ascii && !isValidUtf8(text)) giveUp();
    return text;
}

std::string_view quickElementText(QuickXml& q, const char*& p, StartTag tag, bool utf8) {
    // An empty tag such as <string/> yields empty text.
    return tag.empty ? std::string_view() : quickText(q, p, tag.element, utf8);
}

}  // namespace

bool quickEntry(QuickXml& q, const char*& p, std::string_view& key) {
    quickMisc(p);
    // Returns false at </dict>, with `p` past it. Otherwise a <key> must come, followed by its
    // value as a start tag, where `p` is left; a key with no value gives up.
    if (quickEndTag(p, q.end, Element::Dict)) return false;
    StartTag tag = quickStartTag(p, q.end);
    if (tag.element != Element::Key) giveUp();
    key = quickElementText(q, p, tag, true);
    quickMisc(p);
    if (p[0] != '<' || p[1] == '/') giveUp();
    return true;
}

void quickValue(QuickXml& q, const char*& p, int depth, PlistValue* out) {
    checkDepth(depth);
    StartTag tag = quickStartTag(p, q.end);
    switch (tag.element) {
        case Element::Dict: {
            PlistDict* dict = out ? &out->v.emplace<PlistDict>() : nullptr;
            std::string_view key;
            // <dict/> stays empty. Each key is copied before its value is read, since reading the
            // value may overwrite q.scratch, which the key may view.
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
            // Blanks and comments may stand between elements; the loop runs until </array>.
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
            // Either <true/> or <true></true>; nothing may stand between the tags.
            if (!tag.empty && !quickEndTag(p, q.end, tag.element)) giveUp();
            if (out) *out = PlistValue{tag.element == Element::True};
            return;
        // Data text is not checked as UTF-8; xmlData reads it.
        case Element::Data: return xmlData(quickElementText(q, p, tag, false), out);
        case Element::Integer:
        case Element::Real:
        case Element::Date: {
            std::string_view text = quickElementText(q, p, tag, false);
            // Parsed even when `out` is null, so the values are checked either way.
            PlistValue scalar = tag.element == Element::Integer ? xmlInteger(text)
                                : tag.element == Element::Real  ? xmlReal(text)
                                                                : xmlDate(text);
            if (out) *out = scalar;
            return;
        }
        // A <key> or a <plist> where a value belongs gives up.
        default: giveUp();
    }
}

namespace {

// Passes a quoted attribute value of the XML declaration made of `allowed` bytes.
std::string_view quickDeclarationValue(const char*& p, bool (*allowed)(char)) {
    char quote = *p;
    if (quote != '"' && quote != '\'') giveUp();
    const char* start = ++p;
    // None of the predicates accepts '\0', so the loop stops at the end of the bytes.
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
    // Leaves `p` on the blank after "<?xml", which blanks() requires.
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
    // Attributes must come in this order. The encoding name must be utf-8 in any case of letters:
    // "UTF-8" passes, while "UTF8" gives up.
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
    // Quoted parts may hold anything but '<', '>' and NUL. Outside quotes, the '[' of an internal
    // subset, a ']', a '<' or a NUL gives up.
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

}  // namespace

const char* quickPrologue(const QuickXml& q) {
    const char* p = q.begin;
    // The UTF-8 byte order mark is passed over.
    if (startsWith(p, q.end, "\xEF\xBB\xBF")) p += 3;
    quickDeclaration(p, q.end);
    quickMisc(p);
    quickDoctype(p, q.end);
    quickMisc(p);
    StartTag plist = quickStartTag(p, q.end);
    // <plist/> gives up, as it holds no value.
    if (plist.element != Element::Plist || plist.empty) giveUp();
    quickMisc(p);
    // `p` stays on the '<' of the top value, for quickValue.
    if (p[0] != '<' || p[1] == '/') giveUp();
    return p;
}

void quickEpilogue(const QuickXml& q, const char* p) {
    quickMisc(p);
    // After the top value only blanks, comments, </plist> and then the end of the bytes may come;
    // a second value gives up.
    if (!quickEndTag(p, q.end, Element::Plist)) giveUp();
    quickMisc(p);
    if (p != q.end) giveUp();
}

}  // namespace dromlin::plist_readers
