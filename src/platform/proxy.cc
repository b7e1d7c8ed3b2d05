/*
 * Chooses the proxy for a request from settings in Internet Options form. The URL is split into
 * scheme and host; loopback hosts and hosts matching a bypass pattern get no proxy. Otherwise the
 * first entry for the URL's scheme wins, then the first entry without a scheme, then the first
 * socks entry. A scheme is prefixed to the chosen value when it has none.
 */
#include "platform/proxy.h"

#include <cctype>
#include <vector>

#include "platform/text.h"

namespace dromlin {

namespace {

std::string lower(const std::string& s) { return asciiLower(s); }

// Any ';', ',' or whitespace ends an item, and runs of separators give no empty items: "a;; b"
// gives {"a", "b"}.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    for (char c : text) {
        if (c == ';' || c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (!item.empty()) items.push_back(item);
            item.clear();
        } else {
            item.push_back(c);
        }
    }
    if (!item.empty()) items.push_back(item);
    return items;
}

// '*' stands for any run of characters; the rest compares without case.
bool wildcardMatch(const std::string& pattern, const std::string& text) {
    // `star` is the last '*' seen and `resume` the text position it began absorbing from; on a
    // mismatch that star takes one more character and matching restarts after it. For "*.corp"
    // against "a.corp", 'a' fails against '.', the star takes it, and ".corp" then matches.
    size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                              std::tolower(static_cast<unsigned char>(text[t]))) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars match nothing, and the whole pattern must be used up.
    return p == pattern.size();
}

struct UrlParts {
    std::string scheme;
    std::string host;  // without brackets for IPv6
};

std::optional<UrlParts> splitUrl(const std::string& url) {
    size_t sep = url.find("://");
    if (sep == std::string::npos || sep == 0) return std::nullopt;
    UrlParts parts{lower(url.substr(0, sep)), ""};
    size_t start = sep + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        parts.host = authority.substr(1, close - 1);
    } else {
        parts.host = authority.substr(0, authority.find(':'));
    }
    if (parts.host.empty()) return std::nullopt;
    parts.host = lower(parts.host);
    return parts;
}

bool isLoopback(const std::string& host) {
    // Any host starting with "127." counts, but only in this dotted form.
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool bypassed(const std::string& bypass, const std::string& host) {
    for (std::string pattern : splitList(bypass)) {
        if (lower(pattern) == "<local>") {
            // "<local>" matches a host with neither a dot nor a colon, so dotted names and IPv6
            // addresses never match it.
            if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
            continue;
        }
        // A pattern may carry a scheme or a port; only the host part is compared.
        size_t sep = pattern.find("://");
        if (sep != std::string::npos) pattern.erase(0, sep + 3);
        if (!pattern.empty() && pattern[0] == '[') {
            size_t close = pattern.find(']');
            pattern = pattern.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        } else if (pattern.find(':') == pattern.rfind(':')) {
            pattern = pattern.substr(0, pattern.find(':'));
        }
        // A pattern left empty after stripping, such as ":80", matches nothing.
        if (!pattern.empty() && wildcardMatch(pattern, host)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> proxyForUrl(const ProxySettings& settings, const std::string& url) {
    std::optional<UrlParts> parts = splitUrl(url);
    if (!parts || isLoopback(parts->host) || bypassed(settings.bypass, parts->host)) return std::nullopt;
    std::string for_scheme, for_all, socks;
    for (const std::string& entry : splitList(settings.proxies)) {
        size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            // Only the first entry without '=' is kept as the proxy for every scheme.
            if (for_all.empty()) for_all = entry;
            continue;
        }
        std::string scheme = lower(entry.substr(0, eq));
        std::string value = entry.substr(eq + 1);
        if (value.empty()) continue;
        if (scheme == parts->scheme && for_scheme.empty()) for_scheme = value;
        if (scheme == "socks" && socks.empty()) socks = value;
    }
    std::string chosen = !for_scheme.empty() ? for_scheme : !for_all.empty() ? for_all : socks;
    if (chosen.empty()) return std::nullopt;
    // A chosen value that already names its scheme is returned unchanged.
    if (chosen.find("://") != std::string::npos) return chosen;
    // Internet Options' socks entry means SOCKS 4; the others are HTTP proxies.
    return (chosen == socks && for_scheme.empty() && for_all.empty() ? "socks4://" : "http://") + chosen;
}

}  // namespace dromlin
