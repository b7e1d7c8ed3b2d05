#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "cache/cache.h"
#include "console/console.h"
#include "platform/digest.h"
#include "platform/filenames.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "retrieval/retrieval.h"

namespace dromlin {

void checkFreeSpace(const std::string& dir, const std::string& what, uint64_t needed) {
    uint64_t free = freeSpace(dir);
    if (needed > free)
        throw DownloadError{"Not enough free space in " + dir + " for " + what + ": " + megabytes(needed) +
                            " needed, " + megabytes(free) + " free."};
}

std::optional<std::string> packageFileName(const std::string& pkg_url, const HostSystem& sys) {
    std::string segment = pkg_url.substr(pkg_url.rfind('/') + 1);
    if (!isEntryName(segment, sys)) return std::nullopt;
    if (sys.os == "Windows" && !isPlainWindowsName(segment)) return std::nullopt;
    return segment;
}

namespace {

// Appends the first write of one report to `out`; true when a line end follows
// it as a write of its own. No allocation: a gigabyte has 131,072 reports.
bool appendProgress(std::string& out, int64_t readsofar, int64_t totalsize) {
    char buf[128];
    if (totalsize <= 0) {
        int n = std::snprintf(buf, sizeof buf, "read %lld\n", static_cast<long long>(readsofar));
        out.append(buf, static_cast<size_t>(n));
        return false;
    }
    double percent = static_cast<double>(readsofar) * 100.0 / static_cast<double>(totalsize);
    appendProgressLine(out, percent, static_cast<uint64_t>(readsofar), static_cast<uint64_t>(totalsize), true);
    return readsofar >= totalsize;
}

}  // namespace

std::vector<std::string> progressWrites(int64_t blocknum, int64_t blocksize, int64_t totalsize) {
    std::string first;
    if (appendProgress(first, blocknum * blocksize, totalsize)) return {first, "\n"};
    return {first};
}

void reporthook(int64_t blocknum, int64_t blocksize, int64_t totalsize) {
    for (const std::string& w : progressWrites(blocknum, blocksize, totalsize)) writeError(w);
}

namespace {

// Blocks are gathered and written a few at a time (libcurl hands over pieces
// of any size); each block is reported once it is in the file. Batches of
// 64 KiB cost less system time than larger ones: the copies stay in cache.
constexpr size_t BATCH_SIZE = 8 * DOWNLOAD_BLOCK_SIZE;
// 4 MiB in flight: hashing falls behind for a while on a busy machine.
constexpr size_t HASH_QUEUE_DEPTH = 64;

std::string errorPrefix() { return std::string("Error downloading with ") + HTTP_FACILITY + ": "; }

std::string mismatchMessage(const std::string& url, const std::string& actual, const std::string& expected) {
    return "Package " + url + " was damaged or altered on the way: its SHA-1 is " + actual + ", the catalog gives " +
           expected + ". Nothing was unpacked; run dromlin again to fetch it anew.";
}

// One file being downloaded, and what it holds, across the attempts of a run.
struct Download {
    std::string url;
    std::string filename;
    bool sha1 = false;
    bool kept = false;  // in the download cache
    NetworkPolicy network;
    int64_t expected_total = -1;  // the catalog's size: named in messages until a response tells
    // Called with each response that brings a body, once its file is open:
    // with the whole file's length where it is known, then with the response.
    LengthCheck on_length;
    std::function<void(const ResponseInfo&)> on_response;

    std::optional<Sha1Worker> hasher;
    std::vector<char> buffer = std::vector<char>(BATCH_SIZE);
    int64_t on_disk = 0;  // bytes in the file
    int64_t hashed = 0;   // of them, handed to the hasher
    int64_t total = -1;   // the whole file's length, once a response has given it
    std::string etag, last_modified;
    bool line_open = false;  // a progress line drawn without its line end
};

void startOver(Download& d) {
    d.on_disk = 0;
    if (d.sha1 && (d.hashed > 0 || !d.hasher)) d.hasher.emplace(BATCH_SIZE, HASH_QUEUE_DEPTH);
    d.hashed = 0;
}

// The bytes in the file that the hasher has not seen, a partial download of an
// earlier run: read back before the transfer goes on, so the digest covers the whole file.
void hashOnDisk(Download& d) {
    if (!d.sha1) return;
    if (!d.hasher) d.hasher.emplace(BATCH_SIZE, HASH_QUEUE_DEPTH);
    if (d.hashed >= d.on_disk) return;
    InputFile in(d.filename);
    while (d.hashed < d.on_disk) {
        size_t n = static_cast<size_t>(std::min<int64_t>(BATCH_SIZE, d.on_disk - d.hashed));
        in.readAt(static_cast<uint64_t>(d.hashed), d.buffer.data(), n);
        d.buffer = d.hasher->add(std::move(d.buffer), n);
        d.hashed += static_cast<int64_t>(n);
    }
}

void checkRoomForFile(const Download& d, int64_t needed) {
    if (needed > 0) checkFreeSpace(pathText(toPath(d.filename).parent_path()), d.url, static_cast<uint64_t>(needed));
}

// Whether a 206 is the rest of the file from where it was asked, and all of it.
bool isRestOfFile(const ResponseInfo& info, int64_t from) {
    const std::optional<ContentRange>& range = info.content_range;
    if (!range || range->first != from) return false;
    if (range->complete >= 0 && range->last + 1 != range->complete) return false;
    return info.content_length < 0 || info.content_length == range->last - range->first + 1;
}

enum class Outcome { Complete, Cut, NotModified, RangeRefused };
struct Attempt {
    Outcome outcome;
    std::string reason;     // of a cut
    int64_t complete = -1;  // the file's length by a refused range, when the server gave it
    int retry_after = -1;
    std::string last_words{};  // what the run ends with when no retry is left, when not `reason`
};

struct UnusableRange {};

// One request and its body into the file, with the progress reports.
Attempt runAttempt(HttpClient& http, Download& d, const RequestOptions& options) {
    std::optional<OutputFile> file;
    std::string reports;
    size_t filled = 0;
    int64_t base = 0, blocks = 0, totalsize = -1, announced = -1, received = 0;
    // Each report's bytes in one write: a system call per batch instead of per
    // block. A line end still comes as a write of its own.
    auto report = [&](int64_t readsofar) {
        if (appendProgress(reports, readsofar, totalsize)) {
            writeError(reports);
            writeError("\n");
            reports.clear();
            d.line_open = false;
        }
    };
    auto sendReports = [&] {
        if (reports.empty()) return;
        writeError(reports);
        reports.clear();
        d.line_open = totalsize > 0;
    };
    auto flush = [&] {
        file->write(d.buffer.data(), filled);
        int64_t n = (static_cast<int64_t>(filled) + DOWNLOAD_BLOCK_SIZE - 1) / DOWNLOAD_BLOCK_SIZE;
        // The batch goes on to the hashing thread and a spent one comes back.
        if (d.hasher) {
            d.buffer = d.hasher->add(std::move(d.buffer), filled);
            d.hashed += static_cast<int64_t>(filled);
        }
        d.on_disk += static_cast<int64_t>(filled);
        filled = 0;
        for (int64_t k = 0; k < n; ++k) report(base + ++blocks * DOWNLOAD_BLOCK_SIZE);
        sendReports();
    };
    auto onResponse = [&](const ResponseInfo& info) {
        announced = info.content_length;
        // A 206 to a request for the whole file is taken as the whole file.
        if (info.status == 206 && options.range_from > 0) {
            if (!isRestOfFile(info, d.on_disk)) throw UnusableRange{};
            d.total = info.content_range->complete;
            hashOnDisk(d);
            file.emplace(d.filename, true);
            base = d.on_disk;
            totalsize = d.total;
        } else {
            // The whole file from its first byte: asked so, or a server that
            // ignored the range, or a file that changed.
            startOver(d);
            d.total = info.content_length;
            d.etag = info.etag;
            d.last_modified = info.last_modified;
            file.emplace(d.filename);
            totalsize = info.content_length;
        }
        if (d.on_length && d.total > 0) d.on_length(d.total);
        if (d.on_response) d.on_response(info);
        checkRoomForFile(d, info.content_length);
        report(base);
        sendReports();
    };
    auto sink = [&](const char* data, size_t size) {
        received += static_cast<int64_t>(size);
        while (size > 0) {
            size_t take = std::min(size, d.buffer.size() - filled);
            std::copy(data, data + take, d.buffer.data() + filled);
            filled += take;
            data += take;
            size -= take;
            if (filled == d.buffer.size()) flush();
        }
    };
    try {
        FetchResult r;
        try {
            r = fetchStream(http, d.url, onResponse, sink, options);
        } catch (const UnusableRange&) {
            return Attempt{Outcome::RangeRefused, "", -1};
        }
        if (r.ok && r.status == 304) return Attempt{Outcome::NotModified, "", -1};
        if (r.ok && r.status == 416) {
            const std::optional<ContentRange>& range = r.response.content_range;
            return Attempt{Outcome::RangeRefused, "", range ? range->complete : -1};
        }
        if (!r.ok && !r.passing) throw DownloadError{errorPrefix() + r.error};
        // What arrived is kept, also from a transfer that broke off.
        if (filled > 0) flush();
        if (file) file->close();
        if (!r.ok) return Attempt{Outcome::Cut, r.error, -1, r.retry_after};
        if (announced >= 0 && received < announced)
            return Attempt{Outcome::Cut, "the connection closed early", -1, -1,
                           d.kept ? "" : "the body ended after " + std::to_string(received) + " of " +
                                             std::to_string(announced) + " bytes"};
        return Attempt{Outcome::Complete, "", -1};
    } catch (const FsError& e) {
        // A disk failure is not the server's: it starts on a line of its own.
        throw DownloadError{(d.line_open ? "\n" : "") + e.message};
    }
}

std::string totalText(const Download& d) {
    int64_t total = d.total >= 0 ? d.total : d.expected_total;
    return total >= 0 ? std::to_string(total) : "an unknown number of";
}

enum class Ending { Downloaded, Unchanged };

// Attempts until the file is whole: a transfer that failed for a passing reason
// is resumed after a pause, with the rest asked for from the server as long as
// it is still the same file.
Ending downloadResuming(HttpClient& http, Download& d, RequestOptions options) {
    for (int cuts = 0;;) {
        options.timeout_seconds = d.network.timeout_seconds;
        Attempt a = runAttempt(http, d, options);
        if (a.outcome == Outcome::Complete) return Ending::Downloaded;
        if (a.outcome == Outcome::NotModified) return Ending::Unchanged;
        options = RequestOptions{};
        if (a.outcome == Outcome::RangeRefused) {
            // Nothing left after what is there: the file is whole already.
            if (a.complete >= 0 && a.complete == d.on_disk) {
                d.total = a.complete;
                hashOnDisk(d);
                return Ending::Downloaded;
            }
            continue;  // the whole file again, at once
        }
        if (++cuts > d.network.retries)
            throw DownloadError{errorPrefix() + (a.last_words.empty() ? a.reason : a.last_words)};
        int pause = retryPauseSeconds(cuts, a.retry_after);
        if (d.line_open) {
            writeError("\n");
            d.line_open = false;
        }
        status("Download of " + d.url + " cut at " + std::to_string(d.on_disk) + " of " + totalText(d) + " bytes (" +
               a.reason + "); resuming in " + std::to_string(pause) + " s...");
        pauseBeforeRetry(pause);
        std::string validator = rangeValidator(d.etag, d.last_modified);
        if (d.on_disk > 0 && !validator.empty()) {
            options.range_from = d.on_disk;
            options.if_range = validator;
        }
    }
}

std::optional<std::string> finishDigest(Download& d) {
    if (!d.sha1) return std::nullopt;
    if (!d.hasher) d.hasher.emplace(BATCH_SIZE, HASH_QUEUE_DEPTH);
    return d.hasher->finish();
}

std::string cachedPackage(HttpClient& http, const PackagePaths& paths, const CatalogPackage& facts,
                          const NetworkPolicy& network, const LengthCheck& on_length) {
    std::optional<PackageMeta> meta = readPackageMeta(paths.meta);
    bool ask_server = false;
    if (isRegularFile(paths.package)) {
        CachedVerdict verdict = judgeCachedPackage(facts, fileSize(paths.package), meta,
                                                   [&] { return fileSha1(paths.package); });
        if (verdict == CachedVerdict::Use) {
            status("Using the cached package " + paths.package + ".");
            return paths.package;
        }
        if (verdict == CachedVerdict::Replace) {
            status("The cached package " + paths.package + " does not match the catalog; downloading it again.");
            removeTree(paths.package);
            removeTree(paths.meta);
            meta.reset();
        }
        ask_server = verdict == CachedVerdict::AskServer;
    }
    Download d;
    d.url = facts.url;
    d.filename = paths.partial;
    d.sha1 = facts.digest.has_value();
    d.kept = true;
    d.network = network;
    d.expected_total = facts.size.value_or(-1);
    d.on_length = on_length;
    RequestOptions first;
    createDirectories(pathText(toPath(paths.partial).parent_path()));
    if (ask_server) {
        first.if_none_match = meta->etag;
        first.if_modified_since = meta->last_modified;
    } else if (isRegularFile(paths.partial)) {
        if (std::optional<ResumePoint> at = planResume(facts, fileSize(paths.partial), meta)) {
            d.on_disk = at->from;
            d.etag = meta->etag;
            d.last_modified = meta->last_modified;
            first.range_from = at->from;
            first.if_range = at->if_range;
        }
    }
    std::string announce = "Downloading " + facts.url + " to " + paths.package + "...";
    if (!ask_server) status(announce);
    // What the bytes are is on disk before the bytes themselves, so a later run can resume them.
    d.on_response = [&](const ResponseInfo&) {
        if (ask_server) {
            // Not a 304: the file changed, and this is the new one.
            ask_server = false;
            removeTree(paths.package);
            status(announce);
        }
        writePackageMeta(paths.meta, PackageMeta{facts.url, facts.size.value_or(-1), facts.digest.value_or(""),
                                                 d.total, d.etag, d.last_modified});
    };
    if (downloadResuming(http, d, first) == Ending::Unchanged) {
        status("Using the cached package " + paths.package + ".");
        return paths.package;
    }
    std::optional<std::string> actual = finishDigest(d);
    if (facts.digest && *actual != *facts.digest) {
        removeTree(paths.partial);
        removeTree(paths.meta);
        throw DownloadError{mismatchMessage(facts.url, *actual, *facts.digest)};
    }
    createDirectories(pathText(toPath(paths.package).parent_path()));
    if (pathExists(paths.package)) removeTree(paths.package);  // whatever stood in its place
    writePackageMeta(paths.meta, PackageMeta{facts.url, facts.size.value_or(-1), facts.digest.value_or(""), d.total,
                                             d.etag, d.last_modified});
    movePath(paths.partial, paths.package);
    return paths.package;
}

// The earlier landing directory, renamed beside itself while its replacement is
// made, and put back on every way out until the replacement is complete.
struct ReplacedFolder {
    std::string landing_dir;
    std::string aside;  // "" when there was none, or it could not be moved aside

    ~ReplacedFolder() {
        if (aside.empty()) return;
        try {
            if (pathExists(landing_dir)) removeTree(landing_dir);
            renameWithin(aside, landing_dir);
        } catch (const FsError& e) {
            writeError("Could not put back " + landing_dir + " (it is " + aside + "): " + e.message + "\n");
        }
    }

    void replacementComplete() {
        std::string old = std::move(aside);
        aside.clear();
        if (!old.empty()) removeTree(old);
    }
};

// A hidden name beside the folder keeps it on the same file system; where it
// cannot be renamed (a mount point, say), it is removed at once.
std::string moveAside(const std::string& output_dir, const std::string& landing_dir, const std::string& name) {
    std::string aside;
    do {
        aside = joinPath(output_dir, "." + name + ".replaced-" + randomName());
    } while (pathExists(aside));
    try {
        if (renameWithin(landing_dir, aside)) return aside;
    } catch (const FsError&) {
    }
    removeTree(landing_dir);
    return "";
}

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

CachedPackage packageThroughCache(HttpClient& http, const std::string& cache_dir, const std::string& prod_id,
                                  const std::string& file_name, const CatalogPackage& facts,
                                  const NetworkPolicy& network, const LengthCheck& on_length) {
    PackagePaths paths = packagePaths(cache_dir, prod_id, file_name);
    CachedPackage cached;
    cached.lock = lockCachedProduct(paths, prod_id, cache_dir);
    cached.path = cachedPackage(http, paths, facts, network, on_length);
    return cached;
}

std::optional<std::string> downloadFile(HttpClient& http, const std::string& url, const std::string& filename,
                                        bool sha1, const NetworkPolicy& network, const LengthCheck& on_length) {
    status("Downloading " + url + " to " + filename + "...");
    Download d;
    d.url = url;
    d.filename = filename;
    d.sha1 = sha1;
    d.network = network;
    d.on_length = on_length;
    downloadResuming(http, d, RequestOptions{});
    return finishDigest(d);
}

void downloadPackage(HttpClient& http, const std::string& url, const std::string& filename,
                     const std::optional<std::string>& digest, const NetworkPolicy& network,
                     const LengthCheck& on_length) {
    std::optional<std::string> actual = downloadFile(http, url, filename, digest.has_value(), network, on_length);
    if (digest && *actual != *digest) throw DownloadError{mismatchMessage(url, *actual, *digest)};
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
    std::string landing_name = landingName(pkg_id);
    std::string landing_dir = joinPath(output_dir, landing_name);
    ReplacedFolder replaced{landing_dir, ""};
    if (pathExists(landing_dir)) {
        status("Output path " + landing_dir + " already exists, removing it...");
        replaced.aside = moveAside(output_dir, landing_dir, landing_name);
    }
    createDirectories(landing_dir);
    status("Created directory " + landing_dir);
    ScratchDirectory arc_workdir("bootcamp-unpack_");
    // The catalog came over verified TLS; its digest vouches for a package fetched over plain HTTP.
    const std::optional<std::string>& digest = package.download.digest;
    std::string pkg_dl_path;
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
    if (cache_dir) {
        cached = packageThroughCache(http, *cache_dir, pkg_id, *file_name, package.download, network, on_length);
        pkg_dl_path = cached.path;
    } else {
        pkg_dl_path = joinPath(arc_workdir.path, *file_name);
        downloadPackage(http, pkg_url, pkg_dl_path, digest, network, on_length);
    }
    // -x reads the layers itself; the tools of the plain unpacking are not run.
    if (extract_drivers) extractSupportFolder(sys, pkg_url, pkg_dl_path, arc_workdir.path, landing_dir);
    else unpackPackage(sys, pkg_dl_path, arc_workdir.path, landing_dir);
    replaced.replacementComplete();
    return landing_dir;
}

}  // namespace dromlin
