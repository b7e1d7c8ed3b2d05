#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cache/packages.h"
#include "platform/http.h"

namespace dromlin {

// The transfer: a download with resumption, its SHA-1 hashed as the bytes are
// written, and its progress line. Failures are DownloadErrors.

constexpr int64_t DOWNLOAD_BLOCK_SIZE = 8192;

// Called with the whole file's length once a response announces it, before its body.
using LengthCheck = std::function<void(int64_t)>;

// Streams the package's URL into `filename` with progress reports on the
// error stream, resuming a transfer that fails for a passing reason as the
// policy allows, then checks the bytes against the catalog's size and digest
// (a lower-case SHA-1) where it gives them: a body of another size, or a
// mismatch, is a DownloadError.
void downloadPackage(HttpClient& http, const CatalogPackage& facts, const std::string& filename,
                     const NetworkPolicy& network = {}, const LengthCheck& on_length = {});

// The download the package cache asks for, from where it says.
FetchedPackage downloadForCache(HttpClient& http, const PackageFetch& fetch, const NetworkPolicy& network = {},
                                const LengthCheck& on_length = {});

// The package through the cache (packageThroughCache) with this transfer; a
// package that does not match its digest is a DownloadError.
CachedPackage cachedDownload(HttpClient& http, const std::string& cache_dir, const std::string& prod_id,
                             const std::string& file_name, const CatalogPackage& facts,
                             const NetworkPolicy& network = {}, const LengthCheck& on_length = {});

// A DownloadError unless `dir` has `needed` bytes free for `what` ("https://.../x.pkg").
// An `earlier` folder on that file system, which the new one replaces once
// whole, is named in the message where the room it holds until then decides it.
void checkFreeSpace(const std::string& dir, const std::string& what, uint64_t needed,
                    const std::string& earlier = "");

}  // namespace dromlin
