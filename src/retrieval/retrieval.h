#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "platform/http.h"
#include "platform/system.h"
#include "cache/cache.h"

namespace dromlin {

constexpr int64_t DOWNLOAD_BLOCK_SIZE = 8192;

// Why a stage could not finish, worded for the user: the landing directory,
// the download and its digest; the unpacking (-x included); the install.
struct DownloadError {
    std::string message;
};
struct UnpackError {
    std::string message;
};
struct InstallError {
    std::string message;
};

// The landing directory's name under the output directory: "BootCamp-{id}".
std::string landingName(const std::string& prod_id);

// Prepares the landing directory, downloads the product's package into a
// scratch directory (or finds it in `cache_dir`, or downloads it there) and
// unpacks it, with `extract_drivers` down to the Windows support files.
// Returns the landing directory.
std::string downloadProduct(HttpClient& http, const CandidateProduct& product, const std::string& output_dir,
                            const HostSystem& sys, bool extract_drivers = false,
                            const std::optional<std::string>& cache_dir = std::nullopt,
                            const NetworkPolicy& network = {});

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

// The package from `cache_dir` when a valid copy is there; otherwise downloaded
// into it, resuming what an earlier run left and what is cut in this one. The
// product's lock is held (waited for, if need be) for as long as `lock` lives,
// so no other process replaces the package while it is read.
struct CachedPackage {
    std::unique_ptr<FileLock> lock;
    std::string path;
};
CachedPackage packageThroughCache(HttpClient& http, const std::string& cache_dir, const std::string& prod_id,
                                  const std::string& file_name, const CatalogPackage& facts,
                                  const NetworkPolicy& network = {}, const LengthCheck& on_length = {});

// The text of one progress report, as written to the error stream.
std::vector<std::string> progressWrites(int64_t blocknum, int64_t blocksize, int64_t totalsize);
void reporthook(int64_t blocknum, int64_t blocksize, int64_t totalsize);

// A DownloadError unless `dir` has `needed` bytes free for `what` ("https://.../x.pkg").
void checkFreeSpace(const std::string& dir, const std::string& what, uint64_t needed);

// The last segment of a package URL when it names an entry directly inside a
// directory; nothing otherwise.
std::optional<std::string> packageFileName(const std::string& pkg_url, const HostSystem& sys);

// Unpacks the package into `landing_dir` with the tools of `sys`; a tool that
// fails, or a layer it does not leave, is an UnpackError unless `checked_later`.
void unpackPackage(const HostSystem& sys, const std::string& pkg_dl_path, const std::string& arc_workdir,
                   const std::string& landing_dir, bool checked_later = false);

// Where 7-Zip is on Windows, from "ProgramFiles".
std::string sevenzipBinary();
void sevenzipExtract(const std::string& arcfile, const std::string& command, const std::string& out_dir);
// The same run with the given 7-Zip, announced; a non-zero exit status is an UnpackError.
void sevenzipRun(const std::string& sevenzip_binary, const std::string& arcfile, const std::string& command,
                 const std::string& out_dir);

// Opens the archives nested under `roots` (in order, each top-down) with 7-Zip
// into `out_dir`, one at a time, until `wanted` finds what it looks for, and
// returns that; nothing when no archive is left to open.
std::optional<std::string> unpackNested(const std::string& sevenzip_binary, const std::vector<std::string>& roots,
                                        const std::string& out_dir,
                                        const std::function<std::optional<std::string>()>& wanted);

// How dromlin's own reading of -x ended: the folder written, or a well-formed
// layer that it does not decode, as UnsupportedLayer found it ("a pbzx payload
// (...)"), which only the system's tools can go on from.
struct DriversOutcome {
    std::optional<std::string> needs_tool_for;
};
// -x: reads the package, its payload, the disk image and its file system, and
// writes the image's files into WINDOWS_SUPPORT_DIR under `landing_dir`, which
// then holds nothing else; the disk image stays in `arc_workdir`. When it
// needs a tool, or fails, `landing_dir` and `arc_workdir` are left as they
// were. `pkg_url` names the package in messages; a damaged layer is an UnpackError.
DriversOutcome extractDrivers(const HostSystem& sys, const std::string& pkg_url, const std::string& pkg_dl_path,
                              const std::string& arc_workdir, const std::string& landing_dir);
// The system's tool that reads what dromlin does not, when it is there; and
// what the user is told to do when it is not.
std::optional<std::string> fallbackTool(const HostSystem& sys);
std::string whatToInstall(const HostSystem& sys);
// The same with the system's tools, from unpackPackage on: through the package,
// its payload and the disk image with 7-Zip, each in the scratch directory, or
// with hdiutil and ditto on macOS. A failure leaves `landing_dir` as it was.
void extractWithTools(const HostSystem& sys, const std::string& pkg_url, const std::string& pkg_dl_path,
                      const std::string& arc_workdir, const std::string& landing_dir);
constexpr const char* WINDOWS_SUPPORT_DIR = "WindowsSupport";
// The last line of -x, by dromlin itself or by the tools.
void announceSupportFolder(const std::string& support_dir);
// A DownloadError unless `dir` has `needed` bytes free for the support folder.
// The folder is never smaller than its compressed package, so -x asks this of
// the package's size before the download as well.
void checkRoomForFiles(const std::string& dir, const std::string& pkg_url, uint64_t needed);

// The Windows install step: unpacks nested archives until an installer turns
// up, runs it and applies the post-install setting.
void installBootCamp(const std::string& landing_dir, bool keep_files);
std::optional<std::string> findInstaller(const std::string& dir);
std::vector<std::string> installerCommand(const std::string& installer, const std::string& logpath);
std::string postInstallRegistryText();
void runInstaller(const std::string& installer);

}  // namespace dromlin
