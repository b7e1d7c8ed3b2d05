/*
 * Turns the text inside <integer>, <real>, <date> and <data> elements into PlistValues and throws
 * PlistError through fail on any text it rejects. Integers, reals and dates are trimmed of blanks
 * first. Dates are read field by field into a CivilTime and converted with the datetime helpers.
 * Base64 is decoded six bits at a time, and with a null output it only validates and builds no
 * bytes.
 */
#include "platform/plist-readers.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "platform/datetime.h"

// The texts of the XML form's scalars, read alike by the quick reader and the DOM walk.
namespace dromlin::plist_readers {

namespace {

// Strips spaces, tabs, CR and LF from both ends; all-blank text gives an empty view.
std::string_view trimmed(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

// Accepts an optional sign, an optional 0x or 0X after it, then only digits of that base. Example:
// " -0x10 " trims to "-0x10", start becomes 3, magnitude 16, result int64 -16.
PlistValue xmlInteger(std::string_view raw) {
    std::string_view t = trimmed(raw);
    bool negative = !t.empty() && t[0] == '-';
    size_t start = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    int base = 10;
    if (t.substr(start, 2) == "0x" || t.substr(start, 2) == "0X") {
        base = 16;
        start += 2;
    }
    // An empty text, a bare sign or a bare prefix has no digits left and is rejected here.
    if (start >= t.size()) fail("invalid integer '" + std::string(t) + "'");
    for (size_t i = start; i < t.size(); ++i)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(t[i]))
                         : std::isdigit(static_cast<unsigned char>(t[i]))))
            fail("invalid integer '" + std::string(t) + "'");
    // The digits were already checked, so from_chars fails here only when the value overflows 64
    // bits.
    unsigned long long magnitude = 0;
    if (std::from_chars(t.data() + start, t.data() + t.size(), magnitude, base).ec != std::errc())
        fail("integer out of range: " + std::string(t));
    // A negative magnitude may reach 2^63, one past the int64 maximum; 0 - magnitude wraps modulo
    // 2^64, and the cast turns exactly that case into the int64 minimum.
    if (negative) {
        if (magnitude > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1)
            fail("integer out of range: " + std::string(t));
        return PlistValue{static_cast<int64_t>(0 - magnitude)};
    }
    // Positive values above the int64 maximum keep their magnitude as uint64_t, and every other
    // value is int64_t.
    if (magnitude > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
        return PlistValue{static_cast<uint64_t>(magnitude)};
    return PlistValue{static_cast<int64_t>(magnitude)};
}

PlistValue xmlReal(std::string_view raw) {
    std::string t(trimmed(raw));
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    // The whole trimmed text must be consumed. An empty text is checked apart because strtod
    // leaves `end` on its terminator.
    if (t.empty() || *end != '\0') fail("invalid real '" + t + "'");
    return PlistValue{d};
}

// Once a field's separator appears, the field must have exactly its width in digits; fields never
// reached keep month 1, day 1 and a zero time. Example: "2020-05Z" gives 2020-05-01T00:00:00.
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
    // Digits past the sixth are consumed but ignored, and fewer are scaled up, so ".5" gives
    // 500000 microseconds.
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
    // Exactly one 'Z' must end the text.
    if (pos + 1 != t.size() || t[pos] != 'Z') invalid();
    CivilTime civil{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
    if (!isValidCivil(civil)) fail("date out of range '" + std::string(t) + "'");
    date.seconds = secondsFromCivil(civil);
    return PlistValue{date};
}

namespace {

// The position in the standard base64 alphabet, or -1 for anything else, '=' included.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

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
        // Any digit after an '=' fails, so padding can only come last.
        if (v < 0 || padding) fail("invalid base64 data");
        bits = (bits << 6) | static_cast<unsigned>(v);
        nbits += 6;
        // A byte comes out whenever eight bits are ready, and fewer than eight left at the end are
        // dropped.
        if (nbits >= 8) {
            nbits -= 8;
            if (out) bytes.push_back(static_cast<char>((bits >> nbits) & 0xFF));
        }
    }
    if (out) out->v = PlistData{std::move(bytes)};
}

}  // namespace dromlin::plist_readers
