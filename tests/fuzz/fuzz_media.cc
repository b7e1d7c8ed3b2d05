// What a Windows medium's record says, read back before a run replaces what it names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "retrieval/media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (std::optional<dromlin::MediaRecord> record = dromlin::parseMediaRecord(bytes)) {
        // Read only when it is exactly what the writer puts down for it.
        if (dromlin::mediaRecordText(*record) != bytes) __builtin_trap();
        // Each name is one entry directly at the root: nothing a removal could reach past.
        for (const std::string& name : record->entries) {
            if (name.empty() || name == "." || name == "..") __builtin_trap();
            if (std::any_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; }))
                __builtin_trap();
        }
    }
    return 0;
}
