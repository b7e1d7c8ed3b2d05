#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/plist.h"
#include "platform/system.h"

namespace dromlin {

// A Boot Camp mirror (--make-mirror DIR): a static tree that any web server
// hands out, read by runs given --catalog-url MIRROR_URL/index.sucatalog.
//   DIR/index.sucatalog                 the catalog, only the mirrored products, every URL under MIRROR_URL
//   DIR/products/<product ID>/<name>    each file a product's record names: packages, distribution
//                                       files, server metadata, named by the last segment of their URL
// The catalog is written last and put in place at once, so a machine reading
// the mirror while it is refreshed gets the old catalog or the new one, whole.
// Names starting with a dot are the run's own: its lock, its downloads, its files in the making.
constexpr const char* MIRROR_CATALOG = "index.sucatalog";
constexpr const char* MIRROR_PRODUCTS = "products";
constexpr const char* MIRROR_LOCK = ".dromlin-mirror.lock";  // held by the run making the mirror
constexpr const char* MIRROR_CACHE = ".dromlin-cache";  // downloads under way, as --download-cache keeps them

// Why the mirror could not be made, worded for the user.
struct MirrorError : Error {
    explicit MirrorError(std::string message) : Error(std::move(message), "mirror") {}
};

// One file the mirror holds for a product.
struct MirrorFile {
    std::string origin;  // the URL the catalog gives
    std::string name;    // under DIR/products/<product ID>/
    std::string url;     // where the mirror serves it
    bool package = false;  // checked against `facts` before it counts
    CatalogPackage facts;
};

struct MirrorProduct {
    std::string prod_id;
    PlistDict record;  // with every URL rewritten to the mirror's
    std::vector<MirrorFile> files;  // each name once
};

// `record` with each http(s) URL it holds rewritten under `mirror_url`, and
// the files those URLs name; a package is a dictionary of "Packages" and
// its "URL". A product ID or a file name that cannot be one entry of a
// directory (on any system: the mirror may be copied anywhere), or two URLs
// of one product with the same name, is a MirrorError.
MirrorProduct mirrorProduct(const std::string& prod_id, const PlistDict& record, const std::string& mirror_url,
                            const HostSystem& sys);

// The catalog the mirror serves, made from `served` (the catalog's bytes as
// served: XML or binary, gzip'd or not) in the same form: its root's entries
// in their order but for URLs (a post address no mirror can take), "Products"
// holding `products` alone, in their order.
std::string mirrorCatalog(std::string served, const std::vector<MirrorProduct>& products);

// The URL that serves `path` (names below DIR, each percent-encoded) from `mirror_url`.
std::string mirrorUrl(const std::string& mirror_url, const std::vector<std::string>& path);

struct MirrorRequest {
    std::string dir;
    std::string mirror_url;
    std::vector<std::string> models;  // none: every Boot Camp product
    std::optional<std::string> catalog_url;
    std::optional<std::string> cache_dir;  // --download-cache, which then feeds the packages
    bool prune = false;
    NetworkPolicy network;
};

// Reads the catalog and makes or refreshes the mirror in `request.dir`: the
// small files fetched anew (rewritten only when they changed), a package kept
// when it matches the catalog's size and digest and otherwise downloaded
// (resumed and tried again as every download is, and by the next run when
// cut: through `cache_dir`, else MIRROR_CACHE) and checked before it is put
// in place, free space checked for what is missing before the first one,
// then the catalog; with `prune`, products the catalog no longer lists
// removed. Ends with the summary and the --catalog-url to give the machines.
void makeMirror(HttpClient& http, const MirrorRequest& request, const HostSystem& sys);

}  // namespace dromlin
