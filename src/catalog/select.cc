#include <cstdint>
#include <map>

#include "catalog/catalog.h"
#include "console/console.h"
#include "platform/datetime.h"

namespace dromlin {

namespace {

std::optional<PlistDate> postDate(const CandidateProduct& c) {
    const PlistValue* v = dictGet(c.product, "PostDate");
    if (!v) return std::nullopt;
    const PlistDate* date = asDate(*v);
    if (!date) exitWithError("Catalog product " + c.prod_id + " has a PostDate that is not a date.");
    return *date;
}

std::string dateText(const std::optional<PlistDate>& date) { return date ? formatDate(*date) : "(none)"; }

// The "Size" of the product's first package in MB, when it is an integer; a listing asks no more of the record.
std::optional<std::string> packageSize(const CandidateProduct& c) {
    const PlistValue* packages_value = dictGet(c.product, "Packages");
    const PlistArray* packages = packages_value ? asArray(*packages_value) : nullptr;
    if (!packages || packages->empty()) return std::nullopt;
    const PlistDict* first = asDict(packages->front());
    const PlistValue* size = first ? dictGet(*first, "Size") : nullptr;
    if (!size) return std::nullopt;
    if (const int64_t* n = std::get_if<int64_t>(&size->v)) return megabytes(*n);
    if (const uint64_t* n = std::get_if<uint64_t>(&size->v)) return megabytes(*n);
    return std::nullopt;
}

}  // namespace

std::string megabytes(uint64_t bytes) {
    // In integers, so that 1,550,000 bytes is 1.6 MB and not what a double makes of it.
    uint64_t tenths = bytes / 100000 + (bytes % 100000 >= 50000 ? 1 : 0);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

std::string megabytes(int64_t bytes) {
    if (bytes >= 0) return megabytes(static_cast<uint64_t>(bytes));
    std::string text = megabytes(0 - static_cast<uint64_t>(bytes));
    return text == "0.0 MB" ? text : "-" + text;
}

void listProducts(const std::vector<CandidateProduct>& candidates, const std::string& model,
                  const std::optional<std::string>& product_id) {
    bool named = product_id && !product_id->empty();
    std::vector<const CandidateProduct*> shown;
    for (const CandidateProduct& c : candidates)
        if (!named || c.prod_id == *product_id) shown.push_back(&c);
    if (shown.empty()) exitWithError("Product ID " + *product_id + " not found for model " + model + ".");
    plainLine("Boot Camp products for " + model + ":");
    for (const CandidateProduct* c : shown) {
        std::string line = c->prod_id + ": PostDate " + dateText(postDate(*c));
        if (std::optional<std::string> size = packageSize(*c)) line += ", " + *size;
        plainLine(line);
    }
}

CandidateProduct selectProduct(const std::vector<CandidateProduct>& candidates, const std::string& model,
                               const std::optional<std::string>& product_id) {
    bool named = product_id && !product_id->empty();
    std::optional<std::string> chosen_product_id;
    if (candidates.size() == 1 && !named) {
        chosen_product_id = candidates.front().prod_id;
    } else {
        plainLine("Multiple ESD products available for this model:");
        std::map<std::string, std::optional<PlistDate>> product_dates;
        PlistDate latest_date = localEpoch();
        for (const CandidateProduct& c : candidates) {
            std::optional<PlistDate> date = postDate(c);
            product_dates[c.prod_id] = date;
            plainLine(c.prod_id + ": PostDate " + dateText(date));
            // Strictly later only: ties keep the earlier candidate.
            if (date && isLater(*date, latest_date)) {
                latest_date = *date;
                chosen_product_id = c.prod_id;
            }
        }
        if (named) {
            if (!product_dates.count(*product_id))
                exitWithError("Product ID " + *product_id + " not found for model " + model + ".");
            chosen_product_id = *product_id;
            plainLine("Selecting manually-chosen product " + *chosen_product_id + ".");
        } else {
            plainLine("Selecting " + chosen_product_id.value_or("(none)") + " as it's the most recent.");
        }
    }
    for (const CandidateProduct& c : candidates)
        if (chosen_product_id && c.prod_id == *chosen_product_id) return c;
    exitWithError("Failed to select a product package.");
}

}  // namespace dromlin
