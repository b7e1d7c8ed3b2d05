// Disk-image bytes through the UDIF reader: open, read the assembled disk, verify.
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/udif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dromlin;
    try {
        DiskImage image = openDiskImage(memorySource(std::string(reinterpret_cast<const char*>(data), size)));
        if (image.description.empty()) __builtin_trap();
        // A disk may claim terabytes of zeros: read its start and its end in pieces
        // that cross chunk boundaries; verify decodes every chunk there is.
        std::string buf(4000, '\0');
        uint64_t head = std::min<uint64_t>(image.disk.size, 4 << 20);
        for (uint64_t at = 0; at < head; at += buf.size())
            image.disk.read(at, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), head - at)));
        uint64_t tail = std::min<uint64_t>(image.disk.size, buf.size());
        image.disk.read(image.disk.size - tail, buf.data(), static_cast<size_t>(tail));
        image.verify();
        image.verify();
    } catch (const ArchiveError& e) {
        if (e.message.empty()) __builtin_trap();
    } catch (const UnsupportedLayer& e) {
        if (e.found.empty()) __builtin_trap();
    }
    return 0;
}
