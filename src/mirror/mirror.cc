#include "mirror/mirror.h"

#include <algorithm>
#include <set>

#include "catalog/catalog.h"
#include "console/console.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "retrieval/errors.h"
#include "retrieval/transfer.h"

namespace dromlin {

namespace {

// A file being written beside its place, `name` in `dir`, removed on every
// way out unless it was put there.
struct PendingFile {
    PendingFile(const std::string& dir, const std::string& name)
        : place(joinPath(dir, name)), path(joinPath(dir, "." + name + ".partial")) {}
    ~PendingFile() {
        if (!done) {
            try {
                removeTree(path);
            } catch (const FsError&) {
                // Unwinding already: the earlier failure is the one to report.
            }
        }
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Replaces whatever is at `place` in one step.
    void putInPlace() {
        if (!renameWithin(path, place)) throw FsError{"Could not move " + path + " to " + place + "."};
        done = true;
    }

    std::string place, path;
    bool done = false;
};

void writeInPlace(const std::string& dir, const std::string& name, const std::string& bytes) {
    PendingFile pending(dir, name);
    OutputFile out(pending.path);
    out.write(bytes.data(), bytes.size());
    out.close();
    pending.putInPlace();
}

std::string count(size_t n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Whether the file at `path` is the package the catalog describes. Without a
// digest the size alone decides, and without either nothing does.
bool matchesCatalog(const std::string& path, const CatalogPackage& facts) {
    if (!isRegularFile(path) || (!facts.size && !facts.digest)) return false;
    if (facts.size && fileSize(path) != static_cast<uint64_t>(*facts.size)) return false;
    return !facts.digest || fileSha1(path) == *facts.digest;
}

// A product to mirror with its English distribution file, which the scan has fetched.
struct Mirrored {
    MirrorProduct product;
    std::string dist_url;
    const DistributionFile* dist;
};

// The products the mirror holds, in catalog order: those of `models`, or every one.
std::vector<Mirrored> productsToMirror(HttpClient& http, CatalogRun& run, const MirrorRequest& request,
                                       const HostSystem& sys) {
    std::set<std::string> wanted;
    if (request.models.empty()) readCatalog(http, run, request.catalog_url, request.cache_dir);
    for (const std::string& model : request.models)
        for (const CandidateProduct& c : scanCatalog(http, run, model, request.catalog_url, request.cache_dir))
            wanted.insert(c.prod_id);
    std::vector<Mirrored> products;
    for (size_t i = 0; i < run.products.size(); ++i) {
        const CandidateProduct& c = run.products[i].candidate;
        if (!run.distributions[i].read || (!request.models.empty() && !wanted.count(c.prod_id))) continue;
        products.push_back(Mirrored{mirrorProduct(c.prod_id, c.product, request.mirror_url, sys),
                                    run.products[i].dist_url, &run.distributions[i]});
    }
    if (products.empty()) throw MirrorError{"The catalog holds no Boot Camp product to mirror."};
    return products;
}

struct Tally {
    size_t fetched = 0, kept = 0;
    uint64_t fetched_bytes = 0, kept_bytes = 0, total_bytes = 0;
};

void fetchPackage(HttpClient& http, const MirrorRequest& request, const std::string& prod_id, const MirrorFile& file,
                  const std::string& dir) {
    PendingFile pending(dir, file.name);
    // Through a cache, so that a download cut or interrupted goes on in the next run: the user's,
    // which keeps its copy, or the mirror's own, whose finished package moves into place.
    std::string cache_dir = request.cache_dir.value_or(joinPath(request.dir, MIRROR_CACHE));
    if (!request.cache_dir) createDirectory(cache_dir);
    CachedPackage cached = cachedDownload(http, cache_dir, prod_id, file.name, file.facts, request.network);
    if (request.cache_dir) copyFile(cached.path, pending.path);
    else movePath(cached.path, pending.path);
    uint64_t size = fileSize(pending.path);
    if (file.facts.size && size != static_cast<uint64_t>(*file.facts.size))
        throw DownloadError{"Package " + redactCredentials(file.origin) + " is " + std::to_string(size) +
                            " bytes long, not the " + std::to_string(*file.facts.size) +
                            " bytes the catalog gives; it is not kept."};
    pending.putInPlace();
}

// The product directories under `products_dir` that `listed` does not name,
// and the files of listed ones that their record no longer names.
std::vector<std::string> unlisted(const std::string& products_dir, const std::vector<MirrorProduct>& listed) {
    std::vector<std::string> found;
    if (!isDirectory(products_dir)) return found;
    for (const TreeEntry& e : listTree(products_dir)) {
        auto product = std::find_if(listed.begin(), listed.end(),
                                    [&](const MirrorProduct& p) { return p.prod_id == e.path[0]; });
        if (e.path.size() == 1 && product == listed.end()) found.push_back(e.path[0]);
        if (e.path.size() != 2 || product == listed.end()) continue;
        bool named = std::any_of(product->files.begin(), product->files.end(),
                                 [&](const MirrorFile& f) { return f.name == e.path[1]; });
        if (!named) found.push_back(joinPath(e.path[0], e.path[1]));
    }
    return found;
}

}  // namespace

void makeMirror(HttpClient& http, const MirrorRequest& request, const HostSystem& sys) {
    // One refresh at a time: two would replace each other's files under way.
    FileLock lock(joinPath(request.dir, MIRROR_LOCK));
    if (!lock.tryLock())
        throw MirrorError{"Another dromlin process is making the mirror in " + request.dir + "; try again once it is done."};
    CatalogRun run;
    run.network = request.network;
    run.served.emplace();
    std::vector<Mirrored> mirrored = productsToMirror(http, run, request, sys);
    const std::string products_dir = joinPath(request.dir, MIRROR_PRODUCTS);
    auto dirOf = [&](const MirrorProduct& p) { return joinPath(products_dir, p.prod_id); };
    auto announceRetry = [](const std::string& url, const std::string& reason, int pause) {
        status(retryMessage(url, reason, pause));
    };

    // The small files: fetched anew each time, which is how a change shows, and rewritten when one did.
    Tally tally;
    for (const Mirrored& m : mirrored) {
        createDirectories(dirOf(m.product));
        for (const MirrorFile& f : m.product.files) {
            if (f.package) continue;
            throwIfInterrupted();
            std::string body;
            if (f.origin == m.dist_url) {
                body = m.dist->body;
            } else {
                FetchResult fetched = fetchBodyRetrying(http, f.origin, request.network, announceRetry);
                if (!fetched.ok)
                    throw MirrorError{"Could not fetch " + redactCredentials(f.origin) + " of product " +
                                      m.product.prod_id + ": " + fetched.error};
                body = std::move(fetched.body);
            }
            std::string place = joinPath(dirOf(m.product), f.name);
            if (!isRegularFile(place) || readFile(place) != body) writeInPlace(dirOf(m.product), f.name, body);
            tally.total_bytes += body.size();
        }
    }

    // The packages already there and right are kept; room is checked for the rest before the first is fetched.
    std::vector<std::pair<const MirrorProduct*, const MirrorFile*>> missing;
    uint64_t needed = 0;
    for (const Mirrored& m : mirrored) {
        for (const MirrorFile& f : m.product.files) {
            if (!f.package) continue;
            throwIfInterrupted();
            std::string place = joinPath(dirOf(m.product), f.name);
            if (matchesCatalog(place, f.facts)) {
                ++tally.kept;
                tally.kept_bytes += fileSize(place);
                continue;
            }
            missing.emplace_back(&m.product, &f);
            if (f.facts.size) needed += static_cast<uint64_t>(*f.facts.size);
        }
    }
    if (needed > 0) checkFreeSpace(request.dir, count(missing.size(), "package", "packages") + " to fetch", needed);
    for (auto [product, file] : missing) {
        throwIfInterrupted();
        fetchPackage(http, request, product->prod_id, *file, dirOf(*product));
        ++tally.fetched;
        tally.fetched_bytes += fileSize(joinPath(dirOf(*product), file->name));
    }
    tally.total_bytes += tally.kept_bytes + tally.fetched_bytes;

    throwIfInterrupted();
    std::vector<MirrorProduct> products;
    for (const Mirrored& m : mirrored) products.push_back(m.product);
    writeInPlace(request.dir, MIRROR_CATALOG, mirrorCatalog(std::move(*run.served), products));

    std::vector<std::string> stale = unlisted(products_dir, products);
    if (request.prune) {
        for (const std::string& name : stale) removeTree(joinPath(products_dir, name));
        if (!stale.empty()) status("Removed what the catalog no longer lists: " + joinWords(stale, ", ") + ".");
    } else if (!stale.empty()) {
        status("Left in place what the catalog no longer lists (--prune removes it): " + joinWords(stale, ", ") + ".");
    }
    status("Mirror of " + count(products.size(), "product", "products") + " in " + request.dir + ": fetched " +
           count(tally.fetched, "package", "packages") + " (" + megabytes(tally.fetched_bytes) + "), kept " +
           std::to_string(tally.kept) + " (" + megabytes(tally.kept_bytes) + "); " + megabytes(tally.total_bytes) +
           " in all.");
    status("Give the machines --catalog-url " + redactCredentials(mirrorUrl(request.mirror_url, {MIRROR_CATALOG})));
}

}  // namespace dromlin
