#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "platform/http.h"

namespace dromlin {

// The download cache (--download-cache DIR):
//   DIR/catalogs/<SHA-1 of the catalog URL>   the catalog as last fetched, with its validators
//   DIR/packages/<product ID>/<file name>     packages downloaded whole and checked
//   DIR/partial/<product ID>/<file name>      a download under way, or cut
//   DIR/meta/<product ID>/<file name>         what that package or partial download was fetched as
//   DIR/locks/<product ID>                    held by the process working on the product
// Trees by role, so that no product ID or file name can make two of them meet.
// Everything read back is checked as if it came from the network.

// What the catalog says of a package now.
struct CatalogPackage {
    std::string url;
    std::optional<int64_t> size;       // "Size"
    std::optional<std::string> digest;  // "Digest", lower-case hex
};

// What a package (or partial download) in the cache was fetched as.
struct PackageMeta {
    std::string url;
    int64_t size = -1;       // the catalog's Size then, -1 without one
    std::string digest;      // the catalog's Digest then, "" without one
    int64_t length = -1;     // the whole file's length as the server gave it, -1 when it did not
    std::string etag;        // the server's validators of those bytes, "" when absent
    std::string last_modified;
};

std::string formatPackageMeta(const PackageMeta& meta);
// Nothing unless the text is exactly what formatPackageMeta writes for some record.
std::optional<PackageMeta> parsePackageMeta(const std::string& text);

struct PackagePaths {
    std::string package, partial, meta, lock;
};
PackagePaths packagePaths(const std::string& cache_dir, const std::string& prod_id, const std::string& file_name);

// The meta file at `path` when there is one that reads; nothing otherwise.
std::optional<PackageMeta> readPackageMeta(const std::string& path);
void writePackageMeta(const std::string& path, const PackageMeta& meta);  // throws FsError

enum class CachedVerdict {
    Use,        // matches the catalog's size and digest
    AskServer,  // no digest to check: use it if the server answers a conditional request with 304
    Replace,    // does not match: remove it and download again
};
// `file_sha1` is asked for only when there is a digest to compare with.
CachedVerdict judgeCachedPackage(const CatalogPackage& now, uint64_t file_size, const std::optional<PackageMeta>& meta,
                                 const std::function<std::string()>& file_sha1);

// The validator that asks for the rest of the same file: a strong ETag, else
// Last-Modified; "" when there is neither (a weak ETag cannot be used).
std::string rangeValidator(const std::string& etag, const std::string& last_modified);

// Where a partial download of `partial_size` bytes can go on from, with the
// validator to send; nothing when it must start again (another file, a
// changed catalog entry, no validator).
struct ResumePoint {
    int64_t from;
    std::string if_range;
};
std::optional<ResumePoint> planResume(const CatalogPackage& now, uint64_t partial_size,
                                      const std::optional<PackageMeta>& meta);

// Holds the product's lock for as long as it lives. When another process
// holds it, says so once and waits; an interrupt ends the wait.
std::unique_ptr<FileLock> lockCachedProduct(const PackagePaths& paths, const std::string& prod_id,
                                            const std::string& cache_dir);  // throws FsError

// The SHA-1 of a whole file, in lower-case hex.
std::string fileSha1(const std::string& path);  // throws FsError

// The catalog as kept in the cache.
struct KeptCatalog {
    std::string url;  // credentials removed
    std::string etag, last_modified;
    int64_t kept = 0;  // when it was fetched, seconds since 1970 UTC
    std::string body;
};
// What precedes the body in the file (`catalog.body` is not looked at).
std::string keptCatalogHeader(const KeptCatalog& catalog, uint64_t body_length);
std::optional<KeptCatalog> parseKeptCatalog(std::string bytes);
// "YYYY-MM-DD HH:MM:SS UTC"
std::string keptDate(int64_t seconds);

// The catalog at `url`, through the cache: fetched (and tried again) with the kept copy's
// validators, the kept copy used on a 304, and when the fetch fails (with the
// failure left in `result.error` and the copy's date in `used_kept_copy_of`).
// A fetched body is written beside the kept copy and takes its place only
// once `commit` is called, so a catalog that does not read is never kept.
// Keeping it is for later runs only: a copy that cannot be written or put in
// place is left out, and the run goes on.
struct CatalogFetch {
    CatalogFetch() = default;
    ~CatalogFetch();
    CatalogFetch(const CatalogFetch&) = delete;
    CatalogFetch& operator=(const CatalogFetch&) = delete;
    void commit();

    FetchResult result;
    std::optional<std::string> used_kept_copy_of;  // keptDate of the copy that stands in for a failed fetch
    std::string pending;  // the new copy, "" for none
    std::string kept_path;
};
void fetchCatalogThroughCache(HttpClient& http, const std::string& url, const std::string& cache_dir,
                              const NetworkPolicy& network, const RetryNotice& on_retry, CatalogFetch& out);

}  // namespace dromlin
