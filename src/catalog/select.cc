#include <map>

#include "catalog/catalog.h"
#include "console/console.h"
#include "platform/datetime.h"

namespace dromlin {

CandidateProduct selectProduct(const std::vector<CandidateProduct>& candidates, const std::string& model,
                               const std::optional<std::string>& product_id, bool by_version) {
    bool named = product_id && !product_id->empty();
    std::optional<std::string> chosen_product_id;
    if (candidates.size() == 1 && !named && !by_version) {
        chosen_product_id = candidates.front().prod_id;
    } else {
        plainLine("Multiple ESD products available for this model:");
        std::map<std::string, std::optional<PlistDate>> product_dates;
        PlistDate latest_date = localEpoch();
        for (const CandidateProduct& c : candidates) {
            std::optional<PlistDate> date = postDate(c);
            product_dates[c.prod_id] = date;
            plainLine(c.prod_id + ": PostDate " + postDateText(date));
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
        } else if (by_version) {
            const CandidateProduct* highest = highestVersion(candidates);
            if (!highest) exitWithError("No candidate for model " + model + " has a known version.");
            chosen_product_id = highest->prod_id;
            plainLine("Selecting " + highest->prod_id + " as it has the highest version (" + *highest->version +
                      ").");
        } else {
            plainLine("Selecting " + chosen_product_id.value_or("(none)") + " as it's the most recent.");
        }
    }
    for (const CandidateProduct& c : candidates)
        if (chosen_product_id && c.prod_id == *chosen_product_id) return c;
    exitWithError("Failed to select a product package.");
}

}  // namespace dromlin
