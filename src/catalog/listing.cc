/*
 * Formats byte counts as megabytes, and builds and prints the listing of a model's Boot Camp
 * candidates. modelListing keeps the candidate named by a non-empty product id, or all of them. It
 * records which one productChoice would pick and, under by_version, which has the highest version.
 * showListing then passes one line per kept product to the sink, with the post date, the listed
 * size, the version and the highest-version mark.
 */
#include "catalog/catalog.h"

namespace dromlin {

std::string megabyteFigure(uint64_t bytes) {
    // In integers, so that 1,550,000 bytes is 1.6 MB and not what a double makes of it.
    uint64_t tenths = bytes / 100000 + (bytes % 100000 >= 50000 ? 1 : 0);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string megabytes(uint64_t bytes) { return megabyteFigure(bytes) + " MB"; }

std::string megabytes(int64_t bytes) {
    if (bytes >= 0) return megabytes(static_cast<uint64_t>(bytes));
    // Negating in unsigned arithmetic gives the magnitude even for INT64_MIN, whose signed
    // negation would overflow.
    std::string text = megabytes(0 - static_cast<uint64_t>(bytes));
    // A small negative size such as -40,000 rounds to "0.0 MB" and is shown without a minus sign.
    return text == "0.0 MB" ? text : "-" + text;
}

ModelListing modelListing(const std::vector<CandidateProduct>& candidates, const std::string& model,
                          const std::optional<std::string>& product_id, bool by_version) {
    // An empty product id counts as not named, so every candidate is kept.
    bool named = product_id && !product_id->empty();
    ModelListing shown{model, {}, std::nullopt, std::nullopt};
    if (const CandidateProduct* chosen = productChoice(candidates, product_id, by_version)) shown.chosen = chosen->prod_id;
    for (const CandidateProduct& c : candidates)
        if (!named || c.prod_id == *product_id) shown.products.push_back(c);
    if (shown.products.empty())
        throw CatalogError{"Product ID " + *product_id + " not found for model " + model + "."};
    // Over all candidates, so the mark names the highest version even where -p lists one product.
    if (by_version)
        if (const CandidateProduct* highest = highestVersion(candidates)) shown.highest = highest->prod_id;
    return shown;
}

void showListing(const ModelListing& listing, const LineSink& show) {
    show("Boot Camp products for " + listing.model + ":");
    for (const CandidateProduct& c : listing.products) {
        std::string line = c.prod_id + ": PostDate " + postDateText(postDate(c));
        if (const auto& size = c.package.listed_size)
            line += ", " + std::visit([](auto bytes) { return megabytes(bytes); }, *size);
        if (c.version) line += ", version " + *c.version;
        if (listing.highest == c.prod_id) line += " (highest version)";
        show(line);
    }
}

}  // namespace dromlin
