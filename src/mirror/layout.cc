/*
 * Rewrites catalog data for a mirror. mirrorProduct checks a product's ID, then a Rewriter walks a
 * copy of its record, swapping each http URL for the mirror's URL and gathering it as one of the
 * product's files, with package facts for the URL key of each dict in the Packages array.
 * mirrorCatalog rereads the served catalog, drops its top-level URL strings and puts the rewritten
 * records under Products, keeping the catalog's form and compression.
 */
#include "mirror/mirror.h"

#include <algorithm>
#include <cctype>

#include "catalog/catalog.h"
#include "platform/filenames.h"

// What the mirror holds and what its catalog says: no disk, no network.
namespace dromlin {

namespace {

// Keeps letters, digits and -._~ and writes every other byte as % and two uppercase hex digits,
// e.g. a space becomes %20.
std::string percentEncoded(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 15]);
        }
    }
    return out;
}

// A name the mirror can give one entry of a directory, wherever the tree goes.
bool isMirrorName(const std::string& name, const HostSystem& sys) {
    return isEntryName(name, sys) && isPlainWindowsName(name);
}

struct Rewriter {
    MirrorProduct& product;
    const std::string& mirror_url;
    const HostSystem& sys;

    // The mirror's URL for `origin`, which becomes one of the product's files.
    std::string place(const std::string& origin, const CatalogPackage* facts) {
        // The file name is the text after the last '/', e.g. …/a/b.pkg gives b.pkg.
        std::string name = origin.substr(origin.rfind('/') + 1);
        if (!isMirrorName(name, sys))
            throw MirrorError{"Catalog product " + product.prod_id + " names " + redactCredentials(origin) +
                              ", which does not end in a file name that can be saved safely."};
        // A name already taken in this product: the same origin reuses its entry and URL, so
        // repeated references give one file, while another origin would land on the same path and
        // is refused. Facts turn an entry first met as a plain string into a package.
        for (MirrorFile& f : product.files) {
            if (f.name != name) continue;
            if (f.origin != origin)
                throw MirrorError{"Catalog product " + product.prod_id + " names two files called " + name + ": " +
                                  redactCredentials(f.origin) + " and " + redactCredentials(origin) + "."};
            if (facts) {
                f.package = true;
                f.facts = *facts;
            }
            return f.url;
        }
        MirrorFile& f = product.files.emplace_back();
        f.origin = origin;
        f.name = name;
        // The product's files sit under the products directory, in a directory named by the
        // product ID.
        f.url = mirrorUrl(mirror_url, {MIRROR_PRODUCTS, product.prod_id, name});
        if (facts) {
            f.package = true;
            f.facts = *facts;
        }
        return f.url;
    }

    // in_packages is true only for the record's top-level Packages value: each dict directly in
    // that array is a package whose URL key is placed with its facts, while everything else,
    // nested arrays included, is walked as plain data where any http URL string is still
    // rewritten.
    void walk(PlistValue& value, bool in_packages) {
        if (std::string* s = std::get_if<std::string>(&value.v)) {
            if (isHttpUrl(*s)) *s = place(*s, nullptr);
        } else if (PlistArray* array = std::get_if<PlistArray>(&value.v)) {
            for (PlistValue& v : *array) {
                PlistDict* package = in_packages ? std::get_if<PlistDict>(&v.v) : nullptr;
                if (!package) {
                    walk(v, false);
                    continue;
                }
                // The facts are read before the loop rewrites URL, so they come from the catalog's
                // own entry.
                CatalogPackage facts = catalogPackage(*package);
                for (PlistEntry& e : *package) {
                    const std::string* url = asString(e.second);
                    if (e.first == "URL" && url && isHttpUrl(*url)) e.second.v = place(*url, &facts);
                    else walk(e.second, false);
                }
            }
        } else if (PlistDict* dict = std::get_if<PlistDict>(&value.v)) {
            for (PlistEntry& e : *dict) walk(e.second, false);
        }
    }
};

}  // namespace

std::string mirrorUrl(const std::string& mirror_url, const std::vector<std::string>& path) {
    std::string url = mirror_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    for (const std::string& name : path) {
        url += '/';
        url += percentEncoded(name);
    }
    return url;
}

MirrorProduct mirrorProduct(const std::string& prod_id, const PlistDict& record, const std::string& mirror_url,
                            const HostSystem& sys) {
    // The ID names a directory of the mirror, so it meets the same name check as the files.
    if (!isMirrorName(prod_id, sys))
        throw MirrorError{"Catalog product " + prod_id + " has an ID that cannot name a directory of the mirror."};
    MirrorProduct product{prod_id, record, {}};
    Rewriter rewriter{product, mirror_url, sys};
    for (PlistEntry& e : product.record) rewriter.walk(e.second, e.first == "Packages");
    return product;
}

std::string mirrorCatalog(std::string served, const std::vector<MirrorProduct>& products) {
    // Compression and plist form are noted first so that the rewritten catalog is written back the
    // way it was served.
    bool gzipped = isGzip(served);
    std::string error;
    if (!gunzipIfCompressed(served, error)) throw MirrorError{"Could not read software update catalog: " + error};
    PlistForm form = plistForm(served);
    PlistDict root;
    try {
        streamPropertyList(std::move(served), [&](PlistStream& s) {
            root.clear();
            if (plistNextKind(s) != PlistKind::Dict) return;
            plistEnterDict(s);
            std::string_view key;
            while (plistNextKey(s, key)) {
                std::string name(key);
                if (name == "Products") {
                    // Products is skipped unread; an empty placeholder holds its place in the key
                    // order until the rewritten records fill it.
                    root.push_back({name, PlistValue{PlistDict{}}});
                    continue;  // passed unread
                }
                PlistValue value = plistRead(s);
                const std::string* text = asString(value);
                // Top-level http URL strings are dropped, so the mirror's catalog keeps none of
                // those links.
                if (!text || !isHttpUrl(*text)) root.push_back({name, std::move(value)});
            }
        });
    } catch (const PlistError& e) {
        throw MirrorError{"Could not read software update catalog: " + e.message};
    }
    PlistDict listed;
    for (const MirrorProduct& p : products) listed.push_back({p.prod_id, PlistValue{p.record}});
    auto at = std::find_if(root.begin(), root.end(), [](const PlistEntry& e) { return e.first == "Products"; });
    // A catalog with no Products key gets one appended at the end.
    if (at == root.end()) at = root.insert(root.end(), PlistEntry{"Products", PlistValue{}});
    at->second.v = std::move(listed);
    std::string written = writePropertyList(PlistValue{std::move(root)}, form);
    return gzipped ? gzipBytes(written) : written;
}

}  // namespace dromlin
