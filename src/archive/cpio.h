#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "archive/stream.h"

namespace dromlin {

// The header forms: "070707" (octal), "070701" and "070702" (hexadecimal, the
// latter with a sum of each file's bytes).
enum class CpioFormat { Odc, Newc, NewcCrc };

// "odc", "newc" or "newc with checksums": the words messages use.
const char* cpioFormatName(CpioFormat format);

// What a walk through an archive found.
struct CpioSearch {
    CpioFormat format = CpioFormat::Odc;  // of its first header
    bool found = false;
    uint64_t size = 0;  // the entry's data, when found
};

// Longest name read; Apple's payloads stay far below it.
constexpr uint64_t CPIO_NAME_LIMIT = 4096;

// Reads the archive in `in` to its trailer, handing the data of the regular
// file named `path` (stored with or without a leading "./") to `sink` as it
// comes, and passing over every other entry without keeping it. Throws
// ArchiveError on damaged data, on a second entry of that name and on one
// that is not a regular file. `on_found`, when set, is told the entry's size
// before any of its data.
CpioSearch findCpioEntry(const ByteStream& in, const std::string& path,
                         const std::function<void(const char* data, size_t size)>& sink,
                         const std::function<void(uint64_t size)>& on_found = {});

}  // namespace dromlin
