/*
 * Builds byte-exact inputs for the file-system reader tests: little-endian field writers, an
 * in-memory FAT12 image with its boot sector, two FAT copies and root directory at fixed offsets,
 * and 32-byte directory entries that tests copy into the image with put.
 */
#pragma once

// Small helpers shared by the tests of the file-system readers.
#include <cstdint>
#include <string>
#include <vector>

#include "archive/source.h"

namespace dromlin::testing_support {

// The whole content of a file entry.
inline std::string contentOf(const ImageEntry& e) {
    std::string s(e.size, '\0');
    if (e.size) e.content.read(0, s.data(), s.size());
    return s;
}

// Puts '/' only between parts, so {"a", "b"} gives "a/b", with no leading or trailing slash.
inline std::string joinedPath(const std::vector<std::string>& path) {
    std::string s;
    for (const std::string& p : path) s += (s.empty() ? "" : "/") + p;
    return s;
}

// Little-endian: 0xAA55 at 510 stores 0x55 then 0xAA; bits above the low 16 are dropped.
inline void put16(std::string& b, size_t at, uint32_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}

inline void put32(std::string& b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// A FAT12 volume of 512-byte sectors and one-sector clusters: one reserved
// sector, two FATs, a root directory of two sectors (32 entries), then the data.
struct Fat12 {
    std::string bytes;
    uint32_t fatSectors;

    explicit Fat12(uint32_t sectors = 64)
        : bytes(sectors * 512, '\0'), fatSectors(((sectors + 2) * 3 / 2 + 511) / 512) {
        bytes.replace(0, 11, "\xEB\x3C\x90MSWIN4.1");
        put16(bytes, 11, 512);
        bytes[13] = 1;         // sectors per cluster
        put16(bytes, 14, 1);   // reserved
        bytes[16] = 2;         // FATs
        put16(bytes, 17, 32);  // root entries
        put16(bytes, 19, sectors);
        bytes[21] = '\xF8';
        put16(bytes, 22, fatSectors);
        bytes[38] = 0x29;
        bytes.replace(43, 19, "NO NAME    FAT12   ");
        put16(bytes, 510, 0xAA55);
        // FAT entries 0 and 1 are reserved; entry 0 repeats the 0xF8 media byte in its low eight
        // bits.
        setNext(0, 0xFF8);
        setNext(1, 0xFFF);
    }
    size_t root() const { return (1 + 2 * fatSectors) * 512; }
    // The 32 root entries fill 1024 bytes and data begins at cluster 2: with 64 sectors root() is
    // 1536 and cluster(2) is 2560.
    size_t cluster(uint32_t c) const { return root() + 1024 + (c - 2) * 512; }
    void setNext(uint32_t c, uint32_t next) {
        for (uint32_t copy = 0; copy < 2; ++copy) {
            // Entry c starts at byte c * 3 / 2 of each FAT copy: an odd entry takes the pair's
            // high 12 bits and an even one the low 12, each keeping its neighbour's nibble.
            size_t at = (1 + copy * fatSectors) * 512 + c * 3 / 2;
            uint32_t pair = static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
            pair = c & 1 ? (pair & 0x000F) | next << 4 : (pair & 0xF000) | next;
            put16(bytes, at, pair);
        }
    }
    void chain(const std::vector<uint32_t>& clusters) {
        // {5, 6} links 5 to 6 and ends 6 with 0xFFF.
        for (size_t i = 0; i < clusters.size(); ++i)
            setNext(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0xFFF);
    }
    void put(size_t at, const std::string& s) { bytes.replace(at, s.size(), s); }
};

inline std::string slot(const std::string& name11, uint8_t attributes, uint32_t cluster, uint32_t size,
                        uint16_t date = 0, uint16_t time = 0, uint8_t caseFlags = 0) {
    std::string e(32, '\0');
    // name11 has to be 11 characters; a shorter one would shorten the entry and shift every later
    // field.
    e.replace(0, 11, name11);
    e[11] = static_cast<char>(attributes);
    e[12] = static_cast<char>(caseFlags);
    put16(e, 22, time);
    put16(e, 24, date);
    put16(e, 26, cluster);
    put32(e, 28, size);
    return e;
}

}  // namespace dromlin::testing_support
