#pragma once

#include <optional>
#include <string>

#include "cache/packages.h"
#include "catalog/catalog.h"
#include "platform/http.h"
#include "platform/system.h"
#include "retrieval/drivers.h"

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

// The refusals before anything is written for a product: its ID and its
// package's URL as names of files (`cached`: of the cache's directory too).
// Returns the package's file name.
std::string checkedPackageFile(const CandidateProduct& product, const HostSystem& sys, bool cached);

// A package in hand; `cached` holds the cache's lock while it is read.
struct PackageInHand {
    CachedPackage cached;
    std::string path;
};
// The product's package, downloaded into `arc_workdir` or through `cache_dir`;
// with `files_dir`, where -x writes, room there for the files is checked
// first, from the catalog's size or else from the length the server announces
// (`earlier` as checkFreeSpace takes it).
PackageInHand fetchPackage(HttpClient& http, const CandidateProduct& product, const std::string& file_name,
                           const std::string& arc_workdir, const std::optional<std::string>& files_dir,
                           const std::optional<std::string>& cache_dir, const NetworkPolicy& network,
                           const std::string& earlier = "");

// -x whole: extractDriversInto, and for a layer it does not decode the
// system's tools, which write WINDOWS_SUPPORT_DIR under `tools_landing` and
// announce it. Returns whether the tools wrote the folder.
bool extractSupportFolder(const HostSystem& sys, const std::string& pkg_url, const std::string& pkg_dl_path,
                          const std::string& arc_workdir, const SupportTarget& target,
                          const std::string& tools_landing);

// The last segment of a package URL when it names an entry directly inside a
// directory; nothing otherwise.
std::optional<std::string> packageFileName(const std::string& pkg_url, const HostSystem& sys);

}  // namespace dromlin
