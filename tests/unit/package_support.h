/*
 * Produces archive fixtures as strings. cpioArchive appends a trailer to the given entries, then
 * writes each with a header in one of three layouts, with padding after names and data. makeXar
 * reserves the table checksum at the start of the heap, and xarMembers walks the members
 * depth-first, writing table entries while appending compressed bytes to that heap, so each
 * recorded offset is the heap length at that moment. The table is then compressed and its digest
 * written into the reserved bytes. stringStream and payloadEntries supply the stream and payload
 * inputs the readers are tested with.
 */
#pragma once

// Flat packages and cpio archives built in memory, byte for byte as the
// formats lay them out, for the tests of their readers; and streams that hand
// bytes over in small pieces, as a slow decoder does.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/cpio.h"
#include "archive/stream.h"
#include "compress_support.h"
#include "failure_support.h"
#include "platform/digest.h"

namespace dromlin::testing_support {

// One cpio member. The default mode is a regular file with permissions 0644, and the type bits of
// the mode decide whether a newc-crc header gets a checksum.
struct CpioEntry {
    CpioEntry(std::string name, std::string data, uint32_t mode = 0100644)
        : name(std::move(name)), data(std::move(data)), mode(mode) {}
    std::string name;
    std::string data;
    uint32_t mode;
};

// Writes value zero-padded to width digits, in octal for odc or upper-case hex for newc. For
// example, cpioField(0100644, 6, true) gives "100644" and cpioField(10, 8, false) gives
// "0000000A".
inline std::string cpioField(uint64_t value, int width, bool octal) {
    char text[32];
    std::snprintf(text, sizeof text, octal ? "%0*llo" : "%0*llX", width, static_cast<unsigned long long>(value));
    return text;
}

// The sum of the bytes as unsigned values, wrapping modulo 2^32. cpioArchive uses it as the check
// field of a newc-crc header.
inline uint32_t byteSum(const std::string& data) {
    uint32_t sum = 0;
    for (unsigned char c : data) sum += c;
    return sum;
}

// The archive of `entries` and its trailer, padded to 512 bytes as bsdtar pads it.
inline std::string cpioArchive(CpioFormat format, std::vector<CpioEntry> entries) {
    // entries is taken by value, so appending the trailer (mode 0, no data) leaves the caller's
    // list unchanged.
    entries.emplace_back("TRAILER!!!", "", 0);
    std::string out;
    // Inode numbers count up from 1 across all entries, the trailer included.
    uint64_t ino = 1;
    for (const CpioEntry& e : entries) {
        // The name size counts the terminating NUL, so "Library" gives 8.
        uint64_t name_size = e.name.size() + 1;
        if (format == CpioFormat::Odc) {
            // The odc header is the magic plus ten octal fields: dev, ino, mode, uid, gid, nlink
            // 1, rdev, an 11-digit mtime, the name size and an 11-digit file size. That makes 76
            // bytes, and odc adds no padding after the name or data.
            out += "070707" + cpioField(0, 6, true) + cpioField(ino++, 6, true) + cpioField(e.mode, 6, true) +
                   cpioField(0, 6, true) + cpioField(0, 6, true) + cpioField(1, 6, true) + cpioField(0, 6, true) +
                   cpioField(0, 11, true) + cpioField(name_size, 6, true) + cpioField(e.data.size(), 11, true);
            out += e.name + '\0' + e.data;
            continue;
        }
        bool regular = (e.mode & 0170000) == 0100000;
        out += format == CpioFormat::Newc ? "070701" : "070702";
        // The newc fields are ino, mode, uid, gid, nlink, mtime, file size, four device numbers,
        // name size and check. Each is eight hex digits, so the header is 110 bytes.
        for (uint64_t v : {ino++, uint64_t{e.mode}, uint64_t{0}, uint64_t{0}, uint64_t{1}, uint64_t{0},
                           uint64_t{e.data.size()}, uint64_t{0}, uint64_t{0}, uint64_t{0}, uint64_t{0}, name_size,
                           uint64_t{format == CpioFormat::NewcCrc && regular ? byteSum(e.data) : 0}})
            out += cpioField(v, 8, false);
        out += e.name + '\0';
        // Rounds the archive length up to a multiple of four. Every entry starts aligned, so this
        // pads the header plus name: "ab\0" after 110 bytes reaches 113 and is padded to 116.
        out.resize((out.size() + 3) / 4 * 4, '\0');
        out += e.data;
        out.resize((out.size() + 3) / 4 * 4, '\0');
    }
    // Pads the whole archive to a multiple of 512, so 600 bytes become 1024.
    out.resize((out.size() + 511) / 512 * 512, '\0');
    return out;
}

// A member of a flat package: a file, or a directory when it has children.
struct XarInput {
    XarInput(std::string name, std::string data, Compression encoding = Compression::None,
             std::string checksum = "sha1")
        : name(std::move(name)), data(std::move(data)), encoding(encoding), checksum(std::move(checksum)) {}
    std::string name;
    std::string data;
    // How data is stored in the heap. compress turns data into the archived bytes, and
    // encodingStyle names the result in the table.
    Compression encoding;
    std::string checksum;  // of both the archived and the extracted bytes; "none" for neither
    // When non-empty, xarMembers writes a directory and ignores data, encoding and checksum.
    std::vector<XarInput> children;
};

inline XarInput xarFolder(std::string name, std::vector<XarInput> children) {
    XarInput folder(std::move(name), "");
    folder.children = std::move(children);
    return folder;
}

// Converts hex text to bytes, two digits at a time. A trailing odd digit is ignored.
inline std::string hexToBytes(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Only "md5" selects MD5. Any other style, including "sha1", is hashed with SHA-1.
inline std::string digestHex(const std::string& style, const std::string& data) {
    Digest d(style == "md5" ? DigestAlgorithm::Md5 : DigestAlgorithm::Sha1);
    d.update(data.data(), data.size());
    return d.hexDigest();
}

// The table's encoding names. Any other Compression value, None included, is recorded as
// octet-stream.
inline const char* encodingStyle(Compression c) {
    switch (c) {
        case Compression::Zlib: return "application/x-gzip";
        case Compression::Bzip2: return "application/x-bzip2";
        case Compression::Xz: return "application/x-xz";
        default: return "application/octet-stream";
    }
}

// id is shared through the recursion, so every file and directory gets the next number in
// depth-first order. Each file's offset is the heap length before its bytes are added, which
// includes the checksum bytes that makeXar reserved first.
inline void xarMembers(const std::vector<XarInput>& members, int& id, std::string& toc, std::string& heap) {
    for (const XarInput& m : members) {
        toc += "<file id=\"" + std::to_string(++id) + "\"><name>" + m.name + "</name>";
        if (!m.children.empty()) {
            toc += "<type>directory</type>";
            xarMembers(m.children, id, toc, heap);
        } else {
            // length records the archived size and size the original one. The two differ once the
            // member is compressed.
            std::string archived = compress(m.encoding, m.data);
            toc += "<type>file</type><data><length>" + std::to_string(archived.size()) + "</length><offset>" +
                   std::to_string(heap.size()) + "</offset><size>" + std::to_string(m.data.size()) +
                   "</size><encoding style=\"" + encodingStyle(m.encoding) + "\"/>";
            // With checksum "none", the data element carries neither checksum.
            if (m.checksum != "none")
                toc += "<archived-checksum style=\"" + m.checksum + "\">" + digestHex(m.checksum, archived) +
                       "</archived-checksum><extracted-checksum style=\"" + m.checksum + "\">" +
                       digestHex(m.checksum, m.data) + "</extracted-checksum>";
            toc += "</data>";
            heap += archived;
        }
        toc += "</file>";
    }
}

// Writes value big-endian in the given number of bytes, so be(28, 2) is 0x00 0x1C.
inline std::string be(uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}

// A flat package: header, zlib table of contents (edited by `edit_toc` when
// given, before its checksum is taken), the table's checksum, then the members.
inline std::string makeXar(const std::vector<XarInput>& members, const std::string& toc_checksum = "sha1",
                           const std::function<void(std::string&)>& edit_toc = {}) {
    // The digest length for each style: 20 for SHA-1, 16 for MD5, 0 for none. Any style other than
    // md5 or none takes the SHA-1 length.
    size_t sum_size = toc_checksum == "none" ? 0 : toc_checksum == "md5" ? 16 : 20;
    std::string toc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar><toc>";
    if (sum_size)
        toc += "<checksum style=\"" + toc_checksum + "\"><offset>0</offset><size>" + std::to_string(sum_size) +
               "</size></checksum>";
    // The heap starts with room for the table's checksum, which is filled in after compression.
    std::string heap(sum_size, '\0');
    int id = 0;
    xarMembers(members, id, toc, heap);
    toc += "</toc></xar>\n";
    // Editing before compression keeps the stored checksum and both lengths consistent with the
    // altered table.
    if (edit_toc) edit_toc(toc);
    std::string packed = compress(Compression::Zlib, toc);
    // The table checksum covers the compressed bytes, not the XML.
    if (sum_size) heap.replace(0, sum_size, hexToBytes(digestHex(toc_checksum, packed)));
    uint64_t algorithm = sum_size == 0 ? 0 : sum_size == 16 ? 2 : 1;
    // The 28-byte header holds the magic, header size 28, version 1, the compressed and
    // uncompressed table lengths, and the checksum algorithm code (0 none, 1 SHA-1, 2 MD5) that
    // matches sum_size.
    return "xar!" + be(28, 2) + be(1, 2) + be(packed.size(), 8) + be(toc.size(), 8) + be(algorithm, 4) + packed + heap;
}

// The bytes of `data`, handed over at most `step` at a time.
inline ByteStream stringStream(std::string data, size_t step = STREAM_PIECE) {
    // The bytes and the read position live in a shared_ptr, so every copy of the callable advances
    // the same position.
    auto held = std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
    return ByteStream{[held, step](char* out, size_t n) {
        // Hands over at most step bytes per call, and 0 once every byte has been handed over.
        size_t k = std::min({n, step, held->first.size() - held->second});
        std::copy_n(held->first.data() + held->second, k, out);
        held->second += k;
        return k;
    }};
}

// The Boot Camp image's place in a payload, and an entry or two beside it.
inline std::vector<CpioEntry> payloadEntries(const std::string& image, const std::string& prefix = "./") {
    // A directory (040755), a text file beside the image, the image under its path, and a symlink
    // (0120777) whose data is its target name. Only one of these is a regular file at the image's
    // path.
    return {{prefix + "Library", "", 040755},
            {prefix + "Library/Application Support/BootCamp/Readme.txt", "not the image"},
            {prefix + "Library/Application Support/BootCamp/WindowsSupport.dmg", image},
            {prefix + "Library/Application Support/BootCamp/WindowsSupport.dmg.link", "WindowsSupport.dmg", 0120777}};
}

}  // namespace dromlin::testing_support
