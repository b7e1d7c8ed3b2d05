// Disk bytes through the partition-map reader and the choice of a volume.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/partitions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dromlin;
    const ByteSource disk = memorySource(std::string(reinterpret_cast<const char*>(data), size));
    try {
        std::vector<Volume> volumes = findVolumes(disk);
        // The reader either throws or finds at least one volume.
        if (volumes.empty()) __builtin_trap();
        for (const Volume& v : volumes) {
            // Checked as size against disk.size minus offset, once the offset is known to fit, so
            // the sum cannot wrap.
            if (v.description.empty() || v.offset > disk.size || v.source.size > disk.size - v.offset) __builtin_trap();
            // Up to 512 bytes are read at the start and at the very end of each volume; a 300-byte
            // volume is read as the same 300 bytes twice.
            std::string first(static_cast<size_t>(std::min<uint64_t>(v.source.size, 512)), '\0');
            if (!first.empty()) {
                v.source.read(0, first.data(), first.size());
                v.source.read(v.source.size - first.size(), first.data(), first.size());
            }
        }
        const Volume& chosen = chooseVolume(volumes);
        // Whatever chooseVolume returns must carry a file system; refusing is left to its throws.
        if (!chosen.file_system) __builtin_trap();
    } catch (const ArchiveError& e) {
        if (e.message.empty()) __builtin_trap();
    } catch (const UnsupportedLayer& e) {
        if (e.found.empty()) __builtin_trap();
    }
    return 0;
}
