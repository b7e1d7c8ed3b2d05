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

// Streams `url` into `filename` with progress reports on the error stream,
// resuming a transfer that fails for a passing reason as the policy allows.
// With `sha1`, also hashes the bytes as they are written and returns their
// SHA-1 in lower-case hex.
std::optional<std::string> downloadFile(HttpClient& http, const std::string& url, const std::string& filename,
                                        bool sha1 = false, const NetworkPolicy& network = {},
                                        const LengthCheck& on_length = {});

// downloadFile, then the bytes checked against `digest` (a lower-case SHA-1)
// when there is one; a mismatch is a DownloadError.
void downloadPackage(HttpClient& http, const std::string& url, const std::string& filename,
                     const std::optional<std::string>& digest, const NetworkPolicy& network = {},
                     const LengthCheck& on_length = {});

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
