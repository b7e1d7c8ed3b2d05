// FAT volumes: the probe, then the whole tree with every file's content.
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/fat.h"
#include "read_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dromlin::ByteSource volume = dromlin::memorySource(std::string(reinterpret_cast<const char*>(data), size));
    bool known = dromlin::probeFat(volume).has_value();
    try {
        dromlin::VolumeTree tree = dromlin::readFat(volume);
        if (!known) __builtin_trap();  // the probe and the reader judge a volume one way
        readWholeTree(tree);
    } catch (const dromlin::ArchiveError& e) {
        if (e.message.empty()) __builtin_trap();
    }
    return 0;
}
