// The journal a swap of top-level entries leaves at the root while it runs,
// read back by the next run: it names what that run removes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "retrieval/replacement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (std::optional<std::vector<std::string>> names = dromlin::parseSwapJournal(bytes)) {
        // Read only when it is exactly what the writer puts down, and naming entries of the root alone.
        if (dromlin::formatSwapJournal(*names) != bytes) __builtin_trap();
        for (const std::string& name : *names)
            if (!dromlin::isSwapEntryName(name)) __builtin_trap();
    }
    return 0;
}
