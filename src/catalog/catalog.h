#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/plist.h"

namespace dromlin {

constexpr const char* SUCATALOG_URL =
    "https://swscan.apple.com/content/catalogs/others/"
    "index-11-10.15-10.14-10.13-10.12-10.11-10.10-10.9-mountainlion-lion-snowleopard-leopard.merged-1.sucatalog";

// The pattern of model identifiers listed as supported by a distribution.
constexpr const char* SUPPORTED_MODEL_PATTERN = "([a-zA-Z]{4,12}[1-9]{1,2},[1-6])";

// A product record of the catalog, kept whole.
using CatalogProduct = PlistDict;

struct CandidateProduct {
    std::string prod_id;
    CatalogProduct product;
};

// A Boot Camp product and the URL of its English distribution file ("" when absent).
struct BootCampProduct {
    CandidateProduct candidate;
    std::string dist_url;
};

// Parses catalog bytes and keeps the Boot Camp products in catalog order.
// Malformed data ends the run.
std::vector<BootCampProduct> bootCampProducts(std::string catalog_bytes);

// Every match of the supported-model pattern, left to right, duplicates kept.
std::vector<std::string> supportedModels(const std::string& text);

// Fetches the catalog and each Boot Camp distribution file; yields the
// candidates whose distribution names `model`, never an empty list.
std::vector<CandidateProduct> scanCatalog(HttpClient& http, const std::string& model);

// Picks one candidate: the only one, the one named by `product_id`, or the newest.
CandidateProduct selectProduct(const std::vector<CandidateProduct>& candidates, const std::string& model,
                               const std::optional<std::string>& product_id);

}  // namespace dromlin
