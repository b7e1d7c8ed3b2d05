// Catalog bytes through the one-pass property-list reader and the Boot Camp
// scan, each against the tree that parsePropertyList builds through pugixml.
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

using namespace dromlin;

bool same(const PlistValue& a, const PlistValue& b);

struct Same {
    const PlistValue& other;
    template <typename T>
    bool operator()(const T& x) const {
        const T* y = std::get_if<T>(&other.v);
        if (!y) return false;
        if constexpr (std::is_same_v<T, double>) return std::memcmp(&x, y, sizeof x) == 0;
        else if constexpr (std::is_same_v<T, PlistDate>)
            return x.seconds == y->seconds && x.micros == y->micros && x.has_fraction == y->has_fraction;
        else if constexpr (std::is_same_v<T, PlistData>) return x.bytes == y->bytes;
        else if constexpr (std::is_same_v<T, PlistArray>) {
            if (x.size() != y->size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!same(x[i], (*y)[i])) return false;
            return true;
        } else if constexpr (std::is_same_v<T, PlistDict>) {
            if (x.size() != y->size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (x[i].first != (*y)[i].first || !same(x[i].second, (*y)[i].second)) return false;
            return true;
        } else {
            return x == *y;
        }
    }
};

bool same(const PlistValue& a, const PlistValue& b) { return std::visit(Same{b}, a.v); }

// A tree written and read back: the same but for what a form cannot say alike
// (a NaN's bits, a fraction of a second written as a double, an empty fraction).
bool written(const PlistValue& a, const PlistValue& b) {
    if (const PlistArray* x = std::get_if<PlistArray>(&a.v)) {
        const PlistArray* y = std::get_if<PlistArray>(&b.v);
        if (!y || x->size() != y->size()) return false;
        for (size_t i = 0; i < x->size(); ++i)
            if (!written((*x)[i], (*y)[i])) return false;
        return true;
    }
    if (const PlistDict* x = std::get_if<PlistDict>(&a.v)) {
        const PlistDict* y = std::get_if<PlistDict>(&b.v);
        if (!y || x->size() != y->size()) return false;
        for (size_t i = 0; i < x->size(); ++i)
            if ((*x)[i].first != (*y)[i].first || !written((*x)[i].second, (*y)[i].second)) return false;
        return true;
    }
    if (const double* x = std::get_if<double>(&a.v)) {
        const double* y = std::get_if<double>(&b.v);
        return y && (*x == *y || (*x != *x && *y != *y));
    }
    if (const PlistDate* x = std::get_if<PlistDate>(&a.v)) {
        const PlistDate* y = std::get_if<PlistDate>(&b.v);
        if (!y) return false;
        int64_t dx = x->seconds * 1000000 + x->micros, dy = y->seconds * 1000000 + y->micros;
        return dx - dy < 64 && dy - dx < 64;
    }
    return same(a, b);
}

// The Boot Camp products of a catalog tree, or the first fault, as the scan words it.
struct Scan {
    std::vector<BootCampProduct> products;
    std::string fault;
};

Scan scanTree(const PlistValue& tree) {
    const std::string READ = "Could not read software update catalog: ";
    Scan scan;
    const PlistDict* root = asDict(tree);
    if (!root) return {{}, READ + "its root is not a dictionary."};
    const PlistValue* products = dictGet(*root, "Products");
    if (!products) return scan;
    if (!asDict(*products)) return {{}, READ + "Products is not a dictionary."};
    for (const PlistEntry& entry : *asDict(*products)) {
        const std::string product = "Catalog product " + entry.first;
        const PlistDict* record = asDict(entry.second);
        if (!record) return {{}, product + " is not a dictionary."};
        const PlistValue* meta = dictGet(*record, "ServerMetadataURL");
        if (!meta) continue;
        if (!asString(*meta)) return {{}, product + " has a ServerMetadataURL that is not a string."};
        if (asString(*meta)->find("BootCamp") == std::string::npos) continue;
        std::string dist_url;
        if (const PlistValue* dists = dictGet(*record, "Distributions")) {
            if (!asDict(*dists)) return {{}, product + " has a Distributions that is not a dictionary."};
            if (const PlistValue* english = dictGet(*asDict(*dists), "English")) {
                if (!asString(*english)) return {{}, product + " has an English distribution that is not a string."};
                dist_url = *asString(*english);
            }
        }
        scan.products.push_back(BootCampProduct{candidateProduct(entry.first, *record), dist_url});
    }
    return scan;
}

bool sameProducts(const std::vector<BootCampProduct>& a, const std::vector<BootCampProduct>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].candidate.prod_id != b[i].candidate.prod_id || a[i].dist_url != b[i].dist_url ||
            !same(PlistValue{a[i].candidate.product}, PlistValue{b[i].candidate.product}))
            return false;
    return true;
}

// What a download takes from the record is a byte count and a lower-case SHA-1, or nothing.
bool wellFormedPackage(const PackageEntry& p) {
    if (p.download.size && *p.download.size < 0) return false;
    if (!p.download.digest) return true;
    const std::string& d = *p.download.digest;
    return d.size() == 40 && d.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::optional<PlistValue> tree;
    std::string refusal;
    try {
        tree = parsePropertyList(bytes);
    } catch (const PlistError& e) {
        refusal = e.message;
    }
    // The one-pass reader accepts and refuses exactly what the tree reader does,
    // with the same words, whether it builds the whole tree or nothing.
    for (bool build : {true, false}) {
        try {
            PlistValue value;
            streamPropertyList(bytes, [&](PlistStream& s) {
                if (build) value = plistRead(s);
            });
            if (!tree || (build && !same(value, *tree))) __builtin_trap();
        } catch (const PlistError& e) {
            if (tree || e.message != refusal) __builtin_trap();
        }
    }
    // What the mirror writes reads back as the tree it was made of: in binary
    // form always, in XML (which cannot hold every string a binary list can) from XML.
    if (tree) {
        for (PlistForm form : {PlistForm::Binary, PlistForm::Xml}) {
            if (form == PlistForm::Xml && plistForm(bytes) != PlistForm::Xml) continue;
            try {
                if (!written(parsePropertyList(writePropertyList(*tree, form)), *tree)) __builtin_trap();
            } catch (const PlistError&) {
                __builtin_trap();
            }
        }
    }
    // The scan yields what a walk over the whole tree finds, or fails with its words.
    Scan expected = tree ? scanTree(*tree) : Scan{{}, "Could not read software update catalog: " + refusal};
    try {
        std::vector<BootCampProduct> products = bootCampProducts(std::move(bytes));
        if (!expected.fault.empty() || !sameProducts(products, expected.products)) __builtin_trap();
        for (const BootCampProduct& p : products)
            if (!wellFormedPackage(p.candidate.package)) __builtin_trap();
    } catch (const CatalogError& e) {
        if (e.message != expected.fault) __builtin_trap();
    }
    return 0;
}
