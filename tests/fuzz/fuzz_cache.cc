// What the download cache reads back from disk, and the Content-Range of a
// resumed download: the package records, the kept catalog's header and the range.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/http.h"
#include "cache/cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);

    // A record is read only when it is exactly what the writer puts down for it.
    if (std::optional<dromlin::PackageMeta> meta = dromlin::parsePackageMeta(bytes)) {
        if (dromlin::formatPackageMeta(*meta) != bytes) __builtin_trap();
        for (char c : meta->etag + meta->last_modified + meta->url)
            if (c < 0x20 || c > 0x7e) __builtin_trap();  // they go back to servers as header values
    }

    if (std::optional<dromlin::KeptCatalog> kept = dromlin::parseKeptCatalog(bytes)) {
        if (dromlin::keptCatalogHeader(*kept, kept->body.size()) + kept->body != bytes) __builtin_trap();
        if (kept->kept < 0 || dromlin::keptDate(kept->kept).empty()) __builtin_trap();
    }

    if (std::optional<dromlin::ContentRange> r = dromlin::parseContentRange(bytes)) {
        bool star = r->first < 0;
        if (star != (r->last < 0)) __builtin_trap();
        if (star && r->complete < 0) __builtin_trap();
        if (!star && (r->last < r->first || (r->complete >= 0 && r->last >= r->complete))) __builtin_trap();
    }
    return 0;
}
