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

}  // namespace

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
            plainLine(c.prod_id + ": PostDate " + (date ? formatDate(*date) : "(none)"));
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
