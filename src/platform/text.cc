/*
 * Provides byte-level UTF-8 and UTF-16 handling plus small text helpers. sequenceAt classifies the
 * UTF-8 sequence at a position by the well-formed byte ranges. Validation, the dropping of invalid
 * bytes and JSON escaping all walk the text with it. appendUtf8 encodes code points for the UTF-16
 * decoder. installLogToUtf8 picks UTF-16, UTF-8 or Latin-1 for an installer log and turns it into
 * UTF-8.
 */
#include "platform/text.h"

#include <cstdint>
#include <cstring>

namespace dromlin {

namespace {

// How the UTF-8 sequence at s[i] stands: `length` bytes, valid or not. An
// ill-formed one spans its lead byte and the continuation bytes that still
// fit it (at least one byte), as Unicode recommends for replacing it.
struct Sequence {
    size_t length;
    bool valid;
};

// The lead byte sets the length n and the allowed range lo..hi of the first continuation byte. For
// example, "E0 80" fails at k == 1 and gives {1, false}, because E0 needs A0..BF to rule out
// overlong forms. A text ending in "E2 82" gives {2, false}.
Sequence sequenceAt(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return {1, true};
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0, C1, F5..FF and a bare continuation byte 80..BF are never valid leads, so they give {1,
    // false}.
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) { n = 3; lo = 0xA0; }
    else if (c == 0xED) { n = 3; hi = 0x9F; }  // no surrogates
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) { n = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) { n = 4; hi = 0x8F; }  // nothing past U+10FFFF
    else return {1, false};
    for (size_t k = 1; k < n; ++k) {
        // A sequence cut off by the end of the text spans the k bytes present, so it is
        // ill-formed.
        if (i + k >= s.size()) return {k, false};
        unsigned char b = byte(i + k);
        // Only the first continuation byte has the narrowed range. Later ones need the plain
        // 80..BF.
        if (k == 1 ? b < lo || b > hi : b < 0x80 || b > 0xBF) return {k, false};
    }
    return {n, true};
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t validSequenceLength(std::string_view s, size_t i) {
    Sequence seq = sequenceAt(s, i);
    return seq.valid ? seq.length : 0;
}

// Encodes one code point into 1 to 4 bytes. For example, U+20AC becomes E2 82 AC. The caller
// passes at most U+10FFFF, and utf16ToUtf8 never passes a surrogate.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string dropInvalidUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        // An invalid spot drops only its first byte and looks again at the next. In "A\xC3(B" the
        // C3 is dropped and "(B" is kept.
        size_t n = validSequenceLength(bytes, i);
        if (n == 0) {
            ++i;
            continue;
        }
        out.append(bytes, i, n);
        i += n;
    }
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    size_t i = 0;
    // This is the top bit of each of the 8 bytes. A word ANDed with it gives zero only when all 8
    // bytes are ASCII.
    constexpr uint64_t HIGH_BITS = 0x8080808080808080u;
    while (i < bytes.size()) {
        // ASCII by whole words: nearly all of a catalog is ASCII.
        if (i + 32 <= bytes.size()) {
            uint64_t words[4];
            std::memcpy(words, bytes.data() + i, sizeof words);
            if (((words[0] | words[1] | words[2] | words[3]) & HIGH_BITS) == 0) {
                i += 32;
                continue;
            }
        }
        if (i + 8 <= bytes.size()) {
            uint64_t word;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & HIGH_BITS) == 0) {
                i += 8;
                continue;
            }
        } else if (bytes.size() >= 8) {
            // The last word, overlapping what was checked: all ASCII means the rest is too.
            uint64_t word;
            // The last 8 bytes overlap bytes already checked. For example, with 13 bytes and i ==
            // 8, bytes 5..12 are read. Position i is always at a sequence boundary, so if these
            // bytes are all ASCII the whole text is valid.
            std::memcpy(&word, bytes.data() + bytes.size() - 8, sizeof word);
            if ((word & HIGH_BITS) == 0) return true;
        }
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t n = validSequenceLength(bytes, i);
        // One ill-formed sequence makes the whole text invalid.
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool utf16ToUtf8(const std::string& bytes, std::string& out, std::string& error) {
    size_t i = 0;
    bool big_endian = false;
    auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // A BOM sets the byte order and is skipped. Without one, the data is taken as little-endian.
    if (bytes.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) {
        i = 2;
    } else if (bytes.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
        i = 2;
        big_endian = true;
    }
    // The check is on the bytes after the BOM. With an empty input, i is 0 and the check passes.
    if ((bytes.size() - i) % 2 != 0) {
        error = "UTF-16 data has an odd number of bytes";
        return false;
    }
    auto unit = [&](size_t k) -> uint32_t {
        return big_endian ? (at(k) << 8) | at(k + 1) : (at(k + 1) << 8) | at(k);
    };
    out.clear();
    for (; i < bytes.size(); i += 2) {
        uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate needs at least 4 bytes left, with a low surrogate next. For
            // example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            if (i + 3 >= bytes.size() || unit(i + 2) < 0xDC00 || unit(i + 2) > 0xDFFF) {
                // The byte offset counts from the start of the data, BOM included.
                error = "UTF-16 data has an unpaired surrogate at byte " + std::to_string(i);
                return false;
            }
            u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            // The low unit is skipped here, and the loop step passes the high one.
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            error = "UTF-16 data has an unpaired surrogate at byte " + std::to_string(i);
            return false;
        }
        appendUtf8(out, u);
    }
    return true;
}

std::string installLogToUtf8(const std::string& bytes) {
    bool bom = bytes.size() >= 2 &&
               ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'));
    std::string out, error;
    // Any NUL byte is taken as a sign of UTF-16, even without a BOM. A decoding failure becomes a
    // TextError that carries the utf16ToUtf8 message.
    if (bom || bytes.find('\0') != std::string::npos) {
        if (!utf16ToUtf8(bytes, out, error)) throw TextError{error};
        return out;
    }
    // Valid UTF-8 is returned unchanged.
    if (isValidUtf8(bytes)) return bytes;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            // Each byte of 0x80 or more is taken as the Latin-1 code point of the same value. For
            // example, 0xE9 becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

std::string jsonString(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (size_t i = 0; i < text.size();) {
        Sequence seq = sequenceAt(text, i);
        unsigned char c = static_cast<unsigned char>(text[i]);
        // i moves past the sequence before the branches, so the copy of a valid multi-byte
        // sequence starts at i - seq.length. An ill-formed sequence is replaced by one U+FFFD
        // whatever its length: "E2 82" at the end gives a single replacement.
        i += seq.length;
        if (!seq.valid) {
            out += "\xEF\xBF\xBD";
        } else if (seq.length > 1) {
            out.append(text.data() + i - seq.length, seq.length);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string joinWords(const std::vector<std::string>& words, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        // The separator goes only between words, so an empty list gives "" and one word gives that
        // word alone.
        if (i) out += sep;
        out += words[i];
    }
    return out;
}

std::optional<int> decimalNumber(const std::string& text) {
    // Nine digits at most keep the value at or below 999999999, under INT_MAX, so stoi cannot
    // overflow. Signs and spaces are rejected, and leading zeros are accepted: "007" gives 7.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoi(text);
}

}  // namespace dromlin
