// HFS+ volumes: the B-trees, the catalog walk, and every entry's content read whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/hfsplus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dromlin::ByteSource volume = dromlin::memorySource(std::string(reinterpret_cast<const char*>(data), size));
    // Compression and hard links let a small volume stand for far more bytes than it holds;
    // past this much output an input has shown what it can.
    uint64_t budget = uint64_t{64} << 20;
    std::string buffer(1 << 16, '\0');
    try {
        bool known = dromlin::probeHfsPlus(volume).has_value();
        dromlin::VolumeTree tree = dromlin::readHfsPlus(volume);
        if (!known) __builtin_trap();  // the probe and the reader judge a volume one way
        for (const dromlin::ImageEntry& e : tree.entries) {
            for (uint64_t at = 0; at < e.size && budget > 0;) {
                size_t n = static_cast<size_t>(std::min<uint64_t>({buffer.size(), e.size - at, budget}));
                e.content.read(at, buffer.data(), n);
                at += n;
                budget -= n;
            }
        }
    } catch (const dromlin::ArchiveError& e) {
        if (e.message.empty()) __builtin_trap();
    } catch (const dromlin::UnsupportedLayer& e) {
        if (e.found.empty()) __builtin_trap();
    }
    return 0;
}
