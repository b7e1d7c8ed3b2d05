// Inventory tool output through the wmic XML and system_profiler property-list
// probes, and as the two DMI files (the vendor up to the first line end, the
// product name after it).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    try {
        dromlin::modelFromWmicXml(output);
    } catch (const dromlin::ModelError& e) {
        if (e.message.empty()) __builtin_trap();
    }
    try {
        dromlin::modelFromSystemProfiler(output);
    } catch (const dromlin::ModelError& e) {
        if (e.message.empty()) __builtin_trap();
    }
    size_t cut = output.find('\n');
    std::string vendor = cut == std::string::npos ? output : output.substr(0, cut + 1);
    std::string product_name = cut == std::string::npos ? "" : output.substr(cut + 1);
    std::optional<std::string> model = dromlin::modelFromDmi(vendor, product_name);
    if (model && (model->empty() || product_name.rfind(*model, 0) != 0)) __builtin_trap();
    return 0;
}
