/*
 * Writes a PlistValue tree in either the XML form or the binary "bplist00" form, as
 * writePropertyList is told. The XML writer recurses with one tab of indent per level, escaping
 * text and writing reals, dates and data in spellings the readers accept. The binary writer first
 * counts the objects to fix the width of a reference. It then gives every value a slot in a
 * vector, depth first, taking a container's slot before those of its children. The slots are
 * joined after the magic and followed by the offset table and the trailer.
 */
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/plist.h"

// The two forms written, each read back by parsePropertyList as the value it was given.
namespace dromlin {

namespace {

// Escapes only what could change the text on reading; quotes stay as they are, since the writer
// puts text only in element content.
void escapeXml(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;  // a parser turns a bare one into a line feed
            default: out.push_back(c);
        }
    }
}

// Each group of three bytes becomes four digits, and a short last group gets one '=' for each
// missing byte. Example: the two bytes 0x4D 0x61 give n = 0x4D6100 and the text "TWE=".
std::string base64(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(digits[(n >> 18) & 63]);
        out.push_back(digits[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? digits[n & 63] : '=');
    }
    return out;
}

// The shortest text that reads back as the same double.
std::string realText(double d) {
    // NaN and the infinities are spelled as words that strtod in xmlReal reads back.
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    // to_chars without a precision gives the shortest text that reads back as the same double, and
    // 64 chars hold any double.
    auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
    return std::string(buf, end);
}

// Writes one value at `depth` tabs. Containers recurse at depth + 1 and close at their own indent,
// and empty ones become self-closing tags. A dict's keys sit at depth + 1, beside their values.
void xmlValue(std::string& out, const PlistValue& value, int depth) {
    std::string indent(static_cast<size_t>(depth), '\t');
    out += indent;
    if (const auto* s = std::get_if<std::string>(&value.v)) {
        out += "<string>";
        escapeXml(out, *s);
        out += "</string>\n";
    } else if (const auto* i = std::get_if<int64_t>(&value.v)) {
        // Both integer kinds are written in decimal. The reader turns anything above the int64
        // maximum back into uint64_t, so the kind survives.
        out += "<integer>" + std::to_string(*i) + "</integer>\n";
    } else if (const auto* u = std::get_if<uint64_t>(&value.v)) {
        out += "<integer>" + std::to_string(*u) + "</integer>\n";
    } else if (const auto* d = std::get_if<double>(&value.v)) {
        out += "<real>" + realText(*d) + "</real>\n";
    } else if (const auto* b = std::get_if<bool>(&value.v)) {
        out += *b ? "<true/>\n" : "<false/>\n";
    } else if (const auto* date = std::get_if<PlistDate>(&value.v)) {
        out += "<date>" + formatIsoDate(*date) + "</date>\n";
    } else if (const auto* data = std::get_if<PlistData>(&value.v)) {
        out += "<data>" + base64(data->bytes) + "</data>\n";
    } else if (const auto* array = std::get_if<PlistArray>(&value.v)) {
        if (array->empty()) {
            out += "<array/>\n";
            return;
        }
        out += "<array>\n";
        for (const PlistValue& v : *array) xmlValue(out, v, depth + 1);
        out += indent + "</array>\n";
    } else if (const auto* dict = std::get_if<PlistDict>(&value.v)) {
        if (dict->empty()) {
            out += "<dict/>\n";
            return;
        }
        out += "<dict>\n";
        for (const PlistEntry& e : *dict) {
            out += indent + "\t<key>";
            escapeXml(out, e.first);
            out += "</key>\n";
            xmlValue(out, e.second, depth + 1);
        }
        out += indent + "</dict>\n";
    }
}

// The binary form: every value one object (no sharing), references and
// offsets as wide as their largest value needs.
struct BinaryWriter {
    // An object's index is both its position here and its reference in the output.
    std::vector<std::string> objects;  // each object's bytes, by index
    // Bytes per object reference, set from widthOf the total object count.
    unsigned ref_size = 1;
};

// Writes the low `n` bytes of `v`, most significant first.
void bigEndian(std::string& out, uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The smallest of 1, 2, 4 or 8 bytes that holds `v`.
unsigned widthOf(uint64_t v) {
    if (v <= 0xFF) return 1;
    if (v <= 0xFFFF) return 2;
    if (v <= 0xFFFFFFFF) return 4;
    return 8;
}

// The marker's low nibble is log2 of the width (1 gives 0, 2 gives 1, 4 gives 2, 8 gives 3).
// Example: 300 needs two bytes and is written 0x11 0x01 0x2C.
void integerObject(std::string& out, uint64_t v) {
    unsigned n = widthOf(v);
    out.push_back(static_cast<char>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3)));
    bigEndian(out, v, n);
}

// Counts under 15 fit in the marker's low nibble. Larger ones set it to 0x0F and follow it with an
// integer object, so an array of 20 starts 0xAF 0x10 0x14.
void marker(std::string& out, unsigned type, uint64_t count) {
    if (count < 15) {
        out.push_back(static_cast<char>((type << 4) | count));
        return;
    }
    out.push_back(static_cast<char>((type << 4) | 0x0F));
    integerObject(out, count);
}

// UTF-16 code units, big-endian, of valid UTF-8 text.
std::string utf16BigEndian(std::string_view text, uint64_t& units) {
    std::string out;
    units = 0;
    auto unit = [&](uint32_t u) {
        bigEndian(out, u, 2);
        ++units;
    };
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length, and continuation bytes add six bits each,
        // stopping at the end of the text.
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
        i += n;
        // Code points beyond 0xFFFF become a surrogate pair counted as two units. Example: U+1F600
        // gives 0xD83D 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 | (cp >> 10));
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// ASCII text is stored as its bytes with a byte count (type 5). Any other byte switches the string
// to UTF-16 (type 6), whose marker counts code units, not bytes.
void stringObject(std::string& out, std::string_view s) {
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        marker(out, 0x5, s.size());
        out += s;
        return;
    }
    uint64_t units = 0;
    std::string utf16 = utf16BigEndian(s, units);
    marker(out, 0x6, units);
    out += utf16;
}

// Must agree with binaryObject: one object per value, plus one per dict entry for its key string.
uint64_t countObjects(const PlistValue& value) {
    uint64_t n = 1;
    if (const auto* array = std::get_if<PlistArray>(&value.v))
        for (const PlistValue& v : *array) n += countObjects(v);
    if (const auto* dict = std::get_if<PlistDict>(&value.v))
        for (const PlistEntry& e : *dict) n += 1 + countObjects(e.second);
    return n;
}

// Takes this value's slot before building its children, so a container's index is below theirs and
// the root is object 0. The children must be built before the marker, because the marker needs
// their count and their indices follow it.
uint64_t binaryObject(BinaryWriter& w, const PlistValue& value) {
    uint64_t index = w.objects.size();
    w.objects.emplace_back();
    auto refs = [&](const std::vector<uint64_t>& children) {
        for (uint64_t c : children) bigEndian(w.objects[index], c, w.ref_size);
    };
    if (const auto* s = std::get_if<std::string>(&value.v)) {
        stringObject(w.objects[index], *s);
    } else if (const auto* i = std::get_if<int64_t>(&value.v)) {
        std::string& out = w.objects[index];
        // Negative integers always take eight bytes (0x13) holding their two's-complement bits.
        if (*i < 0) {
            out.push_back(0x13);
            bigEndian(out, static_cast<uint64_t>(*i), 8);
        } else {
            integerObject(out, static_cast<uint64_t>(*i));
        }
    } else if (const auto* u = std::get_if<uint64_t>(&value.v)) {
        // Beyond the signed range: sixteen bytes, the high half zero.
        std::string& out = w.objects[index];
        out.push_back(0x14);
        bigEndian(out, 0, 8);
        bigEndian(out, *u, 8);
    } else if (const auto* d = std::get_if<double>(&value.v)) {
        // Reals are always written as eight-byte doubles (0x23), with their bits copied out by
        // memcpy.
        uint64_t bits;
        std::memcpy(&bits, d, sizeof bits);
        w.objects[index].push_back(0x23);
        bigEndian(w.objects[index], bits, 8);
    } else if (const auto* b = std::get_if<bool>(&value.v)) {
        w.objects[index].push_back(*b ? 0x09 : 0x08);
    } else if (const auto* date = std::get_if<PlistDate>(&value.v)) {
        // Dates become eight-byte doubles (0x33): the seconds are shifted by a fixed offset from
        // PlistDate's count, and the microseconds are added as a fraction.
        double since_2001 = static_cast<double>(date->seconds - 978307200) + date->micros / 1e6;
        uint64_t bits;
        std::memcpy(&bits, &since_2001, sizeof bits);
        w.objects[index].push_back(0x33);
        bigEndian(w.objects[index], bits, 8);
    } else if (const auto* data = std::get_if<PlistData>(&value.v)) {
        marker(w.objects[index], 0x4, data->bytes.size());
        w.objects[index] += data->bytes;
    } else if (const auto* array = std::get_if<PlistArray>(&value.v)) {
        std::vector<uint64_t> children;
        for (const PlistValue& v : *array) children.push_back(binaryObject(w, v));
        marker(w.objects[index], 0xA, children.size());
        refs(children);
    } else if (const auto* dict = std::get_if<PlistDict>(&value.v)) {
        std::vector<uint64_t> keys, values;
        for (const PlistEntry& e : *dict) {
            // Each key becomes its own string object, built just before its value's object. The
            // marker is then followed by every key reference, then every value reference.
            keys.push_back(binaryObject(w, PlistValue{e.first}));
            values.push_back(binaryObject(w, e.second));
        }
        marker(w.objects[index], 0xD, keys.size());
        refs(keys);
        refs(values);
    }
    return index;
}

}  // namespace

// Only the eight-byte magic decides, so empty input, and a bplist header of any other version,
// count as XML here.
PlistForm plistForm(std::string_view bytes) {
    return bytes.substr(0, 8) == "bplist00" ? PlistForm::Binary : PlistForm::Xml;
}

std::string writePropertyList(const PlistValue& value, PlistForm form) {
    if (form == PlistForm::Xml) {
        std::string out =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n";
        xmlValue(out, value, 0);
        return out + "</plist>\n";
    }
    BinaryWriter w;
    uint64_t count = countObjects(value);
    // The object count is one more than the largest index, so this width holds every reference.
    w.ref_size = widthOf(count);
    w.objects.reserve(count);  // binaryObject holds on to entries by index across its own calls
    binaryObject(w, value);
    // Offsets are counted from the start of the output, so the root object sits at 8, just after
    // the magic.
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const std::string& object : w.objects) {
        offsets.push_back(out.size());
        out += object;
    }
    uint64_t table = out.size();
    // The table starts right after the last object, so its position is larger than any object's
    // offset and sets the offset width.
    unsigned offset_size = widthOf(table);
    for (uint64_t o : offsets) bigEndian(out, o, offset_size);
    // The 32-byte trailer: six zero bytes, the offset width, the reference width, then the object
    // count, the top object (always 0), and the table's position, each as eight bytes big-endian.
    out.append(6, '\0');
    out.push_back(static_cast<char>(offset_size));
    out.push_back(static_cast<char>(w.ref_size));
    bigEndian(out, w.objects.size(), 8);
    bigEndian(out, 0, 8);
    bigEndian(out, table, 8);
    return out;
}

}  // namespace dromlin
