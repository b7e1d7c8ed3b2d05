#include "archive/xar.h"

#include <algorithm>
#include <memory>

#include "platform/digest.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace dromlin {

namespace {

// The header is 4 bytes of magic, a 16-bit header size, a 16-bit version, 64-bit compressed and
// uncompressed table sizes, and a 32-bit checksum type: 4+2+2+8+8+4 = 28.
constexpr size_t HEADER_SIZE = 28;
// Apple's tables are a few kilobytes; the limit bounds the parsed tree's memory.
constexpr uint64_t TOC_LIMIT = uint64_t{4} << 20;
// zlib cannot inflate more than about 1032 bytes from one.
constexpr uint64_t ZLIB_MAX_RATIO = 1032;
// Directories nest one element each, below <xar> and <toc>.
constexpr int TOC_MAX_DEPTH = 256;

// Every format error carries the same prefix, so a message always names the layer it came from.
[[noreturn]] void fail(const std::string& message) { throw ArchiveError{"flat package: " + message}; }

std::string memberName(const std::vector<std::string>& path) { return joinWords(path, "/"); }

// Strips only ASCII blanks and line ends; an all-blank string gives "" because find_first_not_of
// returns npos. For example, " 12\n" gives "12".
std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Accepts plain decimal digits only, with no sign, and rejects a value before the multiply could
// overflow. For example, 18446744073709551615 passes, while at its last digit 18446744073709551616
// has value 1844674407370955161 > (UINT64_MAX-6)/10 = 1844674407370955160 and fails. Empty text
// skips the loop and is caught after it.
uint64_t number(const XmlElement& parent, const char* name, const std::string& where) {
    const XmlElement* e = childElement(parent, name);
    if (!e) fail(where + " has no <" + name + ">");
    std::string text = trimmed(e->text);
    uint64_t value = 0;
    for (char c : text) {
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (c < '0' || c > '9' || value > (UINT64_MAX - digit) / 10)
            fail(where + ": <" + name + "> is not a number: \"" + text.substr(0, 40) + "\"");
        value = value * 10 + digit;
    }
    if (text.empty()) fail(where + ": <" + name + "> is empty");
    return value;
}

// Folds ASCII letters only; style names and hex digits need no more.
std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// SHA-1 or MD5 from a table's style name; UnsupportedLayer for others.
DigestAlgorithm algorithmOf(const std::string& style, const std::string& where) {
    if (style == "sha1") return DigestAlgorithm::Sha1;
    if (style == "md5") return DigestAlgorithm::Md5;
    throw UnsupportedLayer{"a flat package with " + style + " checksums (" + where + ")"};
}

// A missing element or the style "none" means there is nothing to check. The hex is lowercased so
// it can be compared with computed digests, and its length is checked later, when a Check is
// built.
std::optional<XarChecksum> checksum(const XmlElement& data, const char* name, const std::string& where) {
    const XmlElement* e = childElement(data, name);
    if (!e) return std::nullopt;
    XarChecksum sum{lowered(attributeValue(*e, "style").value_or("")), lowered(trimmed(e->text))};
    if (sum.style == "none") return std::nullopt;
    for (char c : sum.hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            fail(where + ": <" + name + "> is not hexadecimal");
    return sum;
}

// Walks depth-first, so each member comes before the members nested inside it. `path` serves as a
// stack: a name is pushed on entry and popped on return, so it always holds the current ancestry.
// The recursion depth is already bounded by TOC_MAX_DEPTH at parse time.
void addMembers(const XmlElement& parent, std::vector<std::string>& path, uint64_t heap_size,
                std::vector<XarMember>& out) {
    for (const XmlElement& file : parent.children) {
        if (file.name != "file") continue;
        const XmlElement* name = childElement(file, "name");
        std::string where = "member " + (path.empty() ? "" : memberName(path) + "/");
        if (!name) fail(where + "(no name) in the table of contents");
        XarMember m;
        // The name is used untrimmed, exactly as the table spells it.
        path.push_back(name->text);
        m.path = path;
        where = "member " + memberName(path);
        const XmlElement* type = childElement(file, "type");
        // A member without <type> counts as a regular file.
        std::string kind = type ? trimmed(type->text) : "file";
        m.kind = kind == "file" ? XarMember::File : kind == "directory" ? XarMember::Directory : XarMember::Other;
        if (const XmlElement* data = childElement(file, "data")) {
            m.has_data = true;
            m.offset = number(*data, "offset", where);
            m.length = number(*data, "length", where);
            m.size = number(*data, "size", where);
            // Offsets are relative to the heap, so the member's range is checked against the
            // heap's size, not the package's.
            if (!fitsWithin(heap_size, m.offset, m.length))
                fail(where + ": its " + std::to_string(m.length) + " bytes at heap offset " +
                     std::to_string(m.offset) + " lie beyond the heap's " + std::to_string(heap_size));
            if (const XmlElement* encoding = childElement(*data, "encoding"))
                m.encoding = attributeValue(*encoding, "style").value_or("");
            m.archived = checksum(*data, "archived-checksum", where);
            m.extracted = checksum(*data, "extracted-checksum", where);
        }
        out.push_back(std::move(m));
        addMembers(file, path, heap_size, out);
        path.pop_back();
    }
}

// The table's compressed bytes, checked against the limits before they are read.
std::string tocBytes(const ByteSource& package, uint64_t header_size, uint64_t packed, uint64_t size) {
    // Both sizes are bounded before anything is read or inflated. The ratio test rejects
    // impossible expansions: 100 compressed bytes may declare at most 103200.
    if (packed > TOC_LIMIT || size > TOC_LIMIT)
        fail("table of contents of " + std::to_string(size) + " bytes (" + std::to_string(packed) +
             " compressed) is larger than the " + std::to_string(TOC_LIMIT) + " read");
    if (size > packed * ZLIB_MAX_RATIO)
        fail("table of contents declares " + std::to_string(size) + " bytes, more than its " +
             std::to_string(packed) + " compressed bytes can hold");
    return readAt(package, header_size, static_cast<size_t>(packed), "flat package: table of contents");
}

// Gives two lowercase digits per byte, high nibble first; for example, byte 0xA3 gives "a3".
std::string hexOf(const std::string& bytes) {
    std::string hex;
    for (unsigned char c : bytes) {
        hex += "0123456789abcdef"[c >> 4];
        hex += "0123456789abcdef"[c & 15];
    }
    return hex;
}

// Header type 0 means the table is unchecked. Types 1 and 2 must agree with the table's own style,
// SHA-1 and MD5 respectively. The digest covers the compressed table bytes as stored, and the
// stored digest sits in the heap at the given offset.
void checkToc(const ByteSource& package, const XmlElement& toc, uint32_t header_algorithm,
              const std::string& packed, XarArchive& xar) {
    if (header_algorithm == 0) return;
    const XmlElement* element = childElement(toc, "checksum");
    if (!element) fail("the header names a table checksum that the table of contents does not place");
    std::string style = lowered(attributeValue(*element, "style").value_or(""));
    DigestAlgorithm algorithm = algorithmOf(style, "table of contents");
    if ((header_algorithm == 1 && algorithm != DigestAlgorithm::Sha1) ||
        (header_algorithm == 2 && algorithm != DigestAlgorithm::Md5))
        fail("the header's table checksum (type " + std::to_string(header_algorithm) +
             ") and the table's (" + style + ") disagree");
    uint64_t offset = number(*element, "offset", "table checksum");
    uint64_t size = number(*element, "size", "table checksum");
    // The stored digest must be exactly one digest long, for example 20 bytes for SHA-1.
    if (size != digestSize(algorithm))
        fail("table checksum of " + std::to_string(size) + " bytes for " + digestName(algorithm));
    if (!fitsWithin(xar.heap_size, offset, size)) fail("table checksum lies beyond the heap");
    std::string stored = hexOf(readAt(package, xar.heap_offset + offset, static_cast<size_t>(size), "table checksum"));
    Digest digest(algorithm);
    digest.update(packed.data(), packed.size());
    std::string actual = digest.hexDigest();
    if (actual != stored)
        fail(std::string("table of contents does not match its ") + digestName(algorithm) + " checksum (stored " +
             stored + ", computed " + actual + ")");
    // The style is recorded only after the table has matched.
    xar.toc_checksum = style;
}

}  // namespace

XarArchive readXar(const ByteSource& package) {
    // Reads at most the file's size, so a short file yields a short header and is rejected just
    // below instead of being read past its end.
    std::string header = readAt(package, 0, std::min<uint64_t>(package.size, HEADER_SIZE), "xar header");
    if (header.size() < HEADER_SIZE || header.compare(0, 4, "xar!") != 0)
        fail("not a xar archive (no \"xar!\" header)");
    // The table starts after header_size bytes, not after 28, so any longer header's extra bytes
    // are skipped.
    uint64_t header_size = be16(&header[4]);
    uint16_t version = be16(&header[6]);
    uint64_t packed = be64(&header[8]);
    uint64_t size = be64(&header[16]);
    uint32_t algorithm = be32(&header[24]);
    if (version != 1) throw UnsupportedLayer{"a xar archive of version " + std::to_string(version)};
    if (header_size < HEADER_SIZE) fail("header of " + std::to_string(header_size) + " bytes");
    if (!fitsWithin(package.size, header_size, packed))
        fail("table of contents (" + std::to_string(packed) + " bytes after the header) lies beyond the end of the " +
             std::to_string(package.size) + " bytes");
    XarArchive xar;
    xar.heap_offset = header_size + packed;
    // Cannot underflow: fitsWithin above guarantees header_size + packed <= package.size.
    xar.heap_size = package.size - xar.heap_offset;
    std::string packed_toc = tocBytes(package, header_size, packed, size);
    XmlElement root;
    try {
        // The inflated table must be exactly the declared size.
        root = parseXml(decompressExactly(Compression::Zlib, packed_toc, static_cast<size_t>(size)), TOC_MAX_DEPTH);
    } catch (const DecompressError& e) {
        fail("table of contents: " + e.message);
    } catch (const XmlError& e) {
        fail("table of contents: " + e.message);
    }
    // The root must be <xar>, and the table is its <toc> child.
    const XmlElement* toc = root.name == "xar" ? childElement(root, "toc") : nullptr;
    if (!toc) fail("table of contents has no <xar><toc>");
    checkToc(package, *toc, algorithm, packed_toc, xar);
    std::vector<std::string> path;
    addMembers(*toc, path, xar.heap_size, xar.members);
    return xar;
}

// A linear search that returns the first match in depth-first order, or null when no member has
// that path.
const XarMember* findXarMember(const XarArchive& xar, const std::vector<std::string>& path) {
    for (const XarMember& m : xar.members)
        if (m.path == path) return &m;
    return nullptr;
}

Compression xarEncoding(const XarMember& member) {
    const std::string& e = member.encoding;
    // An empty style means the member had no <encoding>, and its bytes are stored as they are.
    if (e.empty() || e == "application/octet-stream") return Compression::None;
    if (e == "application/x-gzip") return Compression::Zlib;
    if (e == "application/x-bzip2") return Compression::Bzip2;
    if (e == "application/x-xz") return Compression::Xz;
    throw UnsupportedLayer{"a flat package member encoded as " + e + " (" + memberName(member.path) + ")"};
}

namespace {

// One checksum being computed over bytes as they pass.
struct Check {
    // The hex must be twice the digest size; for example, SHA-1's 20 bytes need 40 digits. An
    // unsupported style raises UnsupportedLayer through algorithmOf.
    Check(const XarChecksum& sum, const std::string& what, const std::string& which)
        : expected(sum.hex), which(which), digest(algorithmOf(sum.style, what)) {
        if (expected.size() != 2 * digestSize(digest.algorithm))
            throw ArchiveError{"flat package: " + what + ": " + which + " checksum of " +
                               std::to_string(expected.size() / 2) + " bytes for " + digestName(digest.algorithm)};
    }
    std::string expected, which;
    Digest digest;

    void verify(const std::string& what) {
        std::string actual = digest.hexDigest();
        if (actual != expected)
            throw ArchiveError{"flat package: " + what + ": " + which + " data does not match its " +
                               digestName(digest.algorithm) + " checksum (expected " + expected + ", got " + actual +
                               ")"};
    }
};

// The state shared by both layers of a member's stream. `start` is absolute in the package, `read`
// counts heap bytes and `produced` counts decoded bytes. The done flags make each checksum run
// once, however often the end is reached.
struct MemberReading {
    ByteSource package;
    uint64_t start = 0, length = 0, size = 0;
    std::string what;
    std::function<void(uint64_t, uint64_t)> progress;
    std::unique_ptr<Check> archived, extracted;
    uint64_t read = 0, produced = 0;
    bool archived_done = false, extracted_done = false;
    ByteStream decoded;

    // Clamps each read to the bytes the member has left, so the decoder never reads past `length`
    // into the rest of the heap. At the end it verifies the archived checksum.
    size_t readArchived(char* out, size_t n) {
        n = static_cast<size_t>(std::min<uint64_t>(n, length - read));
        if (n == 0) {
            if (archived && !archived_done) archived->verify(what);
            archived_done = true;
            return 0;
        }
        package.read(start + read, out, n);
        if (archived) archived->digest.update(out, n);
        read += n;
        if (progress) progress(read, length);
        return n;
    }

    // Decoded output must match the declared size exactly. Excess fails as soon as it appears; a
    // shortfall fails at the end, before the extracted checksum is compared.
    size_t readExtracted(char* out, size_t n) {
        size_t got = decoded.read(out, n);
        if (got == 0) {
            if (produced != size)
                throw ArchiveError{"flat package: " + what + ": " + std::to_string(produced) + " bytes where " +
                                   std::to_string(size) + " are declared"};
            if (extracted && !extracted_done) extracted->verify(what);
            extracted_done = true;
            return 0;
        }
        produced += got;
        if (produced > size)
            throw ArchiveError{"flat package: " + what + ": more than the " + std::to_string(size) +
                               " bytes declared"};
        if (extracted) extracted->digest.update(out, got);
        return got;
    }
};

}  // namespace

ByteStream xarMemberStream(const ByteSource& package, const XarArchive& xar, const XarMember& member,
                           std::function<void(uint64_t done, uint64_t total)> progress) {
    // The returned stream owns this state through the shared pointer, so it lives as long as the
    // stream.
    auto r = std::make_shared<MemberReading>();
    r->what = "member " + memberName(member.path);
    // Checked before the encoding, so a member without data reports that rather than its encoding.
    if (!member.has_data) throw ArchiveError{"flat package: " + r->what + " has no data"};
    Compression encoding = xarEncoding(member);
    r->package = package;
    r->start = xar.heap_offset + member.offset;
    r->length = member.length;
    r->size = member.size;
    r->progress = std::move(progress);
    if (member.archived) r->archived = std::make_unique<Check>(*member.archived, r->what, "archived");
    // A stored member's bytes are hashed once when both checksums name the same digest.
    bool same = encoding == Compression::None && member.archived && member.extracted &&
                member.archived->style == member.extracted->style && member.archived->hex == member.extracted->hex;
    if (member.extracted && !same) r->extracted = std::make_unique<Check>(*member.extracted, r->what, "extracted");
    // The inner source captures a raw pointer because `decoded` is owned by `r`. Capturing `r`
    // there would make `r` own itself and never be freed.
    MemberReading* raw = r.get();
    r->decoded = decodedStream(encoding, ByteStream{[raw](char* out, size_t n) { return raw->readArchived(out, n); }},
                               "flat package: " + r->what);
    return ByteStream{[r](char* out, size_t n) { return r->readExtracted(out, n); }};
}

}  // namespace dromlin
