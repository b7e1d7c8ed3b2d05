/*
 * Gets one package through the download cache while holding its product's lock. A cached package
 * is used when it matches the catalog; when there is no digest to check, the server is asked with
 * a conditional request. Otherwise the package is downloaded into the partial file, going on from
 * where an earlier run stopped when planResume allows it. The meta file is written as soon as a
 * response arrives and again just before the partial file is moved into place.
 */
#include "cache/packages.h"

#include "console/console.h"

namespace dromlin {

namespace {

// The catalog's Size and Digest as they are now (-1 and "" when absent), paired with the server's
// total and validators.
PackageMeta metaOf(const CatalogPackage& facts, int64_t total, const std::string& etag,
                   const std::string& last_modified) {
    return PackageMeta{facts.url, facts.size.value_or(-1), facts.digest.value_or(""), total, etag, last_modified};
}

void fillCache(CachedPackage& out, const PackagePaths& paths, const CatalogPackage& facts,
               const PackageDownloader& download) {
    std::optional<PackageMeta> meta = readPackageMeta(paths.meta);
    bool ask_server = false;
    if (isRegularFile(paths.package)) {
        CachedVerdict verdict = judgeCachedPackage(facts, fileSize(paths.package), meta,
                                                   [&] { return fileSha1(paths.package); });
        if (verdict == CachedVerdict::Use) {
            status("Using the cached package " + paths.package + ".");
            out.path = paths.package;
            return;
        }
        if (verdict == CachedVerdict::Replace) {
            status("The cached package " + paths.package + " does not match the catalog; downloading it again.");
            removeTree(paths.package);
            removeTree(paths.meta);
            meta.reset();
        }
        // AskServer comes back only when meta is present, so the meta dereferences below are
        // reached only with a record.
        ask_server = verdict == CachedVerdict::AskServer;
    }
    PackageFetch fetch;
    fetch.url = facts.url;
    fetch.file = paths.partial;
    fetch.sha1 = facts.digest.has_value();
    fetch.expected_total = facts.size.value_or(-1);
    createDirectories(parentPath(paths.partial));
    // The conditional request sends no range: a 304 keeps the cached file, and anything else
    // replaces it whole.
    if (ask_server) {
        fetch.first.if_none_match = meta->etag;
        fetch.first.if_modified_since = meta->last_modified;
    } else if (isRegularFile(paths.partial)) {
        if (std::optional<ResumePoint> at = planResume(facts, fileSize(paths.partial), meta)) {
            fetch.on_disk = at->from;
            fetch.etag = meta->etag;
            fetch.last_modified = meta->last_modified;
            fetch.first.range_from = at->from;
            fetch.first.if_range = at->if_range;
        }
    }
    std::string announce = "Downloading " + facts.url + " to " + paths.package + "...";
    // When asking the server, the download is announced only once a full response arrives, since a
    // 304 downloads nothing.
    if (!ask_server) status(announce);
    // What the bytes are is on disk before the bytes themselves, so a later run can resume them.
    fetch.on_response = [&](int64_t total, const std::string& etag, const std::string& last_modified) {
        if (ask_server) {
            // Not a 304: the file changed, and this is the new one.
            ask_server = false;
            removeTree(paths.package);
            status(announce);
        }
        writePackageMeta(paths.meta, metaOf(facts, total, etag, last_modified));
    };
    FetchedPackage fetched = download(fetch);
    if (fetched.unchanged) {
        status("Using the cached package " + paths.package + ".");
        out.path = paths.package;
        return;
    }
    // A refusal or a SHA-1 other than the catalog's Digest drops the partial file and its meta, so
    // the next run starts from nothing.
    if (fetched.refusal || (facts.digest && *fetched.sha1 != *facts.digest)) {
        if (pathExists(paths.partial)) removeTree(paths.partial);
        removeTree(paths.meta);
        if (fetched.refusal) out.refusal = fetched.refusal;
        else out.mismatch = fetched.sha1;
        return;
    }
    createDirectories(parentPath(paths.package));
    if (pathExists(paths.package)) removeTree(paths.package);  // whatever stood in its place
    writePackageMeta(paths.meta, metaOf(facts, fetched.total, fetched.etag, fetched.last_modified));
    movePath(paths.partial, paths.package);
    out.path = paths.package;
}

}  // namespace

CachedPackage packageThroughCache(const std::string& cache_dir, const std::string& prod_id,
                                  const std::string& file_name, const CatalogPackage& facts,
                                  const PackageDownloader& download) {
    PackagePaths paths = packagePaths(cache_dir, prod_id, file_name);
    CachedPackage cached;
    // The lock goes into the result, so it is held for as long as the caller keeps the
    // CachedPackage.
    cached.lock = lockCachedProduct(paths, prod_id, cache_dir);
    fillCache(cached, paths, facts, download);
    return cached;
}

}  // namespace dromlin
