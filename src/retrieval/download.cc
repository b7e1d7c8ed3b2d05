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

namespace {

// -x: dromlin's own reading, and the system's tools for a layer it does not
// decode, where they are there.
void extractSupportFolder(const HostSystem& sys, const std::string& pkg_url, const std::string& pkg_dl_path,
                          const std::string& arc_workdir, const std::string& landing_dir) {
    DriversOutcome outcome = extractDrivers(sys, pkg_url, pkg_dl_path, arc_workdir, landing_dir);
    if (!outcome.needs_tool_for) return;
    std::string holds =
        "The package " + pkg_url + " holds " + *outcome.needs_tool_for + ", which dromlin cannot read itself; ";
    std::optional<std::string> tool = fallbackTool(sys);
    if (!tool) throw UnpackError{holds + whatToInstall(sys) + "."};
    status(holds + "unpacking it with " + *tool + " instead.");
    extractWithTools(sys, pkg_url, pkg_dl_path, arc_workdir, landing_dir);
}

}  // namespace

std::optional<std::string> packageFileName(const std::string& pkg_url, const HostSystem& sys) {
    std::string segment = pkg_url.substr(pkg_url.rfind('/') + 1);
    if (!isEntryName(segment, sys)) return std::nullopt;
    if (sys.os == "Windows" && !isPlainWindowsName(segment)) return std::nullopt;
    return segment;
}

std::string landingName(const std::string& prod_id) { return "BootCamp-" + prod_id; }

std::string downloadProduct(HttpClient& http, const CandidateProduct& product, const std::string& output_dir,
                            const HostSystem& sys, bool extract_drivers, const std::optional<std::string>& cache_dir,
                            const NetworkPolicy& network) {
    const std::string& pkg_id = product.prod_id;
    if (hasPathSeparator(pkg_id, sys))
        throw DownloadError{"Product ID " + pkg_id + " contains a directory separator; refusing to use it in a path."};
    const PackageEntry& package = product.package;
    if (!package.refusal.empty()) throw DownloadError{package.refusal};
    const std::string& pkg_url = package.download.url;
    std::optional<std::string> file_name = packageFileName(pkg_url, sys);
    if (!file_name)
        throw DownloadError{"Package URL " + pkg_url + " does not end in a file name that can be saved safely."};
    // In the cache the product ID names a directory of its own.
    if (cache_dir && !packageFileName(pkg_id, sys))
        throw DownloadError{"Product ID " + pkg_id + " cannot name a directory in the download cache."};
    LandingFolder landing(output_dir, landingName(pkg_id));
    ScratchDirectory arc_workdir("bootcamp-unpack_");
    // -x needs room for the files before the package is fetched: from the
    // catalog's size, or else from the length its server announces.
    const std::optional<int64_t>& size = package.download.size;
    LengthCheck room_for_files;
    if (extract_drivers) room_for_files = [&](int64_t needed) {
        checkRoomForFiles(output_dir, pkg_url, static_cast<uint64_t>(needed));
    };
    if (room_for_files && size) room_for_files(*size);
    LengthCheck on_length = size ? LengthCheck{} : room_for_files;
    // Holds the product's lock until the unpacking has read the package.
    CachedPackage cached;
    std::string pkg_dl_path;
    if (cache_dir) {
        cached = cachedDownload(http, *cache_dir, pkg_id, *file_name, package.download, network, on_length);
        pkg_dl_path = cached.path;
    } else {
        // The catalog came over verified TLS; its digest vouches for a package fetched over plain HTTP.
        pkg_dl_path = joinPath(arc_workdir.path, *file_name);
        downloadPackage(http, pkg_url, pkg_dl_path, package.download.digest, network, on_length);
    }
    // -x reads the layers itself; the tools of the plain unpacking are not run.
    if (extract_drivers) extractSupportFolder(sys, pkg_url, pkg_dl_path, arc_workdir.path, landing.path);
    else unpackPackage(sys, pkg_dl_path, arc_workdir.path, landing.path);
    landing.replacementComplete();
    return landing.path;
}

}  // namespace dromlin
