/*
 * Checks how a product record's first package entry becomes a checked download and a raw listed
 * view. Each case builds the record, runs candidateProduct, and compares the refusal text, the
 * download's URL, size and digest, and the listed size and digest. The download gets a URL only
 * when nothing is refused, and gets a size or digest only when the value is valid, with the digest
 * lowercased. The listed fields keep the record's values as they are. A second test passes
 * candidates to listingJson and showListing to confirm that both print the listed values rather
 * than the checked ones.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "catalog/catalog.h"

namespace dromlin {
namespace {

constexpr const char* URL = "https://x/BootCampESD.pkg";
constexpr const char* UPPER = "0123456789ABCDEF0123456789ABCDEF01234567";
constexpr const char* LOWER = "0123456789abcdef0123456789abcdef01234567";

// A product record from the entries of its dictionary, in property-list XML.
CatalogProduct record(const std::string& entries) {
    // parsePropertyList returns a variant, and std::get throws if the root is not a dictionary,
    // which is why every case is wrapped in a single dict.
    PlistValue v = parsePropertyList("<plist><dict>" + entries + "</dict></plist>");
    return std::get<PlistDict>(v.v);
}

// Wraps the given entries in a one-element Packages array, so they form the first package's
// dictionary.
std::string packages(const std::string& first_entries) {
    return "<key>Packages</key><array><dict>" + first_entries + "</dict></array>";
}

std::string url() { return std::string("<key>URL</key><string>") + URL + "</string>"; }

using Size = std::variant<int64_t, uint64_t>;

TEST(PackageEntry, RecordsTable) {
    // The prefix of every refusal. Its trailing space joins it to the reason, as in "Catalog
    // product 041-1 has no Packages.".
    const std::string id = "Catalog product 041-1 ";
    struct Case {
        const char* name;
        std::string entries;
        std::string refusal;
        // size and digest are the checked download values. listed_size and listed_digest are the
        // record's own values, and Size keeps signed and unsigned integers apart.
        std::optional<int64_t> size;
        std::optional<std::string> digest;
        std::optional<Size> listed_size;
        std::optional<std::string> listed_digest;
    };
    // Worked cases: a Size of -5 leaves the download size empty but is listed as int64 -5.
    // 18446744073709551615 does not fit int64, so it is listed as uint64. A 39-digit or non-hex
    // digest is listed but not downloaded, and a zero size is a valid download size.
    const Case cases[] = {
        {"well-formed, digest in capitals",
         packages(url() + "<key>Size</key><integer>1550000</integer><key>Digest</key><string>" + UPPER + "</string>"),
         "", 1550000, LOWER, Size{int64_t{1550000}}, UPPER},
        {"only the first package counts",
         "<key>Packages</key><array><dict>" + url() +
             "</dict><dict><key>URL</key><string>https://y/other.pkg</string>"
             "<key>Size</key><integer>7</integer></dict></array>",
         "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"no Packages", "<key>PostDate</key><date>2019-03-25T18:32:09Z</date>", id + "has no Packages.",
         std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"Packages not an array", "<key>Packages</key><dict/>", id + "has Packages that is not an array.",
         std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"Packages empty", "<key>Packages</key><array/>", id + "has an empty Packages list.", std::nullopt,
         std::nullopt, std::nullopt, std::nullopt},
        {"first package not a dictionary", "<key>Packages</key><array><string>x</string></array>",
         id + "has a package that is not a dictionary.", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        // The listing still shows the size and digest of a package it cannot download.
        {"missing URL",
         packages("<key>Size</key><integer>5</integer><key>Digest</key><string>" + std::string(LOWER) +
                  "</string>"),
         id + "has a package without a URL.", 5, LOWER, Size{int64_t{5}}, LOWER},
        {"URL not a string", packages("<key>URL</key><integer>1</integer>"),
         id + "has a package URL that is not a string.", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"negative size", packages(url() + "<key>Size</key><integer>-5</integer>"), "", std::nullopt,
         std::nullopt, Size{int64_t{-5}}, std::nullopt},
        {"size past int64", packages(url() + "<key>Size</key><integer>18446744073709551615</integer>"), "",
         std::nullopt, std::nullopt, Size{uint64_t{18446744073709551615u}}, std::nullopt},
        {"size zero", packages(url() + "<key>Size</key><integer>0</integer>"), "", 0, std::nullopt,
         Size{int64_t{0}}, std::nullopt},
        {"size not an integer", packages(url() + "<key>Size</key><string>5</string>"), "", std::nullopt,
         std::nullopt, std::nullopt, std::nullopt},
        {"digest one digit short", packages(url() + "<key>Digest</key><string>" + std::string(LOWER, 39) +
                                            "</string>"),
         "", std::nullopt, std::nullopt, std::nullopt, std::string(LOWER, 39)},
        {"digest not hex", packages(url() + "<key>Digest</key><string>" + std::string(39, 'a') + "g</string>"),
         "", std::nullopt, std::nullopt, std::nullopt, std::string(39, 'a') + "g"},
        {"digest not a string", packages(url() + "<key>Digest</key><data>AAAA</data>"), "", std::nullopt,
         std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses product 041-1, which matches the id in the expected refusals.
        CandidateProduct candidate = candidateProduct("041-1", record(c.entries));
        const PackageEntry& p = candidate.package;
        EXPECT_EQ(p.refusal, c.refusal);
        // A refused package never carries a URL, even when only the URL is at fault. Every
        // accepted case here has URL.
        EXPECT_EQ(p.download.url, c.refusal.empty() ? URL : "");
        EXPECT_EQ(p.download.size, c.size);
        EXPECT_EQ(p.download.digest, c.digest);
        EXPECT_EQ(p.listed_size, c.listed_size);
        EXPECT_EQ(p.listed_digest, c.listed_digest);
    }
}

// What the listings show of a package, from the entry as read.
TEST(PackageEntry, ListingsShowTheRecordAsItStands) {
    // The size is negative and the digest is in capitals, and the download drops or changes both.
    // Finding them unchanged in the output shows that the listings read listed_size and
    // listed_digest.
    CandidateProduct c = candidateProduct(
        "041-2", record(packages(url() + "<key>Size</key><integer>-1550000</integer><key>Digest</key><string>" +
                                 UPPER + "</string>")));
    ModelListing listing{"MacBookPro14,3", {c}, std::nullopt, std::nullopt};
    std::string json = listingJson({listing});
    // Each search includes the trailing comma, which pins the value as a whole JSON field rather
    // than a prefix of a longer number or string.
    EXPECT_NE(json.find("\"size\": -1550000,"), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"digest\": \"") + UPPER + "\","), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"package_url\": \"") + URL + "\","), std::string::npos) << json;

    std::string text;
    showListing(listing, [&](const std::string& line) { text += line + "\n"; });
    // The size is shown in megabytes of a million bytes at one decimal, so -1550000 gives -1.6.
    // The record has no PostDate, so it shows as (none).
    EXPECT_EQ(text, "Boot Camp products for MacBookPro14,3:\n041-2: PostDate (none), -1.6 MB\n");

    // This package has no URL and is refused, yet its size still reaches the JSON while
    // package_url is null.
    CandidateProduct no_url = candidateProduct("041-3", record(packages("<key>Size</key><integer>1</integer>")));
    json = listingJson({ModelListing{"m", {no_url}, std::nullopt, std::nullopt}});
    EXPECT_NE(json.find("\"package_url\": null,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"size\": 1,"), std::string::npos) << json;
}

}  // namespace
}  // namespace dromlin
