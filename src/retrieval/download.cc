/*
 * Turns a catalog product into an unpacked landing directory, in a fixed order. checkedPackageFile
 * refuses unsafe names before anything is written; for plain unpacking the tools are checked
 * before the download. The landing and scratch directories are made next, then fetchPackage
 * downloads the package or takes it from the cache, holding the cache's lock in PackageInHand.
 * Then either -x reads the layers itself, handing over to the system's tools for a layer it cannot
 * decode, or unpackPackage runs. replacementComplete is reached only when the unpacking returned
 * without throwing.
 */
#include "retrieval/download.h"

#include "cache/packages.h"
#include "console/console.h"
#include "platform/filenames.h"
#include "platform/fs.h"
#include "retrieval/drivers.h"
#include "retrieval/errors.h"
#include "retrieval/fallback.h"
#include "retrieval/landing.h"
#include "retrieval/transfer.h"
#include "retrieval/unpack.h"

namespace dromlin {

std::optional<std::string> packageFileName(const std::string& pkg_url, const HostSystem& sys) {
    std::string segment = pkg_url.substr(pkg_url.rfind('/') + 1);
    if (!isEntryName(segment, sys)) return std::nullopt;
    if (sys.os == "Windows" && !isPlainWindowsName(segment)) return std::nullopt;
    return segment;
}

std::string landingName(const std::string& prod_id) { return "BootCamp-" + prod_id; }

bool extractSupportFolder(const HostSystem& sys, const std::string& pkg_url, const std::string& pkg_dl_path,
                          const std::string& arc_workdir, const SupportTarget& target,
                          const std::string& tools_landing) {
    // Returns false when dromlin's own reading wrote the folder, leaving the announcement to the
    // caller; true when the tools wrote and announced it.
    DriversOutcome outcome = extractDriversInto(sys, pkg_url, pkg_dl_path, arc_workdir, target);
    if (!outcome.needs_tool_for) return false;
    std::string holds =
        "The package " + pkg_url + " holds " + *outcome.needs_tool_for + ", which dromlin cannot read itself; ";
    std::optional<std::string> tool = fallbackTool(sys);
    // Without a usable tool the run ends with what to install instead.
    if (!tool) throw UnpackError{holds + whatToInstall(sys) + "."};
    status(holds + "unpacking it with " + *tool + " instead.");
    extractWithTools(sys, pkg_url, pkg_dl_path, arc_workdir, tools_landing);
    return true;
}

std::string checkedPackageFile(const CandidateProduct& product, const HostSystem& sys, bool cached) {
    const std::string& pkg_id = product.prod_id;
    // The ID ends up in the landing directory's name, so a separator there could point outside the
    // output directory.
    if (hasPathSeparator(pkg_id, sys))
        throw DownloadError{"Product ID " + pkg_id + " contains a directory separator; refusing to use it in a path."};
    const PackageEntry& package = product.package;
    if (!package.refusal.empty()) throw DownloadError{package.refusal};
    const std::string& pkg_url = package.download.url;
    std::optional<std::string> file_name = packageFileName(pkg_url, sys);
    if (!file_name)
        throw DownloadError{"Package URL " + pkg_url + " does not end in a file name that can be saved safely."};
    // In the cache the product ID names a directory of its own.
    if (cached && !packageFileName(pkg_id, sys))
        throw DownloadError{"Product ID " + pkg_id + " cannot name a directory in the download cache."};
    return *file_name;
}

PackageInHand fetchPackage(HttpClient& http, const CandidateProduct& product, const std::string& file_name,
                           const std::string& arc_workdir, const std::optional<std::string>& files_dir,
                           const std::optional<std::string>& cache_dir, const NetworkPolicy& network,
                           const std::string& earlier) {
    const CatalogPackage& download = product.package.download;
    // Room for the files before the package is fetched: from the catalog's
    // size, or else from the length its server announces.
    LengthCheck room_for_files;
    // The lambda captures by reference and is only used during this call, while everything it
    // refers to is alive.
    if (files_dir) room_for_files = [&](int64_t needed) {
        checkRoomForFiles(*files_dir, download.url, static_cast<uint64_t>(needed), earlier);
    };
    // A known size is checked once, before any byte arrives; on_length then stays empty. Without
    // one, the check waits for the server's announced length. Without files_dir, both stay empty
    // and nothing is checked.
    if (room_for_files && download.size) room_for_files(*download.size);
    LengthCheck on_length = download.size ? LengthCheck{} : room_for_files;
    PackageInHand package;
    if (cache_dir) {
        package.cached = cachedDownload(http, *cache_dir, product.prod_id, file_name, download, network, on_length);
        package.path = package.cached.path;
    } else {
        // The catalog came over verified TLS; its digest vouches for a package fetched over plain HTTP.
        package.path = joinPath(arc_workdir, file_name);
        // Written into the scratch directory, which goes with it.
        downloadPackage(http, download, package.path, network, on_length);
    }
    return package;
}

std::string downloadProduct(HttpClient& http, const CandidateProduct& product, const std::string& output_dir,
                            const HostSystem& sys, bool extract_drivers, const std::optional<std::string>& cache_dir,
                            const NetworkPolicy& network) {
    std::string file_name = checkedPackageFile(product, sys, cache_dir.has_value());
    // A missing tool ends the run before the download, not after it.
    if (!extract_drivers) checkUnpackingTools(sys);
    LandingFolder landing(output_dir, landingName(product.prod_id));
    ScratchDirectory arc_workdir("bootcamp-unpack_");
    // Holds the product's lock until the unpacking has read the package.
    PackageInHand package = fetchPackage(http, product, file_name, arc_workdir.path,
                                         extract_drivers ? std::optional<std::string>(output_dir) : std::nullopt,
                                         cache_dir, network, landing.path);
    const std::string& pkg_url = product.package.download.url;
    // -x reads the layers itself; the tools of the plain unpacking are not run.
    if (extract_drivers) {
        // Files go under landing.written, while messages and the return value use landing.path.
        std::string support_dir = joinPath(landing.written, WINDOWS_SUPPORT_DIR);
        if (!extractSupportFolder(sys, pkg_url, package.path, arc_workdir.path,
                                  {support_dir, joinPath(landing.path, WINDOWS_SUPPORT_DIR), {}}, landing.written))
            announceSupportFolder(support_dir);
    } else {
        unpackPackage(sys, package.path, arc_workdir.path, landing.written);
    }
    // Skipped by any exception above.
    landing.replacementComplete();
    return landing.path;
}

}  // namespace dromlin
