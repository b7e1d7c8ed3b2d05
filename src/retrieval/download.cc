#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "console/console.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "retrieval/retrieval.h"

namespace dromlin {

namespace {

// The first package of a product, which is the one downloaded.
const PlistDict& firstPackage(const CandidateProduct& product) {
    const std::string& id = product.prod_id;
    const PlistValue* packages_value = dictGet(product.product, "Packages");
    if (!packages_value) exitWithError("Catalog product " + id + " has no Packages.");
    const PlistArray* packages = asArray(*packages_value);
    if (!packages) exitWithError("Catalog product " + id + " has Packages that is not an array.");
    if (packages->empty()) exitWithError("Catalog product " + id + " has an empty Packages list.");
    const PlistDict* first = asDict(packages->front());
    if (!first) exitWithError("Catalog product " + id + " has a package that is not a dictionary.");
    return *first;
}

std::string packageUrl(const PlistDict& package, const std::string& id) {
    const PlistValue* url_value = dictGet(package, "URL");
    if (!url_value) exitWithError("Catalog product " + id + " has a package without a URL.");
    const std::string* url = asString(*url_value);
    if (!url) exitWithError("Catalog product " + id + " has a package URL that is not a string.");
    return *url;
}

// The package's SHA-1 as the catalog gives it, when it gives a well-formed one.
std::optional<std::string> packageDigest(const PlistDict& package) {
    const PlistValue* digest_value = dictGet(package, "Digest");
    const std::string* digest = digest_value ? asString(*digest_value) : nullptr;
    if (!digest || digest->size() != 40) return std::nullopt;
    std::string lower;
    for (char c : *digest) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return lower;
}

bool hasSeparator(const std::string& name, const HostSystem& sys) {
    return name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
           (sys.os == "Windows" && name.find('\\') != std::string::npos);
}

// A name that Windows stores as an ordinary file in the directory: no drive prefix or
// stream (':'), no reserved characters, no device name such as CON or LPT1, and no
// trailing dot or blank, which Windows strips.
bool isPlainWindowsName(const std::string& name) {
    for (unsigned char c : name)
        if (c < 0x20 || std::strchr("<>:\"|?*", c)) return false;
    if (name.back() == '.' || name.back() == ' ') return false;
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char* d : devices)
        if (stem == d) return false;
    bool numbered = stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
                    stem[3] >= '0' && stem[3] <= '9';
    return !numbered;
}

}  // namespace

std::optional<std::string> packageFileName(const std::string& pkg_url, const HostSystem& sys) {
    std::string segment = pkg_url.substr(pkg_url.rfind('/') + 1);
    if (segment.empty() || segment == "." || segment == ".." || hasSeparator(segment, sys)) return std::nullopt;
    if (sys.os == "Windows" && !isPlainWindowsName(segment)) return std::nullopt;
    return segment;
}

namespace {

// Appends the first write of one report to `out`; true when a line end follows
// it as a write of its own. No allocation: a gigabyte has 131,072 reports.
bool appendProgress(std::string& out, int64_t blocknum, int64_t blocksize, int64_t totalsize) {
    int64_t readsofar = blocknum * blocksize;
    char buf[128];
    if (totalsize <= 0) {
        int n = std::snprintf(buf, sizeof buf, "read %lld\n", static_cast<long long>(readsofar));
        out.append(buf, static_cast<size_t>(n));
        return false;
    }
    double percent = static_cast<double>(readsofar) * 100.0 / static_cast<double>(totalsize);
    int width = std::snprintf(nullptr, 0, "%lld", static_cast<long long>(totalsize));
    int n = std::snprintf(buf, sizeof buf, "\r%5.1f%% %*lld / %lld bytes", percent, width,
                          static_cast<long long>(readsofar), static_cast<long long>(totalsize));
    out.append(buf, static_cast<size_t>(n));
    return readsofar >= totalsize;
}

}  // namespace

std::vector<std::string> progressWrites(int64_t blocknum, int64_t blocksize, int64_t totalsize) {
    std::string first;
    if (appendProgress(first, blocknum, blocksize, totalsize)) return {first, "\n"};
    return {first};
}

void reporthook(int64_t blocknum, int64_t blocksize, int64_t totalsize) {
    for (const std::string& w : progressWrites(blocknum, blocksize, totalsize)) writeError(w);
}

std::optional<std::string> downloadFile(HttpClient& http, const std::string& url, const std::string& filename,
                                        bool sha1) {
    status("Downloading " + url + " to " + filename + "...");
    std::string error_prefix = std::string("Error downloading with ") + HTTP_FACILITY + ": ";
    int64_t blocknum = 0, totalsize = -1;
    bool reported = false;
    try {
        // Blocks are gathered and written a few at a time (libcurl hands over pieces
        // of any size); each block is reported once it is in the file. Batches of
        // 64 KiB cost less system time than larger ones: the copies stay in cache.
        constexpr size_t BATCH_SIZE = 8 * DOWNLOAD_BLOCK_SIZE;
        // 4 MiB in flight: hashing falls behind for a while on a busy machine.
        constexpr size_t HASH_QUEUE_DEPTH = 64;
        // Joined by its destructor on every way out of here.
        std::optional<Sha1Worker> hasher;
        if (sha1) hasher.emplace(BATCH_SIZE, HASH_QUEUE_DEPTH);
        std::optional<OutputFile> file;
        std::vector<char> buffer(BATCH_SIZE);
        std::string reports;
        size_t filled = 0;
        int64_t received = 0;
        auto flush = [&] {
            file->write(buffer.data(), filled);
            int64_t blocks = (static_cast<int64_t>(filled) + DOWNLOAD_BLOCK_SIZE - 1) / DOWNLOAD_BLOCK_SIZE;
            // The batch goes on to the hashing thread and a spent one comes back.
            if (hasher) buffer = hasher->add(std::move(buffer), filled);
            filled = 0;
            // The reports of one batch leave in one write: the same bytes, a system call
            // per batch instead of per block. A line end still comes as a write of its own.
            reports.clear();
            for (int64_t k = 0; k < blocks; ++k) {
                if (!appendProgress(reports, ++blocknum, DOWNLOAD_BLOCK_SIZE, totalsize)) continue;
                writeError(reports);
                reports.clear();
                writeError("\n");
            }
            if (!reports.empty()) writeError(reports);
        };
        auto onResponse = [&](int64_t length) {
            totalsize = length;
            file.emplace(filename);
            reporthook(0, DOWNLOAD_BLOCK_SIZE, totalsize);
            reported = true;
        };
        auto sink = [&](const char* data, size_t size) {
            received += static_cast<int64_t>(size);
            while (size > 0) {
                size_t take = std::min(size, buffer.size() - filled);
                std::copy(data, data + take, buffer.data() + filled);
                filled += take;
                data += take;
                size -= take;
                if (filled == buffer.size()) flush();
            }
        };
        FetchResult r = fetchStream(http, url, onResponse, sink);
        if (!r.ok) exitWithError(error_prefix + r.error);
        if (filled > 0) flush();
        if (file) file->close();
        if (totalsize >= 0 && received < totalsize)
            exitWithError(error_prefix + "the body ended after " + std::to_string(received) + " of " +
                          std::to_string(totalsize) + " bytes");
        if (hasher) return hasher->finish();
        return std::nullopt;
    } catch (const FsError& e) {
        // A disk failure is not the server's: it starts on a line of its own.
        bool line_open = reported && totalsize > 0 && blocknum * DOWNLOAD_BLOCK_SIZE < totalsize;
        exitWithError((line_open ? "\n" : "") + e.message);
    }
}

void downloadPackage(HttpClient& http, const std::string& url, const std::string& filename,
                     const std::optional<std::string>& digest) {
    std::optional<std::string> actual = downloadFile(http, url, filename, digest.has_value());
    if (digest && *actual != *digest)
        exitWithError("Package " + url + " was damaged or altered on the way: its SHA-1 is " + *actual +
                      ", the catalog gives " + *digest + ". Nothing was unpacked; run dromlin again to fetch it anew.");
}

std::string downloadProduct(HttpClient& http, const CandidateProduct& product, const std::string& output_dir,
                            const HostSystem& sys, bool extract_drivers) {
    const std::string& pkg_id = product.prod_id;
    if (hasSeparator(pkg_id, sys))
        exitWithError("Product ID " + pkg_id + " contains a directory separator; refusing to use it in a path.");
    const PlistDict& package = firstPackage(product);
    std::string pkg_url = packageUrl(package, pkg_id);
    std::optional<std::string> file_name = packageFileName(pkg_url, sys);
    if (!file_name)
        exitWithError("Package URL " + pkg_url + " does not end in a file name that can be saved safely.");
    std::string landing_dir = joinPath(output_dir, "BootCamp-" + pkg_id);
    try {
        if (pathExists(landing_dir)) {
            status("Output path " + landing_dir + " already exists, removing it...");
            removeTree(landing_dir);
        }
        createDirectories(landing_dir);
        status("Created directory " + landing_dir);
        ScratchDirectory arc_workdir("bootcamp-unpack_");
        std::string pkg_dl_path = joinPath(arc_workdir.path, *file_name);
        // The catalog came over verified TLS; its digest vouches for a package fetched over plain HTTP.
        downloadPackage(http, pkg_url, pkg_dl_path, packageDigest(package));
        // -x reads the layers itself; the tools of the plain unpacking are not run.
        if (extract_drivers) extractDrivers(sys, pkg_url, pkg_dl_path, arc_workdir.path, landing_dir);
        else unpackPackage(sys, pkg_dl_path, arc_workdir.path, landing_dir);
    } catch (const FsError& e) {
        exitWithError(e.message);
    }
    return landing_dir;
}

}  // namespace dromlin
