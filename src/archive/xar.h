#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/source.h"
#include "archive/stream.h"
#include "platform/decompress.h"

namespace dromlin {

// A checksum as the table of contents gives it.
struct XarChecksum {
    std::string style;  // e.g. "sha1", "md5"
    std::string hex;    // lower-case
};

// One entry of a flat package's table of contents.
struct XarMember {
    enum Kind { File, Directory, Other };
    Kind kind = Other;
    std::vector<std::string> path;  // names from the top, as stored
    bool has_data = false;
    uint64_t offset = 0;    // from the heap's start
    uint64_t length = 0;    // archived bytes
    uint64_t size = 0;      // extracted bytes
    std::string encoding;   // the style named, e.g. "application/x-gzip"; empty when none is
    std::optional<XarChecksum> archived, extracted;
};

// A flat package (xar): its table of contents, checked against its checksum.
struct XarArchive {
    uint64_t heap_offset = 0;  // in the package
    uint64_t heap_size = 0;
    std::string toc_checksum;  // the style checked, e.g. "sha1"; empty when the package has none
    std::vector<XarMember> members;  // in table order, each directory before what it holds
};

// Reads the header and the table of contents. ArchiveError when they are
// damaged, disagree with their checksum, or place a member beyond the heap;
// UnsupportedLayer for a table checksum other than SHA-1 or MD5.
XarArchive readXar(const ByteSource& package);

// The member at `path` (names from the top), or null.
const XarMember* findXarMember(const XarArchive& xar, const std::vector<std::string>& path);

// How a member is stored: None, Zlib ("application/x-gzip"), Bzip2 or Xz;
// UnsupportedLayer for any other encoding.
Compression xarEncoding(const XarMember& member);

// The decoded bytes of a member with data, read from `package` as they are
// asked for. Its archived and extracted lengths and checksums (SHA-1 or MD5)
// are checked as the stream reaches its end: ArchiveError naming the member
// on a mismatch, UnsupportedLayer for another checksum or encoding. `progress`,
// when set, is told the archived bytes read so far and their total.
ByteStream xarMemberStream(const ByteSource& package, const XarArchive& xar, const XarMember& member,
                           std::function<void(uint64_t done, uint64_t total)> progress = {});

}  // namespace dromlin
