#pragma once

#include <cstdint>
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
// Malformed data ends the run; `source` ends the messages of a catalog that cannot be read.
std::vector<BootCampProduct> bootCampProducts(std::string catalog_bytes, const std::string& source = "");

// Every match of the supported-model pattern, left to right, duplicates kept.
std::vector<std::string> supportedModels(const std::string& text);

// Fetches the catalog (`catalog_url`, or Apple's; through `cache_dir` when
// given) and each Boot Camp distribution file; yields the candidates whose
// distribution names `model`, never an empty list.
std::vector<CandidateProduct> scanCatalog(HttpClient& http, const std::string& model,
                                          const std::optional<std::string>& catalog_url = std::nullopt,
                                          const std::optional<std::string>& cache_dir = std::nullopt);

// Whether a catalog URL given on the command line is one the tool may fetch.
bool isHttpUrl(const std::string& url);

// Prints the candidates of `model` (only `product_id` when given) with their
// post dates and package sizes.
void listProducts(const std::vector<CandidateProduct>& candidates, const std::string& model,
                  const std::optional<std::string>& product_id);

// "{size} MB" in tenths, 1 MB being 1,000,000 bytes, halves rounded away from zero.
std::string megabytes(int64_t bytes);
std::string megabytes(uint64_t bytes);

// Picks one candidate: the only one, the one named by `product_id`, or the newest.
CandidateProduct selectProduct(const std::vector<CandidateProduct>& candidates, const std::string& model,
                               const std::optional<std::string>& product_id);

}  // namespace dromlin
