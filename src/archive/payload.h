#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "archive/cpio.h"
#include "archive/source.h"
#include "archive/stream.h"
#include "platform/decompress.h"

namespace dromlin {

// What a payload turned out to be, and whether it held the entry.
struct PayloadSearch {
    Compression compression = Compression::None;  // told by its first bytes
    CpioFormat cpio_format = CpioFormat::Odc;
    bool found = false;
    uint64_t size = 0;  // the entry's, when found
};

// Looks for the regular file `path` in a payload: a cpio archive, gzip,
// bzip2 or xz compressed or not. Its bytes go to `sink` as they are decoded,
// in pieces of at most STREAM_PIECE; the payload is read to its end, so that
// what checks its end runs. UnsupportedLayer for a pbzx payload or one that
// starts with nothing known; ArchiveError for damaged data. A bzip2 or xz
// payload is decoded on `threads` threads. `on_found` as findCpioEntry's.
PayloadSearch findInPayload(const ByteStream& payload, const std::string& path,
                            const std::function<void(const char* data, size_t size)>& sink, unsigned threads = 1,
                            const std::function<void(uint64_t size)>& on_found = {});

// What a flat package turned out to hold.
struct PackageSearch {
    enum Outcome { Found, NoPayloadMember, NoSuchEntry };
    Outcome outcome = NoPayloadMember;
    Compression member_encoding = Compression::None;  // how the package stores the Payload searched last
    uint64_t member_length = 0;                       // that Payload's archived bytes
    PayloadSearch payload;                            // unless NoPayloadMember
};

// Streams the flat package's top-level member "Payload" through findInPayload
// with the member's checksums checked: nothing of it is kept in memory or on
// disk. A product archive has no such member but component packages
// ("X.pkg/Payload"): their payloads are searched in table order until one
// holds `path`, passing by those in a form not read here (their
// UnsupportedLayer is thrown only when no other holds `path`). `progress`,
// when set, is told the archived bytes read so far of the Payload being
// searched, and their total. A bzip2 or xz Payload is decoded on
// decodingThreads of its archived size. The bytes handed to `sink` are good
// only once this returns: a checksum that does not match throws ArchiveError
// after the last of them. `on_found` is told the entry's size before its
// bytes. Throws ArchiveError and UnsupportedLayer as readXar, xarMemberStream
// and findInPayload do, and whatever `sink`, `progress` or `on_found` throw.
PackageSearch findInPackage(const ByteSource& package, const std::string& path,
                            const std::function<void(const char* data, size_t size)>& sink,
                            const std::function<void(uint64_t done, uint64_t total)>& progress = {},
                            const std::function<void(uint64_t size)>& on_found = {});

}  // namespace dromlin
