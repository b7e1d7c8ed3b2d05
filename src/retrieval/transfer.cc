#include "retrieval/transfer.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "catalog/catalog.h"
#include "console/console.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "retrieval/errors.h"
#include "retrieval/replacement.h"
#include "retrieval/transfer-internal.h"

namespace dromlin {

void checkFreeSpace(const std::string& dir, const std::string& what, uint64_t needed, const std::string& earlier) {
    uint64_t free = freeSpace(dir);
    if (needed <= free) return;
    std::string message = "Not enough free space in " + finalPath(dir) + " for " + what + ": " + megabytes(needed) +
                          " needed, " + megabytes(free) + " free";
    if (!earlier.empty() && earlier != dir && pathExists(earlier)) {
        uint64_t held = bytesUnder(earlier);
        if (needed <= free + held)
            message += " (the earlier " + fileName(earlier) + " holds " + megabytes(held) +
                       " of it until the new one is whole)";
    }
    throw DownloadError{message + "."};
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

// The first bytes of a body that are all text: what a proxy, a captive portal or
// an error page sends in a package's place; a package is binary from its first byte.
bool looksLikeText(const std::string& filename, int64_t size) {
    char head[512];
    size_t n = static_cast<size_t>(std::min<int64_t>(size, sizeof head));
    if (n == 0) return false;
    InputFile(filename).readAt(0, head, n);
    return std::all_of(head, head + n, [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b != 0x7F);
    });
}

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
    std::function<void(int64_t total, const std::string& etag, const std::string& last_modified)> on_response;

    std::optional<Sha1Worker> hasher;
    std::vector<char> buffer = std::vector<char>(BATCH_SIZE);
    int64_t on_disk = 0;  // bytes in the file
    int64_t hashed = 0;   // of them, handed to the hasher
    int64_t total = -1;   // the whole file's length, once a response has given it
    std::string etag, last_modified;
    bool line_open = false;  // a progress line drawn without its line end
    int attempts = 0;        // requests made
};

// The error that ends a download: its reason, the URL and how many attempts it took.
DownloadError finalError(const Download& d, const std::string& reason) {
    std::string where = d.url;
    if (d.attempts > 1) where += "; " + std::to_string(d.attempts) + " attempts";
    return DownloadError{errorPrefix() + reason + " (" + where + ")"};
}

// Why the body is not the package the catalog names, by its size, once its
// bytes are removed; nothing when it may be.
std::optional<std::string> wrongBody(const Download& d) {
    if (d.expected_total < 0 || d.on_disk == d.expected_total) return std::nullopt;
    std::string message = "Package " + d.url + " came with " + std::to_string(d.on_disk) +
                          " bytes where the catalog gives " + std::to_string(d.expected_total);
    if (looksLikeText(d.filename, d.on_disk))
        message += "; the network may have answered in the server's place (a sign-in page?)";
    removeTree(d.filename);
    return message + ". Nothing was unpacked.";
}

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
    if (needed > 0) checkFreeSpace(parentPath(d.filename), d.url, static_cast<uint64_t>(needed));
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
        if (d.on_response) d.on_response(d.total, d.etag, d.last_modified);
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
        if (!r.ok && !r.passing) throw finalError(d, r.error);
        // What arrived is kept, also from a transfer that broke off.
        if (filled > 0) flush();
        if (file) file->close();
        if (!r.ok) return Attempt{Outcome::Cut, r.error, -1, r.retry_after};
        // The file's bytes, not those of the range this attempt asked for.
        if (announced >= 0 && received < announced)
            return Attempt{Outcome::Cut, "the connection closed early", -1, -1,
                           d.kept ? "" : "the body ended after " + std::to_string(d.on_disk) + " of " +
                                             std::to_string(d.total >= 0 ? d.total : announced) + " bytes"};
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
        ++d.attempts;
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
        if (++cuts > d.network.retries) throw finalError(d, a.last_words.empty() ? a.reason : a.last_words);
        int pause = retryPauseSeconds(cuts, a.retry_after);
        if (d.line_open) {
            writeError("\n");
            d.line_open = false;
        }
        // A cut only where some of the file is there; otherwise nothing was there to cut.
        if (d.on_disk > 0)
            status("Download of " + d.url + " cut at " + std::to_string(d.on_disk) + " of " + totalText(d) +
                   " bytes (" + a.reason + "); resuming in " + std::to_string(pause) + " s...");
        else
            status(retryMessage(d.url, a.reason, pause));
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

// Streams `url` into `filename` with progress reports on the error stream,
// resuming a transfer that fails for a passing reason as the policy allows;
// with `sha1`, returns the SHA-1 of the bytes, hashed as they are written.
std::optional<std::string> download(HttpClient& http, const std::string& url, const std::string& filename,
                                    bool sha1, int64_t expected_total, const NetworkPolicy& network,
                                    const LengthCheck& on_length) {
    status("Downloading " + url + " to " + filename + "...");
    Download d;
    d.url = url;
    d.filename = filename;
    d.sha1 = sha1;
    d.network = network;
    d.expected_total = expected_total;
    d.on_length = on_length;
    downloadResuming(http, d, RequestOptions{});
    if (std::optional<std::string> wrong = wrongBody(d)) throw DownloadError{*wrong};
    return finishDigest(d);
}

}  // namespace

void downloadPackage(HttpClient& http, const CatalogPackage& facts, const std::string& filename,
                     const NetworkPolicy& network, const LengthCheck& on_length) {
    const std::optional<std::string>& digest = facts.digest;
    std::optional<std::string> actual =
        download(http, facts.url, filename, digest.has_value(), facts.size.value_or(-1), network, on_length);
    if (digest && *actual != *digest) throw DownloadError{mismatchMessage(facts.url, *actual, *digest)};
}

FetchedPackage downloadForCache(HttpClient& http, const PackageFetch& fetch, const NetworkPolicy& network,
                                const LengthCheck& on_length) {
    Download d;
    d.url = fetch.url;
    d.filename = fetch.file;
    d.sha1 = fetch.sha1;
    d.kept = true;
    d.network = network;
    d.expected_total = fetch.expected_total;
    d.on_length = on_length;
    d.on_response = fetch.on_response;
    d.on_disk = fetch.on_disk;
    d.etag = fetch.etag;
    d.last_modified = fetch.last_modified;
    FetchedPackage fetched;
    fetched.unchanged = downloadResuming(http, d, fetch.first) == Ending::Unchanged;
    if (fetched.unchanged) return fetched;
    fetched.refusal = wrongBody(d);
    if (fetched.refusal) return fetched;
    fetched.sha1 = finishDigest(d);
    fetched.total = d.total;
    fetched.etag = d.etag;
    fetched.last_modified = d.last_modified;
    return fetched;
}

CachedPackage cachedDownload(HttpClient& http, const std::string& cache_dir, const std::string& prod_id,
                             const std::string& file_name, const CatalogPackage& facts, const NetworkPolicy& network,
                             const LengthCheck& on_length) {
    CachedPackage cached = packageThroughCache(cache_dir, prod_id, file_name, facts, [&](const PackageFetch& fetch) {
        if (fetch.on_disk > 0) {
            auto figure = [](int64_t bytes) { return megabyteFigure(static_cast<uint64_t>(bytes)); };
            std::string of = fetch.expected_total >= 0 ? " of " + figure(fetch.expected_total) : "";
            status("Resuming " + fetch.url + " at " + figure(fetch.on_disk) + of + " MB (kept in " + cache_dir + ").");
        }
        return downloadForCache(http, fetch, network, on_length);
    });
    if (cached.refusal) throw DownloadError{*cached.refusal};
    if (cached.mismatch) throw DownloadError{mismatchMessage(facts.url, *cached.mismatch, *facts.digest)};
    return cached;
}

}  // namespace dromlin
