#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cache/cache.h"
#include "platform/fs.h"
#include "platform/http.h"

namespace dromlin {

// The package cache's mechanism, by the rules of cache.h: a kept package used,
// replaced or resumed, its meta file written before its bytes, the finished
// download moved into place. The transfer itself is the caller's.

// A download into the cache, as the cache starts it.
struct PackageFetch {
    std::string url;
    std::string file;  // the partial download
    bool sha1 = false;
    int64_t expected_total = -1;      // the catalog's size, -1 without one
    int64_t on_disk = 0;              // bytes an earlier run left in `file`, to resume from
    std::string etag, last_modified;  // the validators of those bytes
    RequestOptions first;             // the first request's range or conditions
    // Called with each response that brings a body, once its file is open:
    // the whole file's length (-1 when not known) and the bytes' validators.
    std::function<void(int64_t total, const std::string& etag, const std::string& last_modified)> on_response;
};

// How that download ended.
struct FetchedPackage {
    bool unchanged = false;           // the server answered the conditional request with 304
    std::optional<std::string> refusal;  // why the downloader refused the bytes, which it has removed
    std::optional<std::string> sha1;  // with `sha1`, of the whole file
    int64_t total = -1;
    std::string etag, last_modified;
};
using PackageDownloader = std::function<FetchedPackage(const PackageFetch&)>;

// The package from `cache_dir` when a valid copy is there; otherwise
// downloaded into it with `download`. The product's lock is held (waited for,
// if need be) for as long as `lock` lives, so no other process replaces the
// package while it is read.
struct CachedPackage {
    std::unique_ptr<FileLock> lock;
    std::string path;
    // The SHA-1 of downloaded bytes that do not match the catalog's digest;
    // they are gone again, and `path` is "".
    std::optional<std::string> mismatch;
    std::optional<std::string> refusal;  // the downloader's, which leaves nothing of them either
};
CachedPackage packageThroughCache(const std::string& cache_dir, const std::string& prod_id,
                                  const std::string& file_name, const CatalogPackage& facts,
                                  const PackageDownloader& download);  // throws FsError

}  // namespace dromlin
