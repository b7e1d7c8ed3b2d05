/*
 * Checks proxyForUrl against a table of proxy-list and bypass-list strings, each paired with a
 * target URL and the proxy URL expected for it, or none for a direct connection.
 */
#include <gtest/gtest.h>

#include "platform/proxy.h"

namespace dromlin {
namespace {

TEST(ProxyForUrl, InternetOptionsSettingsTable) {
    struct Case {
        // proxies is the proxy list, bypass the list of hosts to reach directly, url the request's
        // target.
        std::string proxies, bypass, url;
        // std::nullopt means the request goes direct.
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"", "", "https://swscan.apple.com/x", std::nullopt},
        {"proxy:8080", "", "https://swscan.apple.com/x", "http://proxy:8080"},
        {"proxy:8080", "", "http://a.example/x", "http://proxy:8080"},
        {"https://tls-proxy:8443", "", "https://a.example/", "https://tls-proxy:8443"},
        // Per scheme, then the entry for all, then socks.
        {"http=h:1;https=s:2", "", "https://a.example/", "http://s:2"},
        {"http=h:1;https=s:2", "", "http://a.example/", "http://h:1"},
        {"HTTPS=s:2 all:3", "", "http://a.example/", "http://all:3"},
        {"http=h:1", "", "https://a.example/", std::nullopt},
        {"socks=sk:1080", "", "https://a.example/", "socks4://sk:1080"},
        {"https=;all:3", "", "https://a.example/", "http://all:3"},
        // Bypass: wildcards without case, <local>, schemes and ports in patterns, loopback always.
        {"p:1", "*.apple.com", "https://swscan.apple.com/x", std::nullopt},
        {"p:1", "*.APPLE.com", "https://SWSCAN.apple.com/x", std::nullopt},
        {"p:1", "*.apple.com", "https://apple.com/x", "http://p:1"},
        {"p:1", "apple.com", "https://swscan.apple.com/x", "http://p:1"},
        {"p:1", "swscan.*.com;x", "https://swscan.apple.com/x", std::nullopt},
        {"p:1", "https://swscan.apple.com:443", "https://swscan.apple.com/x", std::nullopt},
        {"p:1", "<local>", "http://intranet/x", std::nullopt},
        {"p:1", "<local>", "http://intranet.corp/x", "http://p:1"},
        {"p:1", "", "http://127.0.0.1:8080/x", std::nullopt},
        {"p:1", "", "http://localhost/x", std::nullopt},
        {"p:1", "", "http://[::1]:80/x", std::nullopt},
        {"p:1", "10.*", "http://10.1.2.3/x", std::nullopt},
        {"p:1", "[fe80::1]", "http://[fe80::1]/x", std::nullopt},
        // User names do not count as the host.
        {"p:1", "*.apple.com", "https://u:pw@swscan.apple.com/x", std::nullopt},
        {"p:1", "*.apple.com", "https://x.apple.com@evil.example/x", "http://p:1"},
        // Not a URL with a host: direct.
        {"p:1", "", "not a url", std::nullopt},
    };
    for (const Case& c : cases) {
        // ProxySettings takes the proxy list first, then the bypass list.
        EXPECT_EQ(proxyForUrl(ProxySettings{c.proxies, c.bypass}, c.url), c.expected)
            << "proxies '" << c.proxies << "' bypass '" << c.bypass << "' url " << c.url;
    }
}

}  // namespace
}  // namespace dromlin
