// ISO 9660 volumes: the probe, then the whole tree with every file's content. The
// input is the image from its sector 16 on: the system area before it is all zeros
// in the seeds and unread, so the fuzzer spends no time on it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/iso9660.h"
#include "read_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string image(16 * 2048, '\0');
    image.append(reinterpret_cast<const char*>(data), size);
    dromlin::ByteSource volume = dromlin::memorySource(std::move(image));
    bool known = dromlin::probeIso9660(volume).has_value();
    try {
        dromlin::VolumeTree tree = dromlin::readIso9660(volume);
        if (!known) __builtin_trap();  // the probe and the reader judge a volume one way
        readWholeTree(tree);
    } catch (const dromlin::ArchiveError& e) {
        if (e.message.empty()) __builtin_trap();
    } catch (const dromlin::UnsupportedLayer& e) {
        if (e.found.empty()) __builtin_trap();
    }
    return 0;
}
