#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace dromlin {

// One libcurl easy handle for the whole run, so connections are reused
// between the catalog, the distribution files and the packages.
struct HttpClient {
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    void* handle;
};

struct FetchResult {
    bool ok = false;
    std::string body;   // whole-body fetches only
    std::string error;  // readable description when !ok
};

// GET with redirects followed; the whole body in memory, compressed transfer allowed.
FetchResult fetchBody(HttpClient& client, const std::string& url);

// Called once when the final response has arrived, with its Content-Length
// (-1 when absent or negative).
using ResponseHook = std::function<void(int64_t content_length)>;
// Called with each piece of the body as it arrives, in any size.
using BodySink = std::function<void(const char* data, size_t size)>;

// GET with redirects followed, the body handed to `sink`; no compression,
// so Content-Length counts the bytes handed over. `ok` means the body ended
// cleanly, which may still be shorter than announced.
FetchResult fetchStream(HttpClient& client, const std::string& url, const ResponseHook& on_response,
                        const BodySink& sink);

// The name this client goes by in messages.
constexpr const char* HTTP_FACILITY = "libcurl";

// Inflates `bytes` in place when they begin with the gzip signature.
// Returns false with a description when the stream is corrupt.
bool gunzipIfCompressed(std::string& bytes, std::string& error);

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
