// FAT volumes: the probe, then the whole tree with every file's content.
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/fat.h"
#include "read_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dromlin::ByteSource volume = dromlin::memorySource(std::string(reinterpret_cast<const char*>(data), size));
    dromlin::looksLikeFat(volume);
    try {
        readWholeTree(dromlin::readFat(volume));
    } catch (const dromlin::ArchiveError& e) {
        if (e.message.empty()) __builtin_trap();
    }
    return 0;
}
