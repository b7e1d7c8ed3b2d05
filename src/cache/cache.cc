#include "cache/cache.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "platform/datetime.h"
#include "platform/digest.h"
#include "platform/signals.h"

namespace dromlin {

namespace {

// Far more than any header line holds; a file beyond it is not one of ours.
constexpr size_t MAX_FIELDS_SIZE = 16 * 1024;
// The latest second of year 9999, the last one civilFromSeconds names.
constexpr int64_t MAX_KEPT_SECONDS = 253402300799;

// Values go back to servers as header values: printable ASCII only, so no line
// end or control byte from a file can reach a request.
bool isPlainValue(std::string_view v) {
    for (unsigned char c : v)
        if (c < 0x20 || c > 0x7e) return false;
    return !v.empty();
}

// "MAGIC\n" and then "key value\n" lines, each key one of `keys` at most once.
std::optional<std::map<std::string, std::string>> parseFields(std::string_view text, std::string_view magic,
                                                              std::initializer_list<std::string_view> keys) {
    if (text.size() > MAX_FIELDS_SIZE || text.substr(0, magic.size()) != magic || text.size() == magic.size() ||
        text[magic.size()] != '\n')
        return std::nullopt;
    std::map<std::string, std::string> fields;
    for (size_t at = magic.size() + 1; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        std::string key(line.substr(0, space));
        std::string_view value = line.substr(space + 1);
        bool known = false;
        for (std::string_view k : keys) known = known || k == key;
        if (!known || !isPlainValue(value) || !fields.emplace(key, value).second) return std::nullopt;
    }
    return fields;
}

// A count as the writer puts it: decimal digits, no sign, no leading zero, within int64_t.
std::optional<int64_t> parseCount(const std::string& text) {
    if (text.empty() || (text[0] == '0' && text.size() > 1)) return std::nullopt;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool isSha1Hex(const std::string& text) {
    if (text.size() != 40) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void addField(std::string& out, const char* key, const std::string& value) {
    if (!value.empty()) out += std::string(key) + " " + value + "\n";
}

void addCount(std::string& out, const char* key, int64_t value) {
    if (value >= 0) addField(out, key, std::to_string(value));
}

std::string fieldOr(const std::map<std::string, std::string>& fields, const std::string& key) {
    auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
}

// -1 when absent; false when present and not a count.
bool readCountField(const std::map<std::string, std::string>& fields, const std::string& key, int64_t& out) {
    auto it = fields.find(key);
    if (it == fields.end()) {
        out = -1;
        return true;
    }
    std::optional<int64_t> v = parseCount(it->second);
    if (!v) return false;
    out = *v;
    return true;
}

// Removes a file of ours that is not wanted after all, if it is there; clears `path`.
void discard(std::string& path) {
    if (path.empty()) return;
    try {
        removeTree(path);
    } catch (const FsError&) {
    }
    path.clear();
}

// `parts` written whole into a new file beside `path`; returns its name. What
// cannot be written whole is removed again.
std::string writeBeside(const std::string& path, std::initializer_list<std::string_view> parts) {
    std::string fresh = path + ".new-" + randomName();
    try {
        OutputFile f(fresh);
        for (std::string_view part : parts) f.write(part.data(), part.size());
        f.close();
    } catch (const FsError&) {
        discard(fresh);
        throw;
    }
    return fresh;
}

// Written beside `path` and renamed over it: a reader sees the old file or the new, whole.
void replaceFile(const std::string& path, const std::string& text) {
    std::string fresh = writeBeside(path, {text});
    try {
        if (!renameWithin(fresh, path)) throw FsError{"Could not move " + fresh + " to " + path};
    } catch (const FsError&) {
        discard(fresh);
        throw;
    }
}

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string sha1Of(const std::string& text) {
    Digest h(DigestAlgorithm::Sha1);
    h.update(text.data(), text.size());
    return h.hexDigest();
}

}  // namespace

std::string formatPackageMeta(const PackageMeta& meta) {
    std::string out = "dromlin package 1\n";
    addField(out, "url", meta.url);
    addCount(out, "size", meta.size);
    addField(out, "digest", meta.digest);
    addCount(out, "length", meta.length);
    addField(out, "etag", meta.etag);
    addField(out, "last-modified", meta.last_modified);
    return out;
}

std::optional<PackageMeta> parsePackageMeta(const std::string& text) {
    auto fields = parseFields(text, "dromlin package 1", {"url", "size", "digest", "length", "etag", "last-modified"});
    if (!fields) return std::nullopt;
    PackageMeta meta;
    meta.url = fieldOr(*fields, "url");
    meta.digest = fieldOr(*fields, "digest");
    meta.etag = fieldOr(*fields, "etag");
    meta.last_modified = fieldOr(*fields, "last-modified");
    if (meta.url.empty() || (!meta.digest.empty() && !isSha1Hex(meta.digest))) return std::nullopt;
    if (!readCountField(*fields, "size", meta.size) || !readCountField(*fields, "length", meta.length))
        return std::nullopt;
    // Any other spelling of the same record (order, repeats) is not one of ours.
    if (formatPackageMeta(meta) != text) return std::nullopt;
    return meta;
}

PackagePaths packagePaths(const std::string& cache_dir, const std::string& prod_id, const std::string& file_name) {
    auto in = [&](const char* tree) { return joinPath(joinPath(joinPath(cache_dir, tree), prod_id), file_name); };
    return PackagePaths{in("packages"), in("partial"), in("meta"), joinPath(joinPath(cache_dir, "locks"), prod_id)};
}

std::optional<PackageMeta> readPackageMeta(const std::string& path) {
    try {
        if (!isRegularFile(path) || fileSize(path) > MAX_FIELDS_SIZE) return std::nullopt;
        return parsePackageMeta(readFile(path));
    } catch (const FsError&) {
        return std::nullopt;
    }
}

void writePackageMeta(const std::string& path, const PackageMeta& meta) {
    createDirectories(parentPath(path));
    replaceFile(path, formatPackageMeta(meta));
}

CachedVerdict judgeCachedPackage(const CatalogPackage& now, uint64_t file_size, const std::optional<PackageMeta>& meta,
                                 const std::function<std::string()>& file_sha1) {
    if (now.size && (*now.size < 0 || static_cast<uint64_t>(*now.size) != file_size)) return CachedVerdict::Replace;
    if (now.digest) return file_sha1() == *now.digest ? CachedVerdict::Use : CachedVerdict::Replace;
    // Without a digest only the server can say it is still the same file.
    if (!meta || meta->url != now.url || !meta->digest.empty()) return CachedVerdict::Replace;
    if (!now.size && meta->length >= 0 && static_cast<uint64_t>(meta->length) != file_size)
        return CachedVerdict::Replace;
    if (meta->etag.empty() && meta->last_modified.empty()) return CachedVerdict::Replace;
    return CachedVerdict::AskServer;
}

std::string rangeValidator(const std::string& etag, const std::string& last_modified) {
    if (!etag.empty() && etag.compare(0, 2, "W/") != 0) return etag;
    return last_modified;
}

std::optional<ResumePoint> planResume(const CatalogPackage& now, uint64_t partial_size,
                                      const std::optional<PackageMeta>& meta) {
    if (partial_size == 0 || !meta) return std::nullopt;
    // Begun for another file, or for what the catalog no longer names.
    if (meta->url != now.url || meta->digest != now.digest.value_or("") || meta->size != now.size.value_or(-1))
        return std::nullopt;
    if (meta->length >= 0 && partial_size > static_cast<uint64_t>(meta->length)) return std::nullopt;
    std::string validator = rangeValidator(meta->etag, meta->last_modified);
    if (validator.empty()) return std::nullopt;
    return ResumePoint{static_cast<int64_t>(partial_size), validator};
}

std::unique_ptr<FileLock> lockCachedProduct(const PackagePaths& paths, const std::string& prod_id,
                                            const std::string& cache_dir) {
    createDirectories(parentPath(paths.lock));
    return takeLock(paths.lock, false, [&] {
        status("Waiting for another dromlin process to finish with product " + prod_id + " in " + cache_dir + "...");
    });
}

std::string fileSha1(const std::string& path) {
    InputFile in(path);
    uint64_t size = in.size();
    Digest h(DigestAlgorithm::Sha1);
    std::vector<char> buffer(1 << 20);
    for (uint64_t at = 0; at < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
        in.readAt(at, buffer.data(), n);
        h.update(buffer.data(), n);
        at += n;
        throwIfInterrupted();
    }
    return h.hexDigest();
}

std::string keptCatalogHeader(const KeptCatalog& catalog, uint64_t body_length) {
    std::string out = "dromlin catalog 1\n";
    addField(out, "url", catalog.url);
    addField(out, "etag", catalog.etag);
    addField(out, "last-modified", catalog.last_modified);
    addCount(out, "kept", catalog.kept);
    addField(out, "length", std::to_string(body_length));
    return out + "\n";
}

std::optional<KeptCatalog> parseKeptCatalog(std::string bytes) {
    size_t end = bytes.find("\n\n");
    if (end == std::string::npos || end + 2 > MAX_FIELDS_SIZE) return std::nullopt;
    auto fields = parseFields(std::string_view(bytes).substr(0, end + 1), "dromlin catalog 1",
                              {"url", "etag", "last-modified", "kept", "length"});
    if (!fields) return std::nullopt;
    KeptCatalog c;
    c.url = fieldOr(*fields, "url");
    c.etag = fieldOr(*fields, "etag");
    c.last_modified = fieldOr(*fields, "last-modified");
    int64_t length = -1;
    if (c.url.empty() || !readCountField(*fields, "kept", c.kept) || c.kept < 0 || c.kept > MAX_KEPT_SECONDS ||
        !readCountField(*fields, "length", length) || length < 0 ||
        static_cast<uint64_t>(length) != bytes.size() - (end + 2))
        return std::nullopt;
    std::string header = bytes.substr(0, end + 2);
    c.body = std::move(bytes);
    c.body.erase(0, end + 2);  // in place: a catalog is tens of megabytes
    if (keptCatalogHeader(c, c.body.size()) != header) return std::nullopt;
    return c;
}

std::string keptDate(int64_t seconds) {
    CivilTime t = civilFromSeconds(seconds);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d UTC", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

CatalogFetch::~CatalogFetch() { discard(pending); }

void CatalogFetch::commit() {
    if (pending.empty()) return;
    try {
        // On Windows a reader of the old copy in another process can hold the rename off.
        if (renameWithin(pending, kept_path)) pending.clear();
    } catch (const FsError&) {
    }
    discard(pending);
}

void fetchCatalogThroughCache(HttpClient& http, const std::string& url, const std::string& cache_dir,
                              const NetworkPolicy& network, const RetryNotice& on_retry, CatalogFetch& out) {
    std::string dir = joinPath(cache_dir, "catalogs");
    out.kept_path = joinPath(dir, sha1Of(url));
    // Kept without the URL's credentials, and only ever used for the same URL.
    std::string shown_url = redactCredentials(url);
    std::optional<KeptCatalog> kept;
    try {
        if (isRegularFile(out.kept_path)) kept = parseKeptCatalog(readFile(out.kept_path));
    } catch (const FsError&) {
    }
    if (kept && kept->url != shown_url) kept.reset();
    RequestOptions conditional;
    if (kept) {
        conditional.if_none_match = kept->etag;
        conditional.if_modified_since = kept->last_modified;
    }
    out.result = fetchBodyRetrying(http, url, network, on_retry, conditional);
    if (kept && (!out.result.ok || out.result.status == 304)) {
        if (!out.result.ok) out.used_kept_copy_of = keptDate(kept->kept);
        out.result.ok = true;
        out.result.body = std::move(kept->body);
        return;
    }
    if (!out.result.ok) return;
    KeptCatalog fresh{shown_url, out.result.response.etag, out.result.response.last_modified, nowSeconds(), ""};
    // Keeping it only saves a later run the fetch: a copy that cannot be written is left out.
    try {
        createDirectories(dir);
        out.pending = writeBeside(out.kept_path, {keptCatalogHeader(fresh, out.result.body.size()), out.result.body});
    } catch (const FsError&) {
    }
}

}  // namespace dromlin
