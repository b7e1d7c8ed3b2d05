#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "catalog/fetch_ahead.h"
#include "platform/http.h"
#include "platform/plist.h"
#include "cache/cache.h"
#include "model/model.h"

namespace dromlin {

constexpr const char* SUCATALOG_URL =
    "https://swscan.apple.com/content/catalogs/others/"
    "index-11-10.15-10.14-10.13-10.12-10.11-10.10-10.9-mountainlion-lion-snowleopard-leopard.merged-1.sucatalog";

// Why the catalog gave no product to go on with, worded for the user.
struct CatalogError : Error {
    explicit CatalogError(std::string message, bool no_product = false)
        : Error(std::move(message), "catalog"), no_product(no_product) {}
    bool no_product;  // no product names the model: a listing goes on with the next one
};

// A product record of the catalog, kept whole.
using CatalogProduct = PlistDict;

// What a record says of its first package, the one downloaded: read strictly
// for the download and as it stands for the listings.
struct PackageEntry {
    std::string refusal;       // why it cannot be downloaded, "" when it can
    CatalogPackage download;   // the URL unless refused; the size and digest where well-formed
    // "Size" and "Digest" as the record gives them; nothing where missing or not an integer or a string.
    std::optional<std::variant<int64_t, uint64_t>> listed_size;
    std::optional<std::string> listed_digest;
};

struct CandidateProduct {
    std::string prod_id;
    CatalogProduct product;
    PackageEntry package{};  // of `product`, as candidateProduct reads it
    // What the scan read in the distribution file; initialised so that a
    // product ID and record alone make a candidate.
    std::string dist_url{};
    std::vector<std::string> supported_models{};
    std::optional<std::string> title{};
    std::optional<std::string> version{};
};

// What a package dictionary of a record says: its URL ("" when it has none
// that is a string), its size and its digest where they are well-formed.
CatalogPackage catalogPackage(const PlistDict& package);

// A candidate with its package entry read from `product`.
CandidateProduct candidateProduct(std::string prod_id, CatalogProduct product);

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

// The title and the Boot Camp version a distribution file gives, as far as it
// gives them; nothing for a file that is not well-formed XML.
struct DistributionFacts {
    std::optional<std::string> title;
    std::optional<std::string> version;
};
DistributionFacts distributionFacts(const std::string& document);

// A product's distribution file as a run keeps it for each of its models: the
// text the model patterns search (its valid UTF-8) and, once a model has
// matched it, what it says.
struct DistributionFile {
    bool read = false;  // fetched; a file that could not be read leaves its product out
    std::string body;   // as fetched, for the XML parser, which honours the declared encoding
    std::string text;
    struct Said {
        std::vector<std::string> supported_models;
        DistributionFacts facts;
    };
    std::optional<Said> said;
};
DistributionFile distributionFile(FetchResult fetched);

// What the models of one run share, so that the catalog, each distribution
// file and each server metadata file are fetched and read once per run.
struct CatalogRun {
    bool read = false;                       // the catalog and the distribution files have been fetched
    std::vector<BootCampProduct> products;   // those with a distribution file, in catalog order
    std::vector<DistributionFile> distributions;  // the products' distribution files, in the same order
    std::map<std::string, std::optional<std::string>> metadata_versions;  // by URL, once fetched
    FetchWorkers workers;
    NetworkPolicy network;
    // Set to a value (an empty one) before the catalog is read to keep its bytes as served, gzip'd or not.
    std::optional<std::string> served;
};

// Fetches the catalog and each Boot Camp distribution file into `run` unless it holds them already.
void readCatalog(HttpClient& http, CatalogRun& run, const std::optional<std::string>& catalog_url = std::nullopt,
                 const std::optional<std::string>& cache_dir = std::nullopt);

// Fetches the catalog (`catalog_url`, or Apple's; through `cache_dir` when
// given; read from disk where `catalog_url` names a saved one) and each Boot
// Camp distribution file unless `run` holds them already; yields the candidates whose distribution names `model`, never an empty list.
// A distribution file that cannot be read leaves its product out, with a warning.
// Where no product names the model, the CatalogError's lines before the last
// say why it may still have one: files that could not be read, another case.
std::vector<CandidateProduct> scanCatalog(HttpClient& http, CatalogRun& run, const std::string& model,
                                          const std::optional<std::string>& catalog_url = std::nullopt,
                                          const std::optional<std::string>& cache_dir = std::nullopt);

// The status line of a request about to be tried again.
std::string retryMessage(const std::string& url, const std::string& reason, int pause_seconds);

// Whether a catalog URL given on the command line is one the tool may fetch.
bool isHttpUrl(const std::string& url);
// The file a catalog URL given on the command line names on disk: a path, or
// a file URL on this machine ("file:///...", "file://localhost/..."); nothing
// for a URL of another scheme or host.
std::optional<std::string> savedCatalogPath(const std::string& catalog_url);

// The CFBundleShortVersionString of a product's server metadata (a property
// list, gzip'd or not), or nothing.
std::optional<std::string> metadataVersion(std::string bytes);

// Fills in the versions that the distribution files lack from the products'
// server metadata, for every candidate or only for `product_id`; a fetch that
// fails leaves the version unknown, with a warning. What `run` has fetched is not asked again.
void fetchMissingVersions(CatalogRun& run, std::vector<CandidateProduct>& candidates,
                          const std::optional<std::string>& product_id = std::nullopt);

// Below 0, 0 or above 0 as version `a` is lower than, equal to or higher than
// `b`: dotted numbers, a missing part counting as 0, a part that is not a
// number after every number and compared with other such parts as text.
int compareVersions(const std::string& a, const std::string& b);

// The candidate with the highest known version; ties go to the later post
// date, then to the earlier candidate. Nothing when no version is known.
const CandidateProduct* highestVersion(const std::vector<CandidateProduct>& candidates);

// The candidate's "PostDate"; a value of another type is a CatalogError.
std::optional<PlistDate> postDate(const CandidateProduct& c);
// Its text form in the listings: "(none)" for none.
std::string postDateText(const std::optional<PlistDate>& date);

// What the listing shows of one model.
struct ModelListing {
    std::string model;
    std::vector<CandidateProduct> products;  // in catalog order
    std::optional<std::string> highest;      // with --by-version, the product that choice takes
    std::optional<std::string> chosen;       // the product a run with the same options downloads
};

// The candidates of `model` (only `product_id` when given, which must be one
// of them), and with `by_version` the one that the choice by version takes.
ModelListing modelListing(const std::vector<CandidateProduct>& candidates, const std::string& model,
                          const std::optional<std::string>& product_id, bool by_version);

// Where a stage's lines for standard output go, one at a time.
using LineSink = std::function<void(const std::string&)>;

// The text listing, a line at a time: its heading, then a line per product
// with the post date, the package size and the version where known.
void showListing(const ModelListing& listing, const LineSink& show);

// The listings of every model as one JSON document, ending with a line end.
std::string listingJson(const std::vector<ModelListing>& listings);

// "{size} MB" in tenths, 1 MB being 1,000,000 bytes, halves rounded away from zero.
std::string megabytes(int64_t bytes);
std::string megabytes(uint64_t bytes);
// The same figure alone, as in "2.4 of 24.0 MB".
std::string megabyteFigure(uint64_t bytes);

// The candidate that selectProduct picks, found without a word: nothing where it cannot pick.
const CandidateProduct* productChoice(const std::vector<CandidateProduct>& candidates,
                                      const std::optional<std::string>& product_id, bool by_version);

// The choice and, where the latest post has a lower version than another
// candidate, a note for the error stream ("" otherwise).
struct ProductSelection {
    CandidateProduct product;
    std::string note;
};

// Picks one candidate: the only one, the one named by `product_id`, or the
// newest (with `by_version`, the one with the highest version). Where there
// are several (or -p, or the choice by version), `show` gets the candidates
// and the reason of the choice, a line at a time.
ProductSelection selectProduct(const std::vector<CandidateProduct>& candidates, const std::string& model,
                               const std::optional<std::string>& product_id, bool by_version, const LineSink& show);

}  // namespace dromlin
