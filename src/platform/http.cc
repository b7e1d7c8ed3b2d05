/*
 * Fetches HTTP and HTTPS resources with libcurl, either whole into a string or streamed to a
 * caller's sink, and offers gzip helpers and header parsers used beside them. Each HttpClient owns
 * one easy handle and a Share of DNS and TLS session caches that clients made beside it hold
 * jointly. fetchBody and fetchStream fill an Exchange and hand it to fetch, which configures the
 * handle afresh per hop, runs the transfer and follows redirects itself. The callbacks onHeader,
 * onBody, onProgress and onConnected read and write that Exchange during curl_easy_perform, and
 * store any exception in it to be rethrown afterwards. fetchBodyRetrying wraps fetchBody, pausing
 * between attempts whose failure is marked passing.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <map>
#include <mutex>

#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "platform/text.h"

namespace dromlin {

namespace {

// What clients made beside one another share, each kind of data behind its own lock.
struct Share {
    // Checked in newShare, which throws bad_alloc when libcurl could not make the share.
    CURLSH* share = curl_share_init();
    // Indexed by the curl_lock_data value libcurl passes, so each kind of shared data has its own
    // mutex.
    std::mutex locks[CURL_LOCK_DATA_LAST];
    ~Share() { curl_share_cleanup(share); }
};

// libcurl calls this around every access to shared data. Reads and writes take the same exclusive
// lock, since the access kind is ignored.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* share) {
    static_cast<Share*>(share)->locks[data].lock();
}
void unlockShare(CURL*, curl_lock_data data, void* share) { static_cast<Share*>(share)->locks[data].unlock(); }

// The share is held by shared_ptr so clients built beside one another can keep it alive jointly.
// Its USERDATA is the Share itself, which is how the lock callbacks find their mutexes.
std::shared_ptr<Share> newShare() {
    auto s = std::make_shared<Share>();
    if (!s->share) throw std::bad_alloc();
    curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(s->share, CURLSHOPT_USERDATA, s.get());
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
}

// Limits on redirects followed by fetch: distinct targets overall, and arrivals at one target.
constexpr int MAX_REDIRECT_TARGETS = 10;
constexpr int MAX_SAME_TARGET = 4;
constexpr const char* USER_AGENT = "dromlin/0.2.6";
// Room taken at once for a whole body of announced length; past it the body grows as it comes.
constexpr int64_t MAX_BODY_RESERVE = int64_t{256} << 20;
// Caps for retryPauseSeconds: the pause once the exponential steps run out, and the most a
// server's Retry-After may ask for.
constexpr int MAX_RETRY_PAUSE_SECONDS = 30;
constexpr int MAX_RETRY_AFTER_SECONDS = 60;
// pauseBeforeRetry sleeps at most this long at a time, so an interrupt or abandonment is noticed
// within about a tenth of a second.
constexpr int RETRY_SLICE_MS = 100;

// Whole collects the body into a string; Stream passes it to a sink and stops at the announced
// length.
enum class Mode { Whole, Stream };

// What one response said and how its transfer went; begun anew with every status line.
struct Response {
    long status = 0;
    std::string reason;
    std::string location;
    // -1 means no usable length: absent, negative, or dropped because the body is chunked.
    int64_t content_length = -1;
    // Set when a Content-Length value could not be read as a number; Stream mode then refuses the
    // response.
    bool length_invalid = false;
    std::string length_text;
    bool chunked = false;
    std::string etag;
    std::string last_modified;
    std::string content_range;
    int retry_after = -1;
    bool headers_done = false;
    // Whether onBody passes data on; false drops the bytes while still consuming them.
    bool keep_body = false;
    bool stopped_on_purpose = false;  // we ended the transfer ourselves
    // Bytes handed to the sink so far, in Stream mode only.
    int64_t received = 0;
};

// One request: where its body goes, and the response as it arrives.
struct Exchange {
    // Read by onProgress to see whether the client was abandoned; set by fetch before each
    // transfer.
    HttpClient* client = nullptr;
    Mode mode = Mode::Whole;
    const RequestOptions* options = nullptr;
    const ResponseHook* on_response = nullptr;
    const BodySink* sink = nullptr;
    std::string* body = nullptr;
    Response r;
    // Exceptions cannot travel through libcurl's C callbacks, so they are parked here and the
    // callback returns 0 to end the transfer.
    std::exception_ptr error;  // thrown by a hook, rethrown once libcurl has returned
    // The time-out's own clock, from the connection on: libcurl's low-speed
    // check averages over several seconds, so a stall after a burst ends late.
    bool connected = false;
    std::chrono::steady_clock::time_point last_heard{};
    bool stalled = false;
};

// Called by every data and connection callback, so onProgress measures silence from the last thing
// received.
void heard(Exchange& ex) { ex.last_heard = std::chrono::steady_clock::now(); }

// Fills in a reason when the status line carries none, as with HTTP/2, where only the number is
// sent. Unknown codes give an empty reason.
const char* standardReason(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 426: return "Upgrade Required";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "";
    }
}

// Only these codes are followed, and only when a Location header came with them.
bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Strips spaces, tabs, CR and LF from both ends; an all-blank string gives "".
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// `name` must be lowercase: only the line is folded. The colon must follow the name directly, so
// "etag:" matches "ETag: x" but "etagx:" does not.
bool headerIs(const std::string& line, const char* name) {
    size_t n = std::strlen(name);
    if (line.size() <= n || line[n] != ':') return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    return true;
}

void parseContentLength(Exchange& ex, const std::string& value) {
    ex.r.length_text = value;
    // Skips one sign so decimalValue sees only digits; a value that is just "+" or "-" is invalid.
    size_t i = (!value.empty() && (value[0] == '-' || value[0] == '+')) ? 1 : 0;
    if (i == value.size()) {
        ex.r.length_invalid = true;
        return;
    }
    std::optional<int64_t> v = decimalValue(std::string_view(value).substr(i));
    ex.r.length_invalid = !v;
    if (!v) return;
    // A negative length counts as none.
    ex.r.content_length = value[0] == '-' ? -1 : *v;
}

// A 304 or 416 that answers what the request asked: no body, but no failure either.
bool isAnswerWithoutBody(const Exchange& ex) {
    // A 304 counts only when the request was conditional, and a 416 only when it asked for a
    // range; otherwise they go on as failures.
    const RequestOptions& o = *ex.options;
    if (ex.r.status == 304) return !o.if_none_match.empty() || !o.if_modified_since.empty();
    if (ex.r.status == 416) return o.range_from > 0;
    return false;
}

// Builds the header summary handed to hooks and results; an empty Content-Range leaves the range
// unset rather than parsing "".
ResponseInfo responseInfo(const Response& r) {
    ResponseInfo info;
    info.status = r.status;
    info.content_length = r.content_length;
    info.etag = r.etag;
    info.last_modified = r.last_modified;
    if (!r.content_range.empty()) info.content_range = parseContentRange(r.content_range);
    return info;
}

// Returns false to stop the transfer.
bool endOfHeaders(Exchange& ex) {
    // 1xx responses end their headers too, but another status line follows, which onHeader resets
    // Response for.
    if (ex.r.status < 200) return true;  // an interim 1xx response: the real one follows
    ex.r.headers_done = true;
    bool redirect = isRedirectStatus(ex.r.status) && !ex.r.location.empty();
    bool success = ex.r.status >= 200 && ex.r.status < 300;
    // A chunked body's Content-Length is disregarded, so neither reservation nor the Stream length
    // cut relies on it.
    if (ex.r.chunked) ex.r.content_length = -1;
    if (isAnswerWithoutBody(ex)) {
        // Its body, if any, only explains: read past it, so the connection stays usable,
        // unless the length is ours to honour.
        if (ex.mode == Mode::Whole) return true;
        ex.r.stopped_on_purpose = true;
        return false;
    }
    if (ex.mode == Mode::Whole) {
        ex.r.keep_body = success;
        // A string grown by appending copies a large catalog many times over.
        if (success && ex.r.content_length > 0) {
            ex.body->reserve(static_cast<size_t>(std::min(ex.r.content_length, MAX_BODY_RESERVE)));
            adviseHugePages(ex.body->data(), ex.body->capacity());
        }
        return true;
    }
    // Stream: the length is ours to honour, so never wait for a body we do not want.
    if (redirect || !success || ex.r.length_invalid) {
        ex.r.stopped_on_purpose = true;
        return false;
    }
    (*ex.on_response)(responseInfo(ex.r));
    // With nothing to read there is no reason to wait for the connection to close, which with
    // IGNORE_CONTENT_LENGTH it otherwise would.
    if (ex.r.content_length == 0) {
        ex.r.stopped_on_purpose = true;
        return false;
    }
    ex.r.keep_body = true;
    return true;
}

// libcurl passes one header line per call, CRLF included. Returning less than `total` aborts the
// transfer.
size_t onHeader(char* data, size_t size, size_t nitems, void* user) {
    Exchange& ex = *static_cast<Exchange*>(user);
    heard(ex);
    size_t total = size * nitems;
    std::string line(data, total);
    try {
        if (line.compare(0, 5, "HTTP/") == 0) {
            // A new status line starts a new response, so headers of an interim response or
            // earlier redirect cannot leak into this one.
            ex.r = Response{};
            StatusLine sl = parseStatusLine(line);
            ex.r.status = sl.status;
            ex.r.reason = std::move(sl.reason);
        } else if (trim(line).empty()) {
            if (!endOfHeaders(ex)) return 0;
        } else if (headerIs(line, "location")) {
            // The substring offset is the header name's length plus the colon: "location" has 8
            // letters, so the value starts at 9; the same rule gives 15, 5, 14, 14, 12 and 18
            // below.
            ex.r.location = trim(line.substr(9));
        } else if (headerIs(line, "content-length")) {
            parseContentLength(ex, trim(line.substr(15)));
        } else if (headerIs(line, "etag")) {
            ex.r.etag = trim(line.substr(5));
        } else if (headerIs(line, "last-modified")) {
            ex.r.last_modified = trim(line.substr(14));
        } else if (headerIs(line, "content-range")) {
            ex.r.content_range = trim(line.substr(14));
        } else if (headerIs(line, "retry-after")) {
            ex.r.retry_after = parseRetryAfter(trim(line.substr(12)));
        } else if (headerIs(line, "transfer-encoding")) {
            // Matches "chunked" anywhere in the list, so "gzip, chunked" counts.
            ex.r.chunked = asciiLower(trim(line.substr(18))).find("chunked") != std::string::npos;
        }
    } catch (...) {
        ex.error = std::current_exception();
        return 0;
    }
    return total;
}

// In Whole mode libcurl has already decoded any Content-Encoding, since fetch turns on
// ACCEPT_ENCODING there.
size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
    Exchange& ex = *static_cast<Exchange*>(user);
    heard(ex);
    size_t total = size * nmemb;
    // Unwanted bodies are still consumed by returning `total`, keeping the transfer going to its
    // end.
    if (!ex.r.keep_body) return total;
    try {
        if (ex.mode == Mode::Whole) {
            ex.body->append(data, total);
            return total;
        }
        size_t take = total;
        // Clips the last chunk to the announced length: with 100 announced, 90 received and 16
        // arriving, only 10 go to the sink.
        if (ex.r.content_length >= 0 && static_cast<int64_t>(take) > ex.r.content_length - ex.r.received)
            take = static_cast<size_t>(ex.r.content_length - ex.r.received);
        (*ex.sink)(data, take);
        ex.r.received += static_cast<int64_t>(take);
        if (ex.r.content_length >= 0 && ex.r.received >= ex.r.content_length) {
            ex.r.stopped_on_purpose = true;
            // Once the length is reached the transfer is ended here, since libcurl was told to
            // ignore Content-Length and would otherwise read until the connection closes.
            return 0;
        }
    } catch (...) {
        ex.error = std::current_exception();
        return 0;
    }
    return total;
}

// Called about once a second while nothing arrives, and more often while data does.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Exchange& ex = *static_cast<Exchange*>(user);
    // A nonzero return aborts the transfer; fetch then throws through throwIfInterrupted, or
    // reports the abandoned client as a libcurl error.
    if (pendingInterrupt() || ex.client->abandoned) return 1;
    auto timeout = std::chrono::seconds(ex.options->timeout_seconds);
    // Silence is counted only after connecting; the wait for a connection is bounded by
    // CONNECTTIMEOUT instead. With a 30 s timeout, 30 s without a header or body byte ends the
    // transfer as stalled.
    if (timeout.count() > 0 && ex.connected && std::chrono::steady_clock::now() - ex.last_heard >= timeout) {
        ex.stalled = true;
        return 1;
    }
    return 0;
}

// Runs once the connection is up, before the request is sent, and starts the silence clock from
// there.
int onConnected(void* user, char*, char*, int, int) {
    Exchange& ex = *static_cast<Exchange*>(user);
    ex.connected = true;
    heard(ex);
    return CURL_PREREQFUNC_OK;
}

// Frees the URL handle on every return path of the functions below.
struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
};

// What keeps `url` from being fetched, when its scheme is not http or https; nothing when it is.
std::optional<std::string> schemeRefusal(const std::string& url) {
    UrlHandle u;
    // NON_SUPPORT_SCHEME lets any scheme parse, so a URL with another scheme reaches the check
    // below and is named in the refusal.
    if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return "not an absolute http or https URL: " + url;
    char* scheme = nullptr;
    if (curl_url_get(u.h, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return "URL without a scheme: " + url;
    std::string s = scheme;
    curl_free(scheme);
    if (s != "http" && s != "https") return "unsupported URL scheme '" + s + "' in " + url;
    return std::nullopt;
}

// Resolves a Location value against the URL it came from.
std::string resolveUrl(const std::string& base, const std::string& location) {
    UrlHandle u;
    if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return location;
    if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
        CURLUE_OK)
        return location;
    char* out = nullptr;
    if (curl_url_get(u.h, CURLUPART_URL, &out, 0) != CURLUE_OK) return location;
    std::string s = out;
    curl_free(out);
    return s;
}

// Where the common systems keep their CA certificates as one PEM bundle.
const std::vector<std::string> CA_BUNDLE_PLACES = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Alpine, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL and their kin
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // the same, where only the source is left
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/var/lib/ca-certificates/ca-bundle.pem",             // the same, where only the source is left
    "/etc/ssl/cert.pem",                                  // Alpine, Arch, macOS's export of its keychain
};

// Whether the client has CA certificates without being told: the Windows
// store, or the file or directory built into libcurl, which a static build
// made for every Linux leaves out.
bool hasOwnCaCertificates() {
#ifdef _WIN32
    return true;
#else
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // cainfo and capath exist only in version-info structures of age seven or later; older
    // libraries are taken to have none.
    return info->age >= CURLVERSION_SEVENTH && (info->cainfo || info->capath);
#endif
}

// The first of the places that holds a bundle, for a client without
// certificates of its own. Searched once: the places do not change in a run.
const std::optional<std::string>& searchedCaBundle() {
    // A function-local static is initialised once even when several threads call this at the same
    // time.
    static const std::optional<std::string> found = []() -> std::optional<std::string> {
        if (hasOwnCaCertificates()) return std::nullopt;
        for (const std::string& place : CA_BUNDLE_PLACES) {
            std::ifstream in(place, std::ios::binary);
            // An empty file is passed over as if it were absent.
            if (in && in.peek() != std::ifstream::traits_type::eof()) return place;
        }
        return std::nullopt;
    }();
    return found;
}

// HttpClient refuses to start when this is false; each environment setting counts without its path
// being checked.
bool hasCaCertificates() {
    return hasOwnCaCertificates() || searchedCaBundle() || settingFromEnv("CURL_CA_BUNDLE") ||
           settingFromEnv("SSL_CERT_FILE") || settingFromEnv("SSL_CERT_DIR");
}

// CURL_CA_BUNDLE wins over SSL_CERT_FILE; the searched bundle is used only when neither those nor
// SSL_CERT_DIR is set.
void setCaOptions(CURL* curl) {
    auto file = settingFromEnv("CURL_CA_BUNDLE");
    if (!file) file = settingFromEnv("SSL_CERT_FILE");
    auto dir = settingFromEnv("SSL_CERT_DIR");
    if (!file && !dir && searchedCaBundle()) curl_easy_setopt(curl, CURLOPT_CAINFO, searchedCaBundle()->c_str());
    if (file) {
        // A client that checks against a file of its own (Schannel) gets the system's roots with it,
        // so the file adds to the system store instead of replacing it.
        static const std::optional<std::string> bundle = [&file]() -> std::optional<std::string> {
            std::string roots = systemRootCertificates();
            if (roots.empty()) return std::nullopt;
            try {
                return readFile(*file) + "\n" + roots;
            } catch (const FsError&) {
                return std::nullopt;  // libcurl names the unreadable file itself
            }
        }();
        if (bundle) {
            curl_blob blob{const_cast<char*>(bundle->data()), bundle->size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
        } else {
            curl_easy_setopt(curl, CURLOPT_CAINFO, file->c_str());
        }
    }
#ifdef _WIN32
    // Without a bundle of its own, trust the Windows certificate store.
    if (!file && !dir) curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (dir) {
        // Clears the built-in or searched file so that only the directory is consulted.
        if (!file) curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, dir->c_str());
    }
}

// The environment's proxy variables, which libcurl reads itself, take precedence;
// without any, the system's setting (Internet Options on Windows) applies.
void setSystemProxy(CURL* curl, const std::string& url) {
    // The presence of any one of these variables leaves the proxy entirely to libcurl, even a
    // no_proxy alone.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}) {
        if (settingFromEnv(name)) return;
    }
    if (std::optional<std::string> proxy = systemProxyFor(url)) curl_easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());
}

// Statuses that may clear on their own, making a failure with them eligible for retry.
bool isPassingStatus(long status) {
    switch (status) {
        case 408:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504: return true;
        default: return false;
    }
}

// Failures of a transfer already under way, as opposed to one that never started.
bool isCutCode(CURLcode rc) {
    switch (rc) {
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return true;
        default: return false;
    }
}

// Failures that may be gone a moment later: a cut transfer, or one that never started.
bool isPassingCode(CURLcode rc) {
    return isCutCode(rc) || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_RESOLVE_HOST ||
           rc == CURLE_COULDNT_CONNECT;
}

// Owns the header list passed to libcurl; it lives in fetch's loop body so it outlasts
// curl_easy_perform for that hop.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const char* name, const std::string& value) {
        // Empty values are skipped, so callers pass every optional header unconditionally.
        if (value.empty()) return;
        curl_slist* grown = curl_slist_append(list, (std::string(name) + ": " + value).c_str());
        if (!grown) throw std::bad_alloc();
        list = grown;
    }
};

void setRequestOptions(CURL* curl, const RequestOptions& o, HeaderList& headers) {
    // An open-ended range from the offset, e.g. range_from 1000 sends "Range: bytes=1000-";
    // If-Range rides only with it.
    if (o.range_from > 0) {
        std::string range = std::to_string(o.range_from) + "-";
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());  // libcurl copies it
        headers.add("If-Range", o.if_range);
    }
    headers.add("If-None-Match", o.if_none_match);
    headers.add("If-Modified-Since", o.if_modified_since);
    if (headers.list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    // A timeout of 0 or less sets none of these, leaving libcurl's defaults.
    if (o.timeout_seconds > 0) {
        // The name lookup, the proxy and the TLS handshake included.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.timeout_seconds));
        // Less than a byte a second for that long: nothing, near enough.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.timeout_seconds));
    }
}

// Status, Retry-After and response details are reported only when a final response's headers were
// complete; a failure before that gives status 0.
FetchResult failure(std::string error, const Response& r, bool passing = false) {
    FetchResult f;
    f.error = std::move(error);
    f.status = r.headers_done ? r.status : 0;
    f.passing = passing || (r.headers_done && isPassingStatus(r.status));
    if (r.headers_done) {
        f.retry_after = r.retry_after;
        f.response = responseInfo(r);
    }
    return f;
}

// One loop pass per hop: the handle is reset and reconfigured each time, so nothing from a
// previous hop or fetch carries over except the shared caches and libcurl's connection pool.
FetchResult fetch(HttpClient& client, const std::string& first_url, Exchange& ex) {
    CURL* curl = static_cast<CURL*>(client.handle);
    char errbuf[CURL_ERROR_SIZE];
    std::map<std::string, int> targets;
    std::string url = first_url;
    for (;;) {
        HeaderList headers;
        // Checked on every hop, so a redirect to another scheme fails here rather than in libcurl.
        if (std::optional<std::string> refusal = schemeRefusal(url))
            return failure(redactCredentials(*refusal), Response{});
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_SHARE, static_cast<Share*>(client.shared.get())->share);
        errbuf[0] = '\0';
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Redirects are followed by this loop, not libcurl, so each hop gets the scheme check, the
        // loop limits and freshly chosen proxy settings.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT);
        // HTTP/2 where the server offers it over TLS, as content delivery networks do.
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        // No signals from libcurl, whose name lookup timeouts would otherwise use them, which
        // matters with several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        // Large reads: a package of a gigabyte otherwise costs a system call per 16 KiB.
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, onConnected);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, &ex);
        setCaOptions(curl);
        setSystemProxy(curl, url);
        setRequestOptions(curl, *ex.options, headers);
        if (ex.mode == Mode::Whole) {
            // An empty string asks for every encoding libcurl supports and has it decode the body
            // before onBody sees it.
            curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        } else {
            // libcurl refuses negative lengths outright; the length is handled here instead.
            curl_easy_setopt(curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
        }
        // Cleared per hop so a redirect's body never prefixes the final one.
        if (ex.body) ex.body->clear();
        ex.r = Response{};
        ex.client = &client;
        ex.connected = ex.stalled = false;
        CURLcode rc = curl_easy_perform(curl);
        // A hook's exception wins over any libcurl result, and leaves this function as it was
        // thrown.
        if (ex.error) std::rethrow_exception(ex.error);
        throwIfInterrupted();
        if (ex.stalled) rc = CURLE_OPERATION_TIMEDOUT;
        // A transfer ended deliberately after complete headers is treated as finished, not failed.
        if (rc != CURLE_OK && !(ex.r.stopped_on_purpose && ex.r.headers_done)) {
            std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            long sent = 0;
            curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
            // Bytes already sent distinguish a transfer cut midway from one that never got going;
            // the time-out message below depends on it.
            bool cut = sent > 0 && isCutCode(rc);
            // A proxy that refused the tunnel gave its reason as a status.
            long proxy_status = 0;
            curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
            // A proxy's own refusal, e.g. a 503 answer to CONNECT, is judged by its status;
            // otherwise by libcurl's code.
            bool passing = proxy_status >= 300 ? isPassingStatus(proxy_status) : isPassingCode(rc);
            if (rc == CURLE_OPERATION_TIMEDOUT && ex.options->timeout_seconds > 0)
                text = (cut ? "nothing received for " : "no connection within ") +
                       std::to_string(ex.options->timeout_seconds) + " s";
            return failure(redactCredentials(text), ex.r, passing);
        }
        if (isRedirectStatus(ex.r.status) && !ex.r.location.empty()) {
            std::string target = resolveUrl(url, ex.r.location);
            // seen counts arrivals per resolved target. A→B→A→B… fails on the fifth arrival at one
            // target; eleven distinct targets fail on the eleventh.
            int& seen = targets[target];
            ++seen;
            if (static_cast<int>(targets.size()) > MAX_REDIRECT_TARGETS)
                return failure("too many redirects (more than 10 targets), last to " + redactCredentials(target),
                               ex.r);
            if (seen > MAX_SAME_TARGET)
                return failure("redirect loop: " + redactCredentials(target) + " reached more than 4 times", ex.r);
            url = target;
            continue;
        }
        bool answered = isAnswerWithoutBody(ex);
        // A redirect status without Location ends up here and is reported as an HTTP error.
        if (!answered && (ex.r.status < 200 || ex.r.status >= 300))
            return failure("HTTP Error " + std::to_string(ex.r.status) + ": " + ex.r.reason, ex.r);
        if (ex.mode == Mode::Stream && ex.r.length_invalid && !answered)
            return failure("invalid Content-Length '" + ex.r.length_text + "'", ex.r);
        FetchResult done;
        done.ok = true;
        done.status = ex.r.status;
        done.response = responseInfo(ex.r);
        return done;
    }
}

}  // namespace

// The CA check comes before curl_global_init, so a throw there needs no matching cleanup. Passing
// another client makes both use one Share.
HttpClient::HttpClient(const HttpClient* beside) {
    if (!hasCaCertificates()) throw NoCaCertificates{CA_BUNDLE_PLACES};
    curl_global_init(CURL_GLOBAL_DEFAULT);
    handle = curl_easy_init();
    if (!handle) throw std::bad_alloc();
    shared = beside ? beside->shared : newShare();
}

HttpClient::~HttpClient() {
    curl_easy_cleanup(static_cast<CURL*>(handle));
    // The share must outlive every easy handle attached to it, so it is released only after this
    // handle is gone.
    shared.reset();  // after the handle that used it
    // Pairs with the curl_global_init in the constructor; libcurl counts these calls.
    curl_global_cleanup();
}

FetchResult fetchBody(HttpClient& client, const std::string& url, const RequestOptions& options) {
    std::string body;
    Exchange ex;
    ex.mode = Mode::Whole;
    ex.options = &options;
    ex.body = &body;
    FetchResult r = fetch(client, url, ex);
    // The body is moved out only on success; a failed fetch carries none.
    if (r.ok) r.body = std::move(body);
    return r;
}

FetchResult fetchStream(HttpClient& client, const std::string& url, const ResponseHook& on_response,
                        const BodySink& sink, const RequestOptions& options) {
    Exchange ex;
    ex.mode = Mode::Stream;
    ex.options = &options;
    ex.on_response = &on_response;
    ex.sink = &sink;
    // Data reaches the sink during the call, before the result is known; a later failure still
    // leaves those bytes delivered.
    return fetch(client, url, ex);
}

// Only a plain number of seconds is understood; anything else, a date included, gives -1.
int parseRetryAfter(const std::string& value) { return decimalNumber(value).value_or(-1); }

int retryPauseSeconds(int n, int retry_after) {
    if (retry_after >= 0) return std::min(retry_after, MAX_RETRY_AFTER_SECONDS);
    // Without Retry-After the pause doubles per retry: 1, 2, 4, 8, 16, then 30 s from the sixth. A
    // Retry-After of 120 is held to 60.
    return n <= 5 ? 1 << (n - 1) : MAX_RETRY_PAUSE_SECONDS;
}

bool pauseBeforeRetry(int seconds, const std::atomic<bool>* abandoned) {
    // In slices: on a thread other than the one a signal lands on, the wait would not end at once.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);;) {
        throwIfInterrupted();
        // Returns false when the client was abandoned, telling the caller to give up instead of
        // retrying.
        if (abandoned && *abandoned) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        pauseUnlessInterrupted(static_cast<int>(std::min<int64_t>(left.count(), RETRY_SLICE_MS)));
    }
}

FetchResult fetchBodyRetrying(HttpClient& client, const std::string& url, const NetworkPolicy& policy,
                              const RetryNotice& on_retry, RequestOptions options) {
    options.timeout_seconds = policy.timeout_seconds;
    // retry counts failures so far; with policy.retries 3 there are at most four attempts, with
    // pauses of 1, 2 and 4 s between them.
    for (int retry = 1;; ++retry) {
        FetchResult r = fetchBody(client, url, options);
        // Success, a lasting failure, or exhausted retries all return the latest result.
        if (r.ok || !r.passing || retry > policy.retries) return r;
        int pause = retryPauseSeconds(retry, r.retry_after);
        on_retry(redactCredentials(url), r.error, pause);
        if (!pauseBeforeRetry(pause, &client.abandoned)) return r;
    }
}

// Checks for the two gzip magic bytes only; the rest of the stream is not validated here.
bool isGzip(const std::string& bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
           static_cast<unsigned char>(bytes[1]) == 0x8b;
}

std::string gzipBytes(const std::string& bytes) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer rather than a zlib
    // wrapper.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    // deflateBound sizes the buffer for the worst case, so a single Z_FINISH call completes the
    // stream.
    std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::bad_alloc();  // deflateBound leaves room for every input
    return out;
}

bool gunzipIfCompressed(std::string& bytes, std::string& error) {
    // Data without the gzip magic is left as it is and counts as success.
    if (!isGzip(bytes)) return true;
    z_stream zs{};
    // 16 plus the window bits accepts only gzip framing, matching what isGzip checked.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        error = "cannot start gzip decoder";
        return false;
    }
    std::string out;
    char buf[65536];
    zs.next_in = reinterpret_cast<Bytef*>(bytes.data());
    zs.avail_in = static_cast<uInt>(bytes.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            error = std::string("corrupt gzip data: ") + (zs.msg ? zs.msg : "unexpected end");
            inflateEnd(&zs);
            return false;
        }
        out.append(buf, sizeof buf - zs.avail_out);
        // inflate stopped with input used up yet room left over: the stream ends early, which
        // inflate alone reports as Z_OK, not as an error.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            error = "corrupt gzip data: unexpected end";
            inflateEnd(&zs);
            return false;
        }
    }
    inflateEnd(&zs);
    bytes = std::move(out);
    return true;
}

std::optional<ContentRange> parseContentRange(const std::string& value) {
    if (value.compare(0, 6, "bytes ") != 0) return std::nullopt;
    size_t at = 6;
    ContentRange range;
    if (value.compare(at, 2, "*/") == 0) {
        at += 2;  // only a 416 says this, and then the length is needed
    } else {
        std::optional<int64_t> first = readDecimal(value, at);
        if (!first || at >= value.size() || value[at++] != '-') return std::nullopt;
        std::optional<int64_t> last = readDecimal(value, at);
        // A range whose last byte precedes its first, e.g. "bytes 9-3/100", is rejected.
        if (!last || *last < *first || at >= value.size() || value[at++] != '/') return std::nullopt;
        range.first = *first;
        range.last = *last;
        if (value.compare(at, std::string::npos, "*") == 0) return range;
    }
    std::optional<int64_t> complete = readDecimal(value, at);
    if (!complete || at != value.size()) return std::nullopt;
    // The last byte must lie inside the complete length: "bytes 0-99/100" passes, "bytes
    // 0-100/100" does not.
    if (range.last >= 0 && range.last >= *complete) return std::nullopt;
    range.complete = *complete;
    return range;
}

// "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; "HTTP/2 200" gives 200 and the standard
// "OK". A line without a space leaves the StatusLine as default-constructed.
StatusLine parseStatusLine(const std::string& line) {
    StatusLine sl;
    std::string rest = trim(line);
    size_t sp = rest.find(' ');
    if (sp == std::string::npos) return sl;
    // Text that is not a number gives status 0 through strtol.
    sl.status = std::strtol(rest.c_str() + sp + 1, nullptr, 10);
    size_t sp2 = rest.find(' ', sp + 1);
    if (sp2 != std::string::npos) sl.reason = rest.substr(sp2 + 1);
    if (sl.reason.empty()) sl.reason = standardReason(sl.status);
    return sl;
}

// Used on every URL or libcurl message that is returned or reported, so credentials are removed
// before text leaves this file.
std::string redactCredentials(const std::string& text) {
    std::string out = text;
    // user:password@ after a scheme
    for (size_t pos = out.find("://"); pos != std::string::npos; pos = out.find("://", pos + 3)) {
        size_t start = pos + 3;
        size_t end = out.find_first_of("/ \t\r\n'\"", start);
        if (end == std::string::npos) end = out.size();
        size_t at = out.rfind('@', end);
        if (at != std::string::npos && at >= start) out.erase(start, at + 1 - start);
    }
    // Proxy passwords wherever else libcurl may have put them.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        auto proxy = getEnv(name);
        if (!proxy) continue;
        size_t scheme = proxy->find("://");
        size_t start = scheme == std::string::npos ? 0 : scheme + 3;
        size_t at = proxy->find('@', start);
        if (at == std::string::npos) continue;
        std::string userinfo = proxy->substr(start, at - start);
        size_t colon = userinfo.find(':');
        // With "user:pass" only "pass" is hidden; without a colon the whole user part is.
        std::string secret = colon == std::string::npos ? userinfo : userinfo.substr(colon + 1);
        if (secret.empty()) continue;
        // Every occurrence of the proxy password in the text, in any position, becomes "***".
        for (size_t p = out.find(secret); p != std::string::npos; p = out.find(secret, p + 3))
            out.replace(p, secret.size(), "***");
    }
    return out;
}

}  // namespace dromlin
