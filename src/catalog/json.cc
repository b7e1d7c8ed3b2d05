/*
 * Builds the listing's JSON by hand as text. Every value is first made JSON text: strings go
 * through jsonString and absent values become null. object and array then lay those values out
 * with two-space steps at fixed indents. listingJson nests a "models" array of model objects, each
 * holding a "products" array of product objects. A product's supported_models stay on one line.
 */
#include "catalog/catalog.h"
#include "platform/datetime.h"
#include "platform/text.h"

namespace dromlin {

namespace {

std::string stringOrNull(const std::optional<std::string>& text) { return text ? jsonString(*text) : "null"; }

std::string integerOrNull(const std::optional<std::variant<int64_t, uint64_t>>& n) {
    // Either alternative prints through to_string, so an unsigned size above the int64_t range
    // prints in full.
    return n ? std::visit([](auto i) { return std::to_string(i); }, *n) : "null";
}

// The members as an object, one per line, at `indent`.
std::string object(const std::vector<std::pair<const char*, std::string>>& members, const std::string& indent) {
    // Members in the given order, a comma after all but the last. With indent "" and members a:1,
    // b:2 this gives "{\n  \"a\": 1,\n  \"b\": 2\n}", with no line end after the brace.
    std::string out = "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
        out += indent + "  " + jsonString(members[i].first) + ": " + members[i].second;
        out += i + 1 < members.size() ? ",\n" : "\n";
    }
    return out + indent + "}";
}

// The items as an array, one per line at `indent`, or on one line with `indent` empty.
std::string array(const std::vector<std::string>& items, const std::string& indent) {
    // Empty gives "[]" in either layout.
    if (items.empty()) return "[]";
    // Appended piece by piece: gcc 12 at -O3 warns falsely about "[" + a temporary.
    std::string out = "[";
    if (indent.empty()) {
        out += joinWords(items, ", ");
    } else {
        out += "\n" + indent + "  ";
        out += joinWords(items, ",\n" + indent + "  ");
        out += "\n" + indent;
    }
    return out + "]";
}

std::string productJson(const CandidateProduct& c, const ModelListing& listing, const std::string& indent) {
    std::optional<PlistDate> date = postDate(c);
    const PackageEntry& package = c.package;
    std::vector<std::string> models;
    for (const std::string& m : c.supported_models) models.push_back(jsonString(m));
    // "chosen" is true only when listing.chosen holds exactly this product ID; with nothing
    // chosen, every product is false.
    std::vector<std::pair<const char*, std::string>> members = {
        {"product_id", jsonString(c.prod_id)},
        {"post_date", date ? jsonString(formatIsoDate(*date)) : "null"},
        {"version", stringOrNull(c.version)},
        {"title", stringOrNull(c.title)},
        {"size", integerOrNull(package.listed_size)},
        // Only a package that cannot be downloaded lacks a URL.
        {"package_url", package.refusal.empty() ? jsonString(package.download.url) : "null"},
        {"digest", stringOrNull(package.listed_digest)},
        {"distribution_url", jsonString(c.dist_url)},
        {"supported_models", array(models, "")},
        {"chosen", listing.chosen == c.prod_id ? "true" : "false"},
    };
    return object(members, indent);
}

}  // namespace

std::string listingJson(const std::vector<ModelListing>& listings) {
    std::vector<std::string> models;
    for (const ModelListing& listing : listings) {
        std::vector<std::string> products;
        // Depths: product members at 10 spaces, products at 8, model members at 6, models at 4.
        for (const CandidateProduct& c : listing.products) products.push_back(productJson(c, listing, "        "));
        models.push_back(object({{"model", jsonString(listing.model)}, {"products", array(products, "      ")}},
                                "    "));
    }
    // The document's only line end comes last; object and array leave the final brace bare.
    return object({{"models", array(models, "  ")}}, "") + "\n";
}

}  // namespace dromlin
