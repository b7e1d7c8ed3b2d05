// Catalog bytes through the property-list adapter and the Boot Camp product walk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "console/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        std::vector<dromlin::BootCampProduct> products = dromlin::bootCampProducts(std::move(bytes));
        // Only products the metadata URL marks as Boot Camp may come back.
        for (const dromlin::BootCampProduct& p : products) {
            const dromlin::PlistValue* meta = dromlin::dictGet(p.candidate.product, "ServerMetadataURL");
            const std::string* url = meta ? dromlin::asString(*meta) : nullptr;
            if (!url || url->find("BootCamp") == std::string::npos) __builtin_trap();
        }
    } catch (const dromlin::FatalError& e) {
        // A malformed catalog ends the run with a message: expected, as long as there is one.
        if (e.message.empty() || e.exit_status != 1) __builtin_trap();
    }
    return 0;
}
