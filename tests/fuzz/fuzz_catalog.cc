// Catalog bytes through the property-list adapter and the Boot Camp product walk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "catalog/catalog.h"
#include "console/console.h"

namespace {

bool same(const dromlin::PlistValue& a, const dromlin::PlistValue& b);

struct Same {
    const dromlin::PlistValue& other;
    template <typename T>
    bool operator()(const T& x) const {
        const T* y = std::get_if<T>(&other.v);
        if (!y) return false;
        if constexpr (std::is_same_v<T, double>) return std::memcmp(&x, y, sizeof x) == 0;
        else if constexpr (std::is_same_v<T, dromlin::PlistDate>)
            return x.seconds == y->seconds && x.micros == y->micros && x.has_fraction == y->has_fraction;
        else if constexpr (std::is_same_v<T, dromlin::PlistData>) return x.bytes == y->bytes;
        else if constexpr (std::is_same_v<T, dromlin::PlistArray>) {
            if (x.size() != y->size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!same(x[i], (*y)[i])) return false;
            return true;
        } else if constexpr (std::is_same_v<T, dromlin::PlistDict>) {
            if (x.size() != y->size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (x[i].first != (*y)[i].first || !same(x[i].second, (*y)[i].second)) return false;
            return true;
        } else {
            return x == *y;
        }
    }
};

bool same(const dromlin::PlistValue& a, const dromlin::PlistValue& b) { return std::visit(Same{b}, a.v); }

// The reader that checks a document without building it must accept and refuse
// exactly what the one that builds it does, with the same words, and yield the same tree.
void compareReaders(const std::string& bytes) {
    std::optional<dromlin::PlistValue> built;
    std::string refusal;
    try {
        built = dromlin::parsePropertyList(bytes);
    } catch (const dromlin::PlistError& e) {
        refusal = e.message;
    }
    try {
        dromlin::PlistDocument doc = dromlin::readPropertyList(bytes);
        if (!built || !same(dromlin::plistValue(doc, dromlin::plistRoot(doc)), *built)) __builtin_trap();
    } catch (const dromlin::PlistError& e) {
        if (built || e.message != refusal) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    compareReaders(bytes);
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
