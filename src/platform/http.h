#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dromlin {

// One libcurl easy handle, kept for many requests so that connections are
// reused: the run's own for the catalog and the packages, and one for each
// worker thread that fetches files ahead. A client made `beside` another
// shares its name lookups and TLS sessions, from any thread.
struct HttpClient {
    explicit HttpClient(const HttpClient* beside = nullptr);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    void* handle;
    std::shared_ptr<void> shared;  // the libcurl share of those made beside one another
    // Set from another thread to give up: the transfer under way breaks off, later ones at once.
    std::atomic<bool> abandoned{false};
};

// What a request adds to a plain GET.
struct RequestOptions {
    int64_t range_from = 0;         // > 0: "Range: bytes=N-", the rest of a file from byte N
    std::string if_range;           // with a range: send it only while the file is still this one
    std::string if_none_match;      // an ETag: a 304 when the file still has it
    std::string if_modified_since;  // a Last-Modified: a 304 when the file is no newer
    int timeout_seconds = 0;        // > 0: no connection within this long, or nothing received for it, fails
};

// "Content-Range: bytes FIRST-LAST/COMPLETE" of a 206, or "bytes */COMPLETE" of a 416.
struct ContentRange {
    int64_t first = -1, last = -1;  // -1 in the "*" form
    int64_t complete = -1;          // -1 when the server gives "*"
};
// Nothing when the value is not of either form or its numbers do not hold together.
std::optional<ContentRange> parseContentRange(const std::string& value);

// The final response as the caller sees it.
struct ResponseInfo {
    long status = 0;
    int64_t content_length = -1;  // -1 when absent or negative
    std::string etag;             // verbatim, "" when absent
    std::string last_modified;
    std::optional<ContentRange> content_range;
};

struct FetchResult {
    bool ok = false;
    std::string body;   // whole-body fetches only
    std::string error;  // readable description when !ok
    // The final response's status when one arrived: besides 2xx, `ok` covers a 304
    // to a conditional request and a 416 to a range request, which have no body.
    long status = 0;
    // The failure may not last (a time-out, a refused or cut connection, a failed
    // name lookup, a status such as 503): worth trying again, where a refused
    // certificate, a bad URL or a 404 is not.
    bool passing = false;
    int retry_after = -1;  // seconds, from a "Retry-After" of delta seconds
    ResponseInfo response;
};

// GET with redirects followed; the whole body in memory, compressed transfer allowed.
FetchResult fetchBody(HttpClient& client, const std::string& url, const RequestOptions& options = {});

// Called once when the final response has arrived, before any of its body.
using ResponseHook = std::function<void(const ResponseInfo& response)>;
// Called with each piece of the body as it arrives, in any size.
using BodySink = std::function<void(const char* data, size_t size)>;

// GET with redirects followed, the body handed to `sink`; no compression,
// so Content-Length counts the bytes handed over. `ok` means the body ended
// cleanly, which may still be shorter than announced.
FetchResult fetchStream(HttpClient& client, const std::string& url, const ResponseHook& on_response,
                        const BodySink& sink, const RequestOptions& options = {});

// How long a request may wait, and how often one that failed for a passing
// reason is tried again.
struct NetworkPolicy {
    int timeout_seconds = 60;
    int retries = 5;
};

// The delta seconds of a Retry-After value; -1 for anything else, an HTTP date included.
int parseRetryAfter(const std::string& value);

// The pause before retry `n` (1 for the first): 1, 2, 4, 8, 16 s, then 30 s;
// a server's Retry-After in its place, up to 60 s.
int retryPauseSeconds(int n, int retry_after = -1);

// Waits `seconds` unless an interrupt signal ends the wait (on any thread), then
// ends the run if one did. False when `abandoned` was set during the wait.
bool pauseBeforeRetry(int seconds, const std::atomic<bool>* abandoned = nullptr);

// Told of each retry before its pause, with the reason the attempt failed.
using RetryNotice = std::function<void(const std::string& url, const std::string& reason, int pause_seconds)>;

// fetchBody with the policy's time-out, tried again after a passing failure
// up to its number of retries; the last attempt's result. Safe to call from
// several threads at once, each with its own client.
FetchResult fetchBodyRetrying(HttpClient& client, const std::string& url, const NetworkPolicy& policy,
                              const RetryNotice& on_retry, RequestOptions options = {});

// Thrown by making an HttpClient, so before any request, when libcurl has no CA
// certificates of its own (the static build), no variable names a file or a
// directory of them, and none of the places the common systems keep their
// bundle in holds one: `looked_in` names those places, in the order tried.
struct NoCaCertificates {
    std::vector<std::string> looked_in;
};

// The name this client goes by in messages.
constexpr const char* HTTP_FACILITY = "libcurl";

// Inflates `bytes` in place when they begin with the gzip signature.
// Returns false with a description when the stream is corrupt.
bool gunzipIfCompressed(std::string& bytes, std::string& error);
// Whether `bytes` begin with the gzip signature.
bool isGzip(const std::string& bytes);
// `bytes` as one gzip member, which gunzipIfCompressed reads back.
std::string gzipBytes(const std::string& bytes);

// A status line as libcurl hands it to the header callback. HTTP/2 and HTTP/3
// carry no reason phrase: a response without one gets its status's phrase from
// the standard table (RFC 9110), so messages read alike over every protocol.
struct StatusLine {
    long status = 0;
    std::string reason;
};
StatusLine parseStatusLine(const std::string& line);

// Removes user names and passwords of URLs and proxy settings from a message.
std::string redactCredentials(const std::string& text);

}  // namespace dromlin
