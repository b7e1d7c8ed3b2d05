// Disk-image bytes through the UDIF reader: open, read the assembled disk,
// verify; once decoding where it reads, once with workers decoding ahead,
// which must read the same bytes and end the same way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/udif.h"

namespace {

// What the reading made of the disk and how it ended.
std::string outcome(const std::string& bytes, unsigned threads) {
    using namespace dromlin;
    std::string seen;
    try {
        DiskImage image = openDiskImage(memorySource(bytes), threads);
        if (image.description.empty()) __builtin_trap();
        // A disk may claim terabytes of zeros: read its start and its end in pieces
        // that cross chunk boundaries; verify decodes every chunk there is.
        std::string buf(4000, '\0');
        uint64_t head = std::min<uint64_t>(image.disk.size, 4 << 20);
        for (uint64_t at = 0; at < head; at += buf.size()) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), head - at));
            image.disk.read(at, buf.data(), n);
            seen.append(buf, 0, n);
        }
        uint64_t tail = std::min<uint64_t>(image.disk.size, buf.size());
        image.disk.read(image.disk.size - tail, buf.data(), static_cast<size_t>(tail));
        seen.append(buf, 0, static_cast<size_t>(tail));
        image.verify();
        image.verify();
        return seen + "\nverified";
    } catch (const ArchiveError& e) {
        if (e.message.empty()) __builtin_trap();
        return seen + "\nerror: " + e.message;
    } catch (const UnsupportedLayer& e) {
        if (e.found.empty()) __builtin_trap();
        return seen + "\nunsupported: " + e.found;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (outcome(bytes, 1) != outcome(bytes, 3)) __builtin_trap();
    return 0;
}
