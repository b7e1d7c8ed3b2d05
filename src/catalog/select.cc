/*
 * Picks one candidate product for a model. productChoice tries its rules in order: an exact
 * product id, then the highest version under by_version, then the only candidate, then the latest
 * post date. selectProduct prints the candidates and the reason for its pick, and throws a
 * CatalogError when nothing is chosen. When the pick was made by date, it adds a note if another
 * candidate has a higher Boot Camp version. Version order and tie-breaking come from
 * highestVersion and compareVersions.
 */
#include "catalog/catalog.h"
#include "platform/datetime.h"

namespace dromlin {

namespace {

// The candidate with the latest post date later than the epoch; ties go to the
// earlier candidate. Nothing when no date is that late.
const CandidateProduct* latestPost(const std::vector<CandidateProduct>& candidates) {
    const CandidateProduct* latest = nullptr;
    // Starting from the epoch means a post dated at or before it never wins.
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

// Apple re-posts old packages: the latest post can hold an older Boot Camp than another candidate.
std::string higherVersionNote(const std::vector<CandidateProduct>& candidates, const CandidateProduct& latest) {
    const CandidateProduct* highest = highestVersion(candidates);
    // No note when the latest post has no version, no candidate has one, or the latest post's
    // version is at least as high; highest always has a version, because highestVersion skips
    // candidates without one.
    if (!latest.version || !highest || compareVersions(*latest.version, *highest->version) >= 0) return "";
    return "Note: " + latest.prod_id + " is the latest post but has Boot Camp " + *latest.version + "; " +
           highest->prod_id + " has " + *highest->version + ", and --by-version chooses it.";
}

}  // namespace

const CandidateProduct* productChoice(const std::vector<CandidateProduct>& candidates,
                                      const std::optional<std::string>& product_id, bool by_version) {
    if (product_id) {
        for (const CandidateProduct& c : candidates)
            if (c.prod_id == *product_id) return &c;
        // A named id that is not among the candidates gives nothing; no other rule is tried.
        return nullptr;
    }
    if (by_version) return highestVersion(candidates);
    // A lone candidate is chosen even without a usable post date, which latestPost would reject.
    if (candidates.size() == 1) return &candidates.front();
    return latestPost(candidates);
}

ProductSelection selectProduct(const std::vector<CandidateProduct>& candidates, const std::string& model,
                               const std::optional<std::string>& product_id, bool by_version, const LineSink& show) {
    bool named = product_id.has_value();
    // With one candidate and neither -p nor --by-version, it is returned at once, with no listing
    // and no note.
    if (candidates.size() == 1 && !named && !by_version) return ProductSelection{candidates.front(), ""};
    show("Multiple ESD products available for this model:");
    for (const CandidateProduct& c : candidates) show(c.prod_id + ": PostDate " + postDateText(postDate(c)));
    const CandidateProduct* chosen = productChoice(candidates, product_id, by_version);
    if (named) {
        if (!chosen) throw CatalogError{"Product ID " + *product_id + " not found for model " + model + "."};
        show("Selecting manually-chosen product " + chosen->prod_id + ".");
    } else if (by_version) {
        if (!chosen) throw CatalogError{"No candidate for model " + model + " has a known version."};
        // The version can be dereferenced here because highestVersion returns only candidates that
        // have one.
        show("Selecting " + chosen->prod_id + " as it has the highest version (" + *chosen->version + ").");
    } else {
        // chosen is null when several candidates have no post date later than the epoch; "(none)"
        // is printed, and the throw below follows.
        show("Selecting " + (chosen ? chosen->prod_id : "(none)") + " as it's the most recent.");
    }
    if (!chosen) throw CatalogError{"Failed to select a product package."};
    // The note is given only for a choice by date; a named or by-version choice needs no hint
    // toward --by-version.
    return ProductSelection{*chosen, named || by_version ? "" : higherVersionNote(candidates, *chosen)};
}

}  // namespace dromlin
