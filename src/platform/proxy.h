#pragma once

#include <optional>
#include <string>

namespace dromlin {

// A system proxy setting in the form Windows' Internet Options keep it:
// `proxies` is "host:port" for every scheme, or a list such as
// "http=host:port;https=host:port;socks=host:port"; `bypass` lists host
// patterns with '*' wildcards, separated by ';', and "<local>" for names
// without a dot.
struct ProxySettings {
    std::string proxies;
    std::string bypass;
};

// The proxy URL for a request to `url`, or nothing for a direct connection.
// Loopback hosts always go direct, as on Windows.
std::optional<std::string> proxyForUrl(const ProxySettings& settings, const std::string& url);

}  // namespace dromlin
