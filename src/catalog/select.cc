#include <map>

#include "catalog/catalog.h"
#include "console/console.h"
#include "platform/datetime.h"

namespace dromlin {

const CandidateProduct* latestPost(const std::vector<CandidateProduct>& candidates) {
    const CandidateProduct* latest = nullptr;
    PlistDate latest_date = localEpoch();
    for (const CandidateProduct& c : candidates) {
        std::optional<PlistDate> date = postDate(c);
        // Strictly later only: ties keep the earlier candidate.
        if (date && isLater(*date, latest_date)) {
            latest_date = *date;
            latest = &c;
        }
    }
    return latest;
}

std::optional<std::string> productChoice(const std::vector<CandidateProduct>& candidates,
                                         const std::optional<std::string>& product_id, bool by_version) {
    const CandidateProduct* chosen = nullptr;
    if (product_id && !product_id->empty()) {
        for (const CandidateProduct& c : candidates)
            if (c.prod_id == *product_id) return c.prod_id;
    } else if (by_version) {
        chosen = highestVersion(candidates);
    } else if (candidates.size() == 1) {
        chosen = &candidates.front();
    } else {
        chosen = latestPost(candidates);
    }
    return chosen ? std::optional<std::string>(chosen->prod_id) : std::nullopt;
}

namespace {

// Apple re-posts old packages: the latest post can hold an older Boot Camp than another candidate.
void noteHigherVersion(const std::vector<CandidateProduct>& candidates, const CandidateProduct& latest) {
    const CandidateProduct* highest = highestVersion(candidates);
    if (!latest.version || !highest || compareVersions(*latest.version, *highest->version) >= 0) return;
    writeError("Note: " + latest.prod_id + " is the latest post but has Boot Camp " + *latest.version + "; " +
               highest->prod_id + " has " + *highest->version + ", and --by-version chooses it.\n");
}

}  // namespace

CandidateProduct selectProduct(const std::vector<CandidateProduct>& candidates, const std::string& model,
                               const std::optional<std::string>& product_id, bool by_version) {
    bool named = product_id && !product_id->empty();
    std::optional<std::string> chosen_product_id;
    if (candidates.size() == 1 && !named && !by_version) {
        chosen_product_id = candidates.front().prod_id;
    } else {
        plainLine("Multiple ESD products available for this model:");
        std::map<std::string, std::optional<PlistDate>> product_dates;
        for (const CandidateProduct& c : candidates) {
            std::optional<PlistDate> date = postDate(c);
            product_dates[c.prod_id] = date;
            plainLine(c.prod_id + ": PostDate " + postDateText(date));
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
            const CandidateProduct* latest = latestPost(candidates);
            if (latest) chosen_product_id = latest->prod_id;
            plainLine("Selecting " + chosen_product_id.value_or("(none)") + " as it's the most recent.");
            if (latest) noteHigherVersion(candidates, *latest);
        }
    }
    for (const CandidateProduct& c : candidates)
        if (chosen_product_id && c.prod_id == *chosen_product_id) return c;
    exitWithError("Failed to select a product package.");
}

}  // namespace dromlin
