#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace dromlin {

// Damaged or hostile data in a package, a disk image or a file system. The
// message names the layer and the entry, e.g. "HFS+ volume: catalog B-tree
// node 7 points back to node 3".
struct ArchiveError : Error {
    explicit ArchiveError(std::string message) : Error(std::move(message), "archive") {}
};

// A well-formed layer that these readers do not decode (APFS, an encrypted
// image...): `found` names it, e.g. "an encrypted disk image".
struct UnsupportedLayer {
    std::string found;
};

// Random access to a run of bytes: a file, part of another source, or a disk
// assembled from an image's chunks. `read` fills exactly `n` bytes from
// `offset`, which callers keep within `size`; it throws ArchiveError on
// damaged data and FsError when the file cannot be read.
struct ByteSource {
    uint64_t size = 0;
    std::function<void(uint64_t offset, char* out, size_t n)> read;
};

// A disk's sector, in which disk images and partition maps count.
constexpr uint64_t SECTOR = 512;

// A file's bytes, read where they are asked for; FsError when it cannot be opened.
ByteSource fileSource(const std::string& path);
// The bytes held in memory.
ByteSource memorySource(std::string bytes);
// `length` bytes of `outer` from `offset`; ArchiveError naming `what` when
// they do not lie within it.
ByteSource subSource(const ByteSource& outer, uint64_t offset, uint64_t length, const std::string& what);

// `size` bytes in blocks of `block` bytes, block `index` (`length` bytes, less for the last)
// made by `decode` when it is first read; the last one made is kept.
ByteSource blockSource(uint64_t size, uint64_t block,
                       std::function<std::string(uint64_t index, size_t length)> decode);

// `n` bytes at `offset`; ArchiveError naming `what` when they lie beyond the end.
std::string readAt(const ByteSource& source, uint64_t offset, size_t n, const std::string& what);
// Whether [offset, offset + n) lies within a source of `size` bytes, overflow included.
bool fitsWithin(uint64_t size, uint64_t offset, uint64_t n);

// A field's value as messages show it: "0000ABCD", "0x0F".
std::string hex32(uint32_t v);
std::string hexByte(uint8_t v);

// Integers of the formats' fields at `p`.
uint16_t be16(const char* p);
uint32_t be32(const char* p);
uint64_t be64(const char* p);
uint16_t le16(const char* p);
uint32_t le32(const char* p);
uint64_t le64(const char* p);

// One entry of a file system as stored: its name components unchecked
// (UTF-8, whatever the file system holds), to be made safe by the writer.
struct ImageEntry {
    enum Kind { File, Directory, Symlink };
    Kind kind = File;
    std::vector<std::string> path;  // components from the volume's root
    uint64_t size = 0;              // a file's data length
    std::optional<int64_t> mtime;   // seconds since 1970-01-01 UTC, where the file system has it
    ByteSource content;             // a file's data
};

// A volume's entries, every directory before what it holds.
struct VolumeTree {
    std::string description;  // e.g. "FAT32", "ISO 9660 with Joliet names", "HFS+"
    std::vector<ImageEntry> entries;
};

}  // namespace dromlin
