#include "catalog/catalog.h"

#include <cctype>

#include "console/console.h"
#include "platform/regex.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "retrieval/cache.h"

namespace dromlin {

namespace {

// The entry `key` of a product, which must be of type T when present.
template <typename T>
const T* productEntry(const CatalogProduct& product, const std::string& prod_id, const char* key,
                      const char* type_name) {
    const PlistValue* v = dictGet(product, key);
    if (!v) return nullptr;
    const T* typed = std::get_if<T>(&v->v);
    if (!typed) exitWithError("Catalog product " + prod_id + " has a " + key + " that is not " + type_name + ".");
    return typed;
}

Regex compileModel(const std::string& model) {
    try {
        return Regex(model);
    } catch (const RegexError& e) {
        exitWithError("Model identifier '" + model + "' is not a valid regular expression: " + e.message);
    }
}

}  // namespace

std::vector<BootCampProduct> bootCampProducts(std::string catalog_bytes, const std::string& source) {
    std::optional<PlistDocument> doc;
    try {
        doc.emplace(readPropertyList(std::move(catalog_bytes)));
    } catch (const PlistError& e) {
        exitWithError("Could not read software update catalog: " + e.message + source);
    }
    PlistRef catalog = plistRoot(*doc);
    if (!isPlistDict(*doc, catalog))
        exitWithError("Could not read software update catalog: its root is not a dictionary." + source);
    std::optional<PlistRef> products = plistDictGet(*doc, catalog, "Products");
    std::vector<BootCampProduct> found;
    if (!products) return found;
    if (!isPlistDict(*doc, *products))
        exitWithError("Could not read software update catalog: Products is not a dictionary." + source);
    for (const PlistKeyRef& record : plistDictEntries(*doc, *products)) {
        const std::string& prod_id = record.key;
        if (!isPlistDict(*doc, record.value)) exitWithError("Catalog product " + prod_id + " is not a dictionary.");
        // The whole document is checked already; only Boot Camp products are built.
        std::optional<PlistRef> meta_ref = plistDictGet(*doc, record.value, "ServerMetadataURL");
        if (!meta_ref) continue;
        PlistValue meta_value = plistValue(*doc, *meta_ref);
        const std::string* meta = asString(meta_value);
        if (!meta) exitWithError("Catalog product " + prod_id + " has a ServerMetadataURL that is not a string.");
        if (meta->find("BootCamp") == std::string::npos) continue;
        PlistValue product_value = plistValue(*doc, record.value);
        CatalogProduct& product = std::get<PlistDict>(product_value.v);
        std::string dist_url;
        if (const PlistDict* dists = productEntry<PlistDict>(product, prod_id, "Distributions", "a dictionary")) {
            const PlistValue* english = dictGet(*dists, "English");
            if (english) {
                const std::string* url = asString(*english);
                if (!url)
                    exitWithError("Catalog product " + prod_id + " has an English distribution that is not a string.");
                dist_url = *url;
            }
        }
        found.push_back(BootCampProduct{CandidateProduct{prod_id, std::move(product)}, dist_url});
    }
    return found;
}

std::vector<std::string> supportedModels(const std::string& text) {
    const Regex pattern(SUPPORTED_MODEL_PATTERN);
    try {
        return regexFindAll(pattern, text);
    } catch (const RegexError& e) {
        exitWithError("Could not search a distribution file: " + e.message);
    }
}

bool isHttpUrl(const std::string& url) {
    std::string scheme = url.substr(0, url.find(':'));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return (scheme == "http" || scheme == "https") && url.compare(scheme.size(), 3, "://") == 0;
}

std::vector<CandidateProduct> scanCatalog(HttpClient& http, const std::string& model,
                                          const std::optional<std::string>& catalog_url,
                                          const std::optional<std::string>& cache_dir) {
    Regex model_pattern = compileModel(model);
    // A catalog of the user's own is named in the messages, so an admin sees which one failed.
    std::string source = catalog_url ? " (" + redactCredentials(*catalog_url) + ")" : "";
    auto failure = [&](const std::string& description) {
        return "Could not fetch software update catalog: " + description + source;
    };
    std::string url = catalog_url.value_or(SUCATALOG_URL);
    CatalogFetch fetched;
    FetchResult& catalog = fetched.result;
    if (cache_dir) fetchCatalogThroughCache(http, url, *cache_dir, failure, fetched);
    else catalog = fetchBody(http, url);
    if (!catalog.ok) exitWithError(failure(catalog.error));
    std::string gzip_error;
    // Apple's servers are known to send gzip bodies nobody asked for.
    if (!gunzipIfCompressed(catalog.body, gzip_error))
        exitWithError("Could not read software update catalog: " + gzip_error + source);
    std::vector<BootCampProduct> products = bootCampProducts(std::move(catalog.body), source);
    fetched.commit();  // kept only once it has read as a catalog
    throwIfInterrupted();

    std::vector<CandidateProduct> candidates;
    for (BootCampProduct& bc : products) {
        if (bc.dist_url.empty()) continue;
        FetchResult dist = fetchBody(http, bc.dist_url);
        if (!dist.ok) continue;
        std::string text = dropInvalidUtf8(dist.body);
        bool match;
        try {
            match = regexSearch(model_pattern, text);
        } catch (const RegexError& e) {
            exitWithError("Could not search " + bc.dist_url + " for model " + model + ": " + e.message);
        }
        if (!match) continue;
        std::vector<std::string> models = supportedModels(text);
        candidates.push_back(std::move(bc.candidate));
        status("Model supported in package distribution file: " + bc.dist_url);
        status("Distribution " + candidates.back().prod_id + " supports models: " + joinWords(models, ", "));
    }
    if (candidates.empty()) exitWithError("Couldn't find a Boot Camp ESD for model " + model + ".");
    return candidates;
}

}  // namespace dromlin
