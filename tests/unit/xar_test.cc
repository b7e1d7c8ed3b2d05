/*
 * Exercises the xar package reader end to end: makeXar builds a package from a tree of XarInput
 * members, memorySource serves its bytes, readXar parses the header and table of contents into
 * members, and xarMemberStream decodes one member on demand. One test checks listing, path lookup
 * and every encoding under each table checksum style, one checks the progress callback, and one
 * feeds damaged packages and matches the start and a fragment of each failure text.
 */
#include "archive/xar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package_support.h"
#include "platform/text.h"

namespace dromlin {
namespace {

using namespace testing_support;

// Calls read until it returns 0, step bytes at a time; the default matches STREAM_PIECE, other
// steps make reads end mid-piece.
std::string readAll(const ByteStream& in, size_t step = STREAM_PIECE) {
    std::string out, buf(step, '\0');
    while (size_t n = in.read(buf.data(), buf.size())) out.append(buf.data(), n);
    return out;
}

// Deterministic text of exactly size bytes, so the package built and the data expected agree; the
// last number may be cut short.
std::string pattern(size_t size) {
    std::string s;
    for (size_t i = 0; s.size() < size; ++i) s += std::to_string(i * 2654435761u % 1000003) + ' ';
    s.resize(size);
    return s;
}

// One package covering stored data, zlib, bzip2 and xz, a folder with children, an empty member
// and several member checksum styles; tests index it as MEMBERS[2].children[0] and so on, so its
// order matters.
const std::vector<XarInput> MEMBERS = {
    {"Bom", "BOMStore" + std::string(24, '\x01')},
    {"PackageInfo", "<pkg-info identifier=\"com.apple.pkg.BootCampESD\"/>", Compression::Zlib},
    xarFolder("Scripts", {{"postinstall", "#!/bin/sh\nexit 0\n", Compression::Bzip2, "md5"},
                          {"empty", "", Compression::Zlib}}),
    {"Payload", pattern(100000), Compression::Xz, "none"},
    {"Resources", pattern(5000), Compression::Zlib, "md5"},
};

TEST(Xar, ListsMembersAndDecodesEachEncodingWithEveryTableChecksum) {
    // The member list must not depend on the table checksum style; with "none" the archive records
    // an empty toc_checksum.
    for (const char* toc_sum : {"sha1", "md5", "none"}) {
        SCOPED_TRACE(toc_sum);
        const ByteSource package = memorySource(makeXar(MEMBERS, toc_sum));
        XarArchive xar = readXar(package);
        EXPECT_EQ(xar.toc_checksum, std::string(toc_sum) == "none" ? "" : toc_sum);
        struct Expected {
            std::vector<std::string> path;
            XarMember::Kind kind;
            Compression encoding;
            std::string data;
        };
        // Members come back depth-first in input order, each folder before its children, with
        // paths as lists of names; Bom, given no encoding, reads as Compression::None.
        const Expected expected[] = {
            {{"Bom"}, XarMember::File, Compression::None, MEMBERS[0].data},
            {{"PackageInfo"}, XarMember::File, Compression::Zlib, MEMBERS[1].data},
            {{"Scripts"}, XarMember::Directory, Compression::None, ""},
            {{"Scripts", "postinstall"}, XarMember::File, Compression::Bzip2, MEMBERS[2].children[0].data},
            {{"Scripts", "empty"}, XarMember::File, Compression::Zlib, ""},
            {{"Payload"}, XarMember::File, Compression::Xz, MEMBERS[3].data},
            {{"Resources"}, XarMember::File, Compression::Zlib, MEMBERS[4].data},
        };
        ASSERT_EQ(xar.members.size(), std::size(expected));
        for (size_t i = 0; i < std::size(expected); ++i) {
            const XarMember& m = xar.members[i];
            const Expected& e = expected[i];
            SCOPED_TRACE(joinWords(e.path, "/"));
            EXPECT_EQ(m.path, e.path);
            EXPECT_EQ(m.kind, e.kind);
            // Lookup must yield the address of this very element of members.
            EXPECT_EQ(findXarMember(xar, e.path), &m);
            if (m.kind == XarMember::Directory) {
                EXPECT_FALSE(m.has_data);
                continue;
            }
            EXPECT_EQ(xarEncoding(m), e.encoding);
            EXPECT_EQ(m.size, e.data.size());
            // Each call opens a fresh stream, first read in STREAM_PIECE chunks, then in 4099-byte
            // chunks that do not line up with the pieces.
            EXPECT_TRUE(readAll(xarMemberStream(package, xar, m)) == e.data);
            EXPECT_TRUE(readAll(xarMemberStream(package, xar, m), 4099) == e.data);  // in odd reads
        }
        // A child's bare name finds nothing: lookup matches whole paths from the top.
        EXPECT_EQ(findXarMember(xar, {"postinstall"}), nullptr);
    }
}

TEST(Xar, ProgressCountsArchivedBytesUpToTheMembersLength) {
    // The payload spans two full pieces and 77 more bytes, so the callback fires three times:
    // after each full piece, then once reaching the member's archived length, with that length as
    // total every time.
    const ByteSource package = memorySource(makeXar({{"Payload", pattern(2 * STREAM_PIECE + 77)}}));
    XarArchive xar = readXar(package);
    const XarMember& payload = *findXarMember(xar, {"Payload"});
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    readAll(xarMemberStream(package, xar, payload, [&calls](uint64_t done, uint64_t total) {
        calls.emplace_back(done, total);
    }));
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {STREAM_PIECE, payload.length}, {2 * STREAM_PIECE, payload.length}, {payload.length, payload.length}};
    EXPECT_EQ(calls, expected);
}

// Replaces the text of the first <tag> after `anchor` in a table of contents.
std::function<void(std::string&)> setField(const std::string& anchor, const std::string& tag,
                                           const std::string& value) {
    return [=](std::string& toc) {
        size_t at = toc.find(anchor);
        // ASSERT inside the lambda ends it and fails the test when the anchor is missing, so a
        // case cannot pass with an unedited table.
        ASSERT_NE(at, std::string::npos) << anchor;
        size_t open = toc.find("<" + tag, at);
        // Skipping to the first '>' passes over any attributes of the tag, such as a checksum
        // style; only the text up to the closing tag changes.
        size_t from = toc.find('>', open) + 1;
        size_t to = toc.find("</" + tag + ">", from);
        toc.replace(from, to - from, value);
    };
}

std::function<void(std::string&)> replaceText(const std::string& from, const std::string& to) {
    return [=](std::string& toc) {
        size_t at = toc.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        toc.replace(at, from.size(), to);
    };
}

std::string withByte(std::string bytes, size_t offset, char value) {
    bytes[offset] = value;
    return bytes;
}

// A header that claims other lengths for the same table.
std::string withLengths(std::string package, uint64_t packed, uint64_t size) {
    package.replace(8, 16, be(packed, 8) + be(size, 8));
    return package;
}

TEST(Xar, HostilePackagesEndWithAnErrorNamingWhatIsWrong) {
    const std::vector<XarInput> members = {{"PackageInfo", "<pkg-info/>", Compression::Zlib},
                                           {"Payload", pattern(3000), Compression::None}};
    const std::string good = makeXar(members);
    // The header holds the table's compressed length at bytes 8 to 15 and its inflated length at
    // 16 to 23, big-endian, and is 28 bytes long; the compressed table follows, so the heap begins
    // at 28 + packed.
    const uint64_t packed = be64(&good[8]), size = be64(&good[16]);
    const size_t heap = 28 + static_cast<size_t>(packed);
    std::string deep;
    for (int i = 0; i < 300; ++i) deep = "<file><name>d</name>" + deep + "</file>";
    // Members with no checksums, packed with no table checksum either, so damage reaches the zlib
    // decoder instead of a checksum comparison.
    const std::vector<XarInput> unchecked = {{"PackageInfo", pattern(2000), Compression::Zlib, "none"},
                                             {"Payload", pattern(100), Compression::Zlib, "none"}};
    struct Case {
        const char* name;
        std::string package;
        const char* message;  // of an ArchiveError, or the `found` of an UnsupportedLayer
        bool unsupported = false;
    };
    // Byte 5 is the low byte of the 16-bit header size and byte 7 of the version; byte 27 ends the
    // checksum algorithm field, where 2 names MD5 while the table still says sha1. Table edits run
    // inside makeXar, so header lengths and table checksum fit the edited table.
    // 18446744073709551615 is 2^64 - 1, so offset plus length wraps; one more digit no longer fits
    // 64 bits. Deflate expands at most about 1032-fold, so packed * 1033 bytes is out of reach.
    const Case cases[] = {
        {"empty", "", "not a xar archive"},
        {"truncated header", good.substr(0, 20), "not a xar archive"},
        {"not xar", withByte(good, 0, 'X'), "not a xar archive"},
        {"version 2", withByte(good, 7, 2), "a xar archive of version 2", true},
        {"header size below 28", withByte(good, 5, 10), "header of 10 bytes"},
        {"table beyond the file", good.substr(0, 28 + packed - 1), "lies beyond the end"},
        {"table inflates to more than declared", withLengths(good, packed, size - 1), "more than the"},
        {"table inflates to less than declared", withLengths(good, packed, size + 1), "bytes where"},
        {"table declared huge", withLengths(good, packed, uint64_t{1} << 40), "larger than"},
        {"table declared past what zlib makes", withLengths(good, packed, packed * 1033), "can hold"},
        {"table not XML", makeXar(members, "sha1", replaceText("</toc>", "</tic>")), "table of contents:"},
        {"table without <xar>", makeXar(members, "sha1", [](std::string& toc) {
             // Renaming both tags keeps the XML well-formed, so the missing <xar> root is what
             // gets reported.
             replaceText("<xar>", "<rax>")(toc);
             replaceText("</xar>", "</rax>")(toc);
         }),
         "no <xar><toc>"},
        {"table nested too deep", makeXar(members, "sha1", replaceText("</toc>", deep + "</toc>")),
         "nested more than"},
        {"table checksum does not match", withByte(good, heap + 3, static_cast<char>(good[heap + 3] ^ 1)),
         "does not match its SHA-1 checksum"},
        {"table checksum beyond the heap", makeXar(members, "sha1", setField("<checksum", "offset", "999999")),
         "table checksum lies beyond the heap"},
        {"table checksum of another size", makeXar(members, "sha1", setField("<checksum", "size", "16")),
         "table checksum of 16 bytes"},
        {"header and table disagree", withByte(good, 27, 2), "disagree"},
        {"table checksum unknown", makeXar(members, "sha1", replaceText("style=\"sha1\"><offset>", "style=\"sha256\"><offset>")),
         "sha256 checksums", true},
        {"member offset beyond the heap", makeXar(members, "sha1", setField("<name>Payload", "offset", "999999")),
         "lie beyond the heap"},
        {"member length beyond the heap", makeXar(members, "sha1", setField("<name>Payload", "length", "3001")),
         "lie beyond the heap"},
        {"member offset and length overflow",
         makeXar(members, "sha1", setField("<name>Payload", "offset", "18446744073709551615")), "lie beyond the heap"},
        {"member length not a number", makeXar(members, "sha1", setField("<name>Payload", "length", "30x")),
         "<length> is not a number"},
        {"member offset too large a number",
         makeXar(members, "sha1", setField("<name>Payload", "offset", "184467440737095516150")), "is not a number"},
        {"member without a name", makeXar(members, "sha1", replaceText("<name>Payload</name>", "")), "no name"},
        {"member data does not match its archived checksum",
         withByte(good, good.size() - 1, static_cast<char>(good.back() ^ 1)), "archived data does not match"},
        {"member data does not match its extracted checksum",
         makeXar(members, "sha1", [](std::string& toc) {
             // Alters one character of the extracted-checksum text after Payload's name, leaving
             // its archived checksum as built.
             size_t at = toc.find("<extracted-checksum style=\"sha1\">", toc.find("<name>Payload"));
             toc[toc.find('>', at) + 1] ^= 1;
         }),
         "extracted data does not match"},
        {"member checksum not hexadecimal", makeXar(members, "sha1", setField("<name>Payload", "archived-checksum", "xyz")),
         "not hexadecimal"},
        {"member checksum of another size",
         makeXar(members, "sha1", setField("<name>Payload", "archived-checksum", "00ff")), "checksum of 2 bytes"},
        {"member checksum unknown",
         makeXar(members, "sha1", replaceText("<archived-checksum style=\"sha1\"", "<archived-checksum style=\"crc9\"")),
         "crc9 checksums", true},
        {"member encoding unknown", makeXar(members, "sha1", replaceText("x-gzip", "x-lzma")),
         "encoded as application/x-lzma", true},
        {"stored member smaller than declared", makeXar(members, "sha1", setField("<name>Payload", "size", "3001")),
         "3000 bytes where 3001 are declared"},
        {"stored member larger than declared", makeXar(members, "sha1", setField("<name>Payload", "size", "2999")),
         "more than the 2999 bytes declared"},
        {"compressed member inflates to more than declared",
         makeXar(members, "sha1", setField("<name>PackageInfo", "size", "5")), "more than the 5 bytes declared"},
        {"compressed member damaged", withByte(makeXar(unchecked, "none"), 28 + be64(&makeXar(unchecked, "none")[8]) + 40, 'x'),
         "member PackageInfo: corrupt zlib data"},
        {"compressed member with data after its stream",
         makeXar(unchecked, "none", [](std::string& toc) {
             // Grows the first <length> in the table by one, so that member's extent runs one byte
             // past the end of its compressed stream.
             size_t at = toc.find("<length>") + 8;
             toc.replace(at, toc.find('<', at) - at, std::to_string(std::stoul(toc.substr(at)) + 1));
         }),
         "data after the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ByteSource package = memorySource(c.package);
        // Reading every member with data, not only parsing, makes failures found while streaming,
        // such as checksum or decoding errors, show up too.
        std::string failure = failureOf([&package] {
            XarArchive xar = readXar(package);
            for (const XarMember& m : xar.members)
                if (m.has_data) readAll(xarMemberStream(package, xar, m));
        });
        // rfind at position 0 checks that the failure text starts with the prefix.
        EXPECT_EQ(failure.rfind(c.unsupported ? "unsupported: " : "error: flat package: ", 0), 0u) << failure;
        EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
    }
}

}  // namespace
}  // namespace dromlin
