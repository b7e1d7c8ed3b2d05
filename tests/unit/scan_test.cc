/*
 * Tests the catalog scan: the model-identifier pattern of supportedModels; how bootCampProducts
 * picks products from a property-list catalog and how it words malformed ones; how scanCatalog
 * tests a model against distribution files a run has already read; and the checks isHttpUrl and
 * savedCatalogPath make on a catalog location. The catalog helpers build the property-list XML one
 * piece at a time, so each case shows only what it varies.
 */
#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "console/console.h"
#include "platform/text.h"

namespace dromlin {
namespace {

// As the rows show, a match is four to twelve ASCII letters, a one- or two-digit number using only
// 1 to 9, a comma and one digit from 1 to 6. For "MacBookProRetina15,2", the 16-letter run is cut
// to its last twelve, "ookProRetina", giving "ookProRetina15,2". In "iMacPro1,1,2", the trailing
// ",2" has no letters before it and is not matched.
TEST(SupportedModels, PatternTable) {
    struct Case {
        std::string text;
        std::string listed;  // the matches joined with ", "
    };
    const Case cases[] = {
        {"MacBookPro14,3", "MacBookPro14,3"},
        {"iMac18,1", "iMac18,1"},
        {"ABCD1,1", "ABCD1,1"},
        // Fewer than four letters.
        {"Mac1,1", ""},
        {"abc12,3", ""},
        // A longer run of letters: only its last twelve.
        {"ABCDEFGHIJKLMNOPQ12,3", "FGHIJKLMNOPQ12,3"},
        {"MacBookProRetina15,2", "ookProRetina15,2"},
        // A 0 in the number before the comma, or three digits there.
        {"MacBookPro10,1", ""},
        {"Macmini0,1", ""},
        {"Model123,4", ""},
        // After the comma: one digit 1 to 6 counts; a second digit is cut off.
        {"iMac14,12", "iMac14,1"},
        {"iMac14,45", "iMac14,4"},
        {"iMac14,70", ""},
        {"iMac14,07", ""},
        {"iMac14,0", ""},
        {"iMac14,9", ""},
        {"iMac14,", ""},
        // Letters and digits must touch; only ASCII letters count.
        {"iMac 14,2", ""},
        {"MacBook\xC3\xA9" "1,1", ""},
        // Duplicates stay, in text order, and matches do not overlap.
        {"iMac18,1 iMac18,1", "iMac18,1, iMac18,1"},
        {"<string>MacPro6,1</string><string>iMac14,2</string>MacBookAir7,2", "MacPro6,1, iMac14,2, MacBookAir7,2"},
        {"MacBook8,1MacBook9,1", "MacBook8,1, MacBook9,1"},
        {"iMacPro1,1,2", "iMacPro1,1"},
        {"", ""},
    };
    // The matches are compared joined, so order and duplicates both count.
    for (const Case& c : cases) EXPECT_EQ(joinWords(supportedModels(c.text), ", "), c.listed) << c.text;
}

std::string catalog(const std::string& products_dict) {
    // Wraps the products in a root dictionary alongside a CatalogVersion key.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CatalogVersion</key><integer>2</integer>" +
           products_dict + "</dict></plist>";
}

std::string products(const std::string& entries) { return "<key>Products</key><dict>" + entries + "</dict>"; }

std::string product(const std::string& id, const std::string& body) {
    return "<key>" + id + "</key><dict>" + body + "</dict>";
}

std::string meta(const std::string& url) { return "<key>ServerMetadataURL</key><string>" + url + "</string>"; }

std::string english(const std::string& url) {
    // A French entry comes first, so a pick by the English key, not by position, shows.
    return "<key>Distributions</key><dict><key>French</key><string>http://x/fr.dist</string>"
           "<key>English</key><string>" +
           url + "</string></dict>";
}

std::string describe(const std::vector<BootCampProduct>& found) {
    std::string out;
    // One "id=url;" per product, so order and empty URLs both show.
    for (const BootCampProduct& p : found) out += p.candidate.prod_id + "=" + p.dist_url + ";";
    return out;
}

TEST(BootCampProducts, KeepsBootCampProductsInCatalogOrder) {
    // Only ServerMetadataURLs that contain "BootCamp" in that case, anywhere in the URL, are kept.
    // The English distribution gives the URL, which is empty when there is none.
    const std::string bytes = catalog(products(
        product("091-9", meta("https://x/BootCampESD.smd") + english("https://x/9.dist")) +
        product("001-1", meta("https://x/bootcampesd.smd") + english("https://x/1.dist")) +
        product("055-5", meta("https://x/BOOTCAMP.smd") + english("https://x/5.dist")) +
        product("066-6", meta("https://x/Boot Camp/BootCam.smd") + english("https://x/6.dist")) +
        product("077-7", english("https://x/7.dist")) +
        product("033-3", meta("https://x/031-BootCamp/x.smd") + english("https://x/3.dist") +
                             "<key>PostDate</key><date>2019-03-25T17:00:00Z</date>") +
        product("011-0", meta("BootCamp")) +
        product("022-0", meta("BootCamp") + "<key>Distributions</key><dict/>") +
        product("044-0", meta("BootCamp") + english(""))));
    std::vector<BootCampProduct> found = bootCampProducts(bytes);
    // Catalog order is kept, not sorted by id.
    EXPECT_EQ(describe(found), "091-9=https://x/9.dist;033-3=https://x/3.dist;011-0=;022-0=;044-0=;");
    // The record is kept whole for the later stages.
    ASSERT_EQ(found.size(), 5u);
    ASSERT_NE(dictGet(found[1].candidate.product, "PostDate"), nullptr);
    // The date element is read into seconds since the epoch.
    EXPECT_EQ(asDate(*dictGet(found[1].candidate.product, "PostDate"))->seconds, 1553533200);
}

TEST(BootCampProducts, NoProductsIsEmpty) {
    // An absent Products key and an empty Products dictionary both give no products.
    EXPECT_TRUE(bootCampProducts(catalog("")).empty());
    EXPECT_TRUE(bootCampProducts(catalog(products(""))).empty());
}

TEST(BootCampProducts, MalformedCatalogsAreErrors) {
    struct Case {
        std::string bytes;
        std::string message;
        bool prefix_only = false;  // the rest comes from the reader
    };
    const std::string BC = meta("https://x/BootCampESD.smd");
    const Case cases[] = {
        {"<plist><array/></plist>", "Could not read software update catalog: its root is not a dictionary."},
        {catalog("<key>Products</key><array/>"),
         "Could not read software update catalog: Products is not a dictionary."},
        {catalog(products("<key>041-1</key><string>x</string>")), "Catalog product 041-1 is not a dictionary."},
        {catalog(products(product("041-2", "<key>ServerMetadataURL</key><integer>1</integer>"))),
         "Catalog product 041-2 has a ServerMetadataURL that is not a string."},
        {catalog(products(product("041-3", BC + "<key>Distributions</key><array/>"))),
         "Catalog product 041-3 has a Distributions that is not a dictionary."},
        {catalog(products(product("041-4", BC + "<key>Distributions</key><dict><key>English</key><true/></dict>"))),
         "Catalog product 041-4 has an English distribution that is not a string."},
        // The whole document is checked, the products that are not Boot Camp and what
        // follows them too, and before any of the scan's own checks.
        {catalog(products(product("041-5", meta("https://x/Safari.smd") + "<key>PostDate</key><date>yesterday</date>"))),
         "Could not read software update catalog: invalid date 'yesterday'"},
        {catalog(products(product("041-6", BC)) + "<key>IndexDate</key><integer>x</integer>"),
         "Could not read software update catalog: invalid integer 'x'"},
        {catalog(products("<key>041-7</key><string>x</string>" +
                          product("041-8", meta("https://x/Safari.smd") + "<key>Icon</key><data>$$</data>"))),
         "Could not read software update catalog: invalid base64 data"},
        {"not a catalog", "Could not read software update catalog: XML error: ", true},
        {"bplist00", "Could not read software update catalog: binary property list too short", true},
    };
    for (const Case& c : cases) {
        try {
            bootCampProducts(c.bytes);
            ADD_FAILURE() << "accepted: " << c.bytes;
        } catch (const CatalogError& e) {
            // With prefix_only, only the start of the message is compared, since the reader's own
            // text follows.
            EXPECT_EQ(c.prefix_only ? e.message.substr(0, c.message.size()) : e.message, c.message);
        }
    }
}

// A run that has read the catalog and its distribution files tests each later
// model against them without a request: the scan's own part, apart from the network.
TEST(ScanCatalog, EachModelIsTestedAgainstTheFilesOfTheRun) {
    CatalogRun run;
    // Marks the catalog and its files as already read, so the default-built client below makes no
    // request.
    run.read = true;
    run.products = bootCampProducts(catalog(products(
        product("041-1", meta("https://x/BootCamp.smd") + english("https://x/1.dist")) +
        product("041-2", meta("https://x/BootCamp.smd") + english("https://x/2.dist")) +
        product("041-3", meta("https://x/BootCamp.smd") + english("https://x/3.dist")))));
    auto dist = [](const std::string& models) {
        FetchResult f;
        f.ok = true;
        // A distribution body whose script lists the models and whose pkg-ref gives the version
        // 6.1.
        f.body = "<installer-gui-script><title>Boot Camp</title><pkg-ref id=\"a\" version=\"6.1\"/>"
                 "<script>var models = [" + models + "];</script></installer-gui-script>";
        return f;
    };
    FetchResult unread;
    unread.error = "HTTP Error 404: Not Found";
    // In product order, so 041-2's file is the one that could not be read.
    run.distributions = {distributionFile(dist("'MacBookPro14,3','iMac18,1'")), distributionFile(unread),
                         distributionFile(dist("'iMac18,1'"))};
    HttpClient http;

    struct Case {
        std::string model;
        std::string found;  // "id:models;" per candidate, or the error
        std::string out;
    };
    const Case cases[] = {
        {"iMac18,1", "041-1:MacBookPro14,3,iMac18,1;041-3:iMac18,1;",
         "Model supported in package distribution file: https://x/1.dist\n\n"
         "Distribution 041-1 supports models: MacBookPro14,3, iMac18,1\n\n"
         "Model supported in package distribution file: https://x/3.dist\n\n"
         "Distribution 041-3 supports models: iMac18,1\n\n"},
        // What a file says is read for the first model that matches it, and kept for the next.
        {"MacBookPro14,3", "041-1:MacBookPro14,3,iMac18,1;",
         "Model supported in package distribution file: https://x/1.dist\n\n"
         "Distribution 041-1 supports models: MacBookPro14,3, iMac18,1\n\n"},
        {"MacPro6,1",
         "Note: 1 of 3 Boot Camp distribution files could not be read (see the warnings above), so the model may be "
         "among them; check the connection and run dromlin again.\n"
         "Couldn't find a Boot Camp ESD for model MacPro6,1.",
         ""},
        {"imac18,1",
         "Note: 1 of 3 Boot Camp distribution files could not be read (see the warnings above), so the model may be "
         "among them; check the connection and run dromlin again.\n"
         "Note: model identifiers are case-sensitive; iMac18,1 is named by 2 product(s).\n"
         "Couldn't find a Boot Camp ESD for model imac18,1.",
         ""},
        {"(", "Model identifier '(' is not a valid regular expression: ", ""},
    };
    for (const Case& c : cases) {
        std::string found;
        testing::internal::CaptureStdout();
        try {
            // scanCatalog prints a line for each match and returns the candidates, each with its
            // version and supported models.
            for (const CandidateProduct& p : scanCatalog(http, run, c.model)) {
                EXPECT_EQ(p.version, "6.1") << p.prod_id;
                found += p.prod_id + ":" + joinWords(p.supported_models, ",") + ";";
            }
        } catch (const CatalogError& e) {
            // The invalid-expression message goes on with the regex library's text, so it is cut
            // to the expected length.
            found = e.message.substr(0, c.found.size());
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.model;
        EXPECT_EQ(found, c.found) << c.model;
    }
}

TEST(IsHttpUrl, OnlyHttpAndHttpsWithTheirSlashes) {
    // The scheme's case does not matter, but it must be http or https, come first and be followed
    // by "://".
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:8080/index.sucatalog", true},
        {"https://mirror.example/content/catalogs/x.sucatalog", true},
        {"HTTPS://mirror.example/", true},
        {"Http://m", true},
        {"http://", true},  // what a URL without a host gets is the client's to say
        {"file:///etc/passwd", false},
        {"ftp://mirror.example/x", false},
        {"https:/mirror.example/x", false},
        {"https:mirror.example", false},
        {"mirror.example/x", false},
        {"httpx://m", false},
        {"xhttp://m", false},
        {" http://m", false},
        {"", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(isHttpUrl(url), ok) << url;
}

TEST(SavedCatalogPath, PathsAndFileUrlsOnThisMachine) {
    // Plain paths come back as given, even with a drive letter or host:port. A file URL with an
    // empty host, or localhost in any case, gives its decoded path, with a slash before a drive
    // letter dropped. Another host, no path, a bad or NUL escape, or another scheme gives
    // std::nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"index.sucatalog", "index.sucatalog"},
        {"/media/stick/index.sucatalog", "/media/stick/index.sucatalog"},
        {"C:\\catalogs\\index.sucatalog", "C:\\catalogs\\index.sucatalog"},  // a drive, not a scheme
        {"127.0.0.1:8088/index.sucatalog", "127.0.0.1:8088/index.sucatalog"},
        {"file:///media/stick/index.sucatalog", "/media/stick/index.sucatalog"},
        {"FILE://localhost/x", "/x"},
        {"file://LocalHost/x", "/x"},
        {"file:/x", "/x"},
        {"file:///saved%20100%25.sucatalog", "/saved 100%.sucatalog"},
        {"file:///C:/catalogs/index.sucatalog", "C:/catalogs/index.sucatalog"},
        {"file:///C:", "C:"},
        {"file://server/share/x", std::nullopt},
        {"file://", std::nullopt},
        {"file://localhost", std::nullopt},
        {"file:x", std::nullopt},
        {"file:///x%2", std::nullopt},
        {"file:///x%zz", std::nullopt},
        {"file:///x%00y", std::nullopt},
        {"https://mirror.example/x", std::nullopt},
        {"ftp://mirror.example/x", std::nullopt},
        {"mailto:x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [given, path] : cases) EXPECT_EQ(savedCatalogPath(given), path) << given;
}

}  // namespace
}  // namespace dromlin
