#include "catalog/catalog.h"

#include <algorithm>
#include <cctype>

#include "console/console.h"
#include "platform/fs.h"
#include "platform/regex.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "cache/cache.h"

namespace dromlin {

namespace {

Regex compileModel(const std::string& model) {
    try {
        return Regex(model);
    } catch (const RegexError& e) {
        throw CatalogError{"Model identifier '" + model + "' is not a valid regular expression: " + e.message};
    }
}

// The URL of a Boot Camp product's English distribution, "" when absent; a
// record of another shape is a CatalogError.
std::string englishDistribution(const CatalogProduct& product, const std::string& prod_id) {
    const PlistValue* dists = dictGet(product, "Distributions");
    if (!dists) return "";
    const PlistDict* languages = asDict(*dists);
    if (!languages) throw CatalogError{"Catalog product " + prod_id + " has a Distributions that is not a dictionary."};
    const PlistValue* english = dictGet(*languages, "English");
    if (!english) return "";
    const std::string* text = asString(*english);
    if (!text) throw CatalogError{"Catalog product " + prod_id + " has an English distribution that is not a string."};
    return *text;
}

// The Boot Camp products of "Products" in `found`, each record built once it
// is known to be one. A fault of the catalog's own shape is a CatalogError.
void readProducts(PlistStream& s, std::vector<BootCampProduct>& found) {
    std::string_view key;
    while (plistNextKey(s, key)) {
        std::string prod_id(key);
        if (plistNextKind(s) != PlistKind::Dict) throw CatalogError{"Catalog product " + prod_id + " is not a dictionary."};
        PlistRef record = plistHere(s);
        plistEnterDict(s);
        bool seen_meta = false, bootcamp = false;
        while (plistNextKey(s, key)) {
            if (seen_meta || key != "ServerMetadataURL") continue;
            seen_meta = true;
            if (plistNextKind(s) != PlistKind::String)
                throw CatalogError{"Catalog product " + prod_id + " has a ServerMetadataURL that is not a string."};
            bootcamp = std::get<std::string>(plistRead(s).v).find("BootCamp") != std::string::npos;
        }
        if (!bootcamp) continue;
        PlistValue product = plistValueAt(s, record);
        BootCampProduct bc{candidateProduct(prod_id, std::move(std::get<PlistDict>(product.v))), ""};
        bc.dist_url = englishDistribution(bc.candidate.product, prod_id);
        found.push_back(std::move(bc));
    }
}

// The catalog's Boot Camp products in `found`; the first fault of its shape is
// a CatalogError. What it leaves unread, the stream checks afterwards.
void readCatalog(PlistStream& s, std::vector<BootCampProduct>& found, const std::string& source) {
    if (plistNextKind(s) != PlistKind::Dict)
        throw CatalogError{"Could not read software update catalog: its root is not a dictionary." + source};
    plistEnterDict(s);
    std::string_view key;
    while (plistNextKey(s, key)) {
        if (key != "Products") continue;
        if (plistNextKind(s) != PlistKind::Dict)
            throw CatalogError{"Could not read software update catalog: Products is not a dictionary." + source};
        plistEnterDict(s);
        return readProducts(s, found);
    }
}

}  // namespace

std::vector<BootCampProduct> bootCampProducts(std::string catalog_bytes, const std::string& source) {
    std::vector<BootCampProduct> found;
    // The catalog's own faults count only once the whole document has passed the reader's checks.
    std::optional<CatalogError> fault;
    try {
        streamPropertyList(std::move(catalog_bytes), [&](PlistStream& s) {
            found.clear();
            fault.reset();
            try {
                readCatalog(s, found, source);
            } catch (const CatalogError& e) {
                fault = e;
            }
        });
    } catch (const PlistError& e) {
        throw CatalogError{"Could not read software update catalog: " + e.message + source};
    }
    if (fault) throw *fault;
    return found;
}

DistributionFile distributionFile(FetchResult fetched) {
    DistributionFile file;
    if (!fetched.ok) return file;
    file.read = true;
    file.text = dropInvalidUtf8(fetched.body);
    file.body = std::move(fetched.body);
    return file;
}

std::vector<std::string> supportedModels(const std::string& text) {
    const Regex pattern(SUPPORTED_MODEL_PATTERN);
    try {
        return regexFindAll(pattern, text);
    } catch (const RegexError& e) {
        throw CatalogError{"Could not search a distribution file: " + e.message};
    }
}

namespace {

// The URL scheme `text` begins with, in lower case; "" for none. A single
// letter before the colon is a drive ("C:\\catalogs\\x.sucatalog"), not a scheme.
std::string schemeOf(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon < 2 || !std::isalpha(static_cast<unsigned char>(text[0]))) return "";
    std::string scheme = text.substr(0, colon);
    for (char& c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The path of a file URL's "//host/path" or "/path", percent-decoded; nothing
// for another host or a broken escape.
std::optional<std::string> fileUrlPath(const std::string& rest) {
    std::string path = rest;
    if (rest.compare(0, 2, "//") == 0) {
        size_t slash = rest.find('/', 2);
        std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        host = asciiLower(host);
        if ((!host.empty() && host != "localhost") || slash == std::string::npos) return std::nullopt;
        path = rest.substr(slash);
    }
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::string decoded;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            decoded += path[i];
            continue;
        }
        int high = i + 2 < path.size() ? hexDigit(path[i + 1]) : -1, low = high >= 0 ? hexDigit(path[i + 2]) : -1;
        if (low < 0 || (high == 0 && low == 0)) return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // "file:///C:/catalogs/x.sucatalog" names a Windows drive's file.
    if (decoded.size() >= 3 && std::isalpha(static_cast<unsigned char>(decoded[1])) && decoded[2] == ':' &&
        (decoded.size() == 3 || decoded[3] == '/'))
        decoded.erase(0, 1);
    return decoded;
}

}  // namespace

bool isHttpUrl(const std::string& url) {
    std::string scheme = schemeOf(url);
    return (scheme == "http" || scheme == "https") && url.compare(scheme.size(), 3, "://") == 0;
}

std::optional<std::string> savedCatalogPath(const std::string& catalog_url) {
    std::string scheme = schemeOf(catalog_url);
    if (scheme.empty()) return catalog_url.empty() ? std::nullopt : std::optional<std::string>(catalog_url);
    if (scheme != "file") return std::nullopt;
    return fileUrlPath(catalog_url.substr(5));
}

std::string retryMessage(const std::string& url, const std::string& reason, int pause_seconds) {
    return "Could not fetch " + url + " (" + reason + "); trying again in " + std::to_string(pause_seconds) + " s...";
}

namespace {

void announceRetry(const std::string& url, const std::string& reason, int pause_seconds) {
    status(retryMessage(url, reason, pause_seconds));
}

// The catalog's Boot Camp products that have a distribution file, fetched and read.
std::vector<BootCampProduct> fetchBootCampProducts(HttpClient& http, const std::optional<std::string>& catalog_url,
                                                   const std::optional<std::string>& cache_dir,
                                                   const NetworkPolicy& network, std::optional<std::string>& served) {
    // A catalog of the user's own is named in the messages, so an admin sees which one failed.
    std::string source = catalog_url ? " (" + redactCredentials(*catalog_url) + ")" : "";
    auto failure = [&](const std::string& description) {
        return "Could not fetch software update catalog: " + description + source;
    };
    std::string url = catalog_url.value_or(SUCATALOG_URL);
    CatalogFetch fetched;
    FetchResult& catalog = fetched.result;
    std::optional<std::string> saved = catalog_url ? savedCatalogPath(url) : std::nullopt;
    if (saved) {
        // A catalog on disk is read as it stands: there is nothing to keep a copy of.
        try {
            if (pathExists(*saved) && !isRegularFile(*saved)) throw FsError{"not a file"};
            catalog.body = readFile(*saved);
            catalog.ok = true;
        } catch (const FsError& e) {
            throw CatalogError{"Could not read software update catalog: " + e.message + source};
        }
    } else if (cache_dir) {
        fetchCatalogThroughCache(http, url, *cache_dir, network, announceRetry, fetched);
    } else {
        catalog = fetchBodyRetrying(http, url, network, announceRetry);
    }
    if (fetched.used_kept_copy_of)
        status(failure(catalog.error) + "; using the copy kept on " + *fetched.used_kept_copy_of + ".");
    if (!catalog.ok) throw CatalogError{failure(catalog.error)};
    if (served) served = catalog.body;
    std::string gzip_error;
    // Apple's servers are known to send gzip bodies nobody asked for.
    if (!gunzipIfCompressed(catalog.body, gzip_error))
        throw CatalogError{"Could not read software update catalog: " + gzip_error + source};
    std::vector<BootCampProduct> products = bootCampProducts(std::move(catalog.body), source);
    fetched.commit();  // kept only once it has read as a catalog
    throwIfInterrupted();
    std::erase_if(products, [](const BootCampProduct& bc) { return bc.dist_url.empty(); });
    return products;
}

// What the run read of the catalog that may explain why no product names `model`: one line each, ending in a
// line end.
std::string whyNoProduct(const CatalogRun& run, const std::string& model) {
    std::string notes;
    size_t unread = std::count_if(run.distributions.begin(), run.distributions.end(),
                                  [](const DistributionFile& d) { return !d.read; });
    if (unread > 0)
        notes += "Note: " + std::to_string(unread) + " of " + std::to_string(run.distributions.size()) +
                 " Boot Camp distribution files could not be read (see the warnings above), so the model may be "
                 "among them; check the connection and run dromlin again.\n";
    // A pattern that compiled as it is compiles without regard to case too.
    Regex caseless(model, Regex::Case::Ignored);
    std::optional<std::string> named;
    size_t products = 0;
    for (const DistributionFile& d : run.distributions) {
        if (!d.read) continue;
        std::optional<std::string> found;
        try {
            found = regexFirstMatch(caseless, d.text);
        } catch (const RegexError&) {
            continue;  // only a hint: a file it gives up on names nothing
        }
        if (!found || (named && *found != *named)) continue;
        named = found;
        ++products;
    }
    if (named)
        notes += "Note: model identifiers are case-sensitive; " + *named + " is named by " + std::to_string(products) +
                 " product(s).\n";
    return notes;
}

}  // namespace

namespace {

// Fetches the catalog and every Boot Camp distribution file into `run`,
// handing each product's index to `arrived` as soon as its file is in.
void fetchCatalogRun(HttpClient& http, CatalogRun& run, const std::optional<std::string>& catalog_url,
                     const std::optional<std::string>& cache_dir, const std::function<void(size_t)>& arrived) {
    run.products = fetchBootCampProducts(http, catalog_url, cache_dir, run.network, run.served);
    std::vector<std::string> urls;
    for (const BootCampProduct& bc : run.products) urls.push_back(bc.dist_url);
    run.distributions.resize(urls.size());
    // The workers share the catalog's name lookups and TLS sessions.
    if (run.workers.empty()) run.workers.push_back(std::make_unique<HttpClient>(&http));
    fetchAhead(run.workers, run.network, urls, [&](size_t i, FetchResult& dist) {
        // Said once per run, where the file's turn comes; every model then goes without it.
        if (!dist.ok)
            writeError("Warning: could not read the distribution file " + redactCredentials(urls[i]) +
                       " of product " + run.products[i].candidate.prod_id + " (" + dist.error +
                       "); it is left out.\n");
        run.distributions[i] = distributionFile(std::move(dist));
        if (arrived) arrived(i);
    });
    run.read = true;
}

}  // namespace

void readCatalog(HttpClient& http, CatalogRun& run, const std::optional<std::string>& catalog_url,
                 const std::optional<std::string>& cache_dir) {
    if (!run.read) fetchCatalogRun(http, run, catalog_url, cache_dir, {});
}

std::vector<CandidateProduct> scanCatalog(HttpClient& http, CatalogRun& run, const std::string& model,
                                          const std::optional<std::string>& catalog_url,
                                          const std::optional<std::string>& cache_dir) {
    Regex model_pattern = compileModel(model);
    std::vector<CandidateProduct> candidates;
    // Tests a distribution file as soon as its turn comes, so the messages and a fatal error come in catalog order.
    auto test = [&](size_t i) {
        const BootCampProduct& bc = run.products[i];
        DistributionFile& dist = run.distributions[i];
        if (!dist.read) return;
        bool match;
        try {
            match = regexSearch(model_pattern, dist.text);
        } catch (const RegexError& e) {
            throw CatalogError{"Could not search " + bc.dist_url + " for model " + model + ": " + e.message};
        }
        if (!match) return;
        // From the bytes as fetched: ill-formed bytes of a title reach the JSON listing as U+FFFD
        // instead of vanishing.
        if (!dist.said) dist.said = DistributionFile::Said{supportedModels(dist.text), distributionFacts(dist.body)};
        CandidateProduct& c = candidates.emplace_back(bc.candidate);
        c.dist_url = bc.dist_url;
        c.supported_models = dist.said->supported_models;
        c.title = dist.said->facts.title;
        c.version = dist.said->facts.version;
        status("Model supported in package distribution file: " + bc.dist_url);
        status("Distribution " + c.prod_id + " supports models: " + joinWords(c.supported_models, ", "));
    };
    if (run.read) {
        for (size_t i = 0; i < run.products.size(); ++i) test(i);
    } else {
        fetchCatalogRun(http, run, catalog_url, cache_dir, test);
    }
    if (candidates.empty())
        throw CatalogError{whyNoProduct(run, model) + "Couldn't find a Boot Camp ESD for model " + model + ".", true};
    return candidates;
}

}  // namespace dromlin
