// Inventory tool output through the wmic XML and system_profiler property-list probes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "console/console.h"
#include "model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    try {
        dromlin::modelFromWmicXml(output);
    } catch (const dromlin::FatalError& e) {
        if (e.message.empty()) __builtin_trap();
    }
    try {
        dromlin::modelFromSystemProfiler(output);
    } catch (const dromlin::FatalError& e) {
        if (e.message.empty()) __builtin_trap();
    }
    return 0;
}
