#pragma once

#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "platform/http.h"
#include "platform/system.h"

namespace dromlin {

// The landing directory's name under the output directory: "BootCamp-{id}".
std::string landingName(const std::string& prod_id);

// Prepares the landing directory, downloads the product's package into a
// scratch directory (or finds it in `cache_dir`, or downloads it there) and
// unpacks it, with `extract_drivers` down to the Windows support files.
// Returns the landing directory. Throws DownloadError, UnpackError, FsError.
std::string downloadProduct(HttpClient& http, const CandidateProduct& product, const std::string& output_dir,
                            const HostSystem& sys, bool extract_drivers = false,
                            const std::optional<std::string>& cache_dir = std::nullopt,
                            const NetworkPolicy& network = {});

// The last segment of a package URL when it names an entry directly inside a
// directory; nothing otherwise.
std::optional<std::string> packageFileName(const std::string& pkg_url, const HostSystem& sys);

}  // namespace dromlin
