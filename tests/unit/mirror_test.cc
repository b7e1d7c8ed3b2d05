/*
 * Tests how one catalog product is moved onto a mirror: its URLs are rewritten to point under
 * products/<id>/ of the mirror, and each file is listed with its source. Names that cannot be
 * saved as one directory entry are refused. Also tested are how mirrorUrl builds URLs and how
 * mirrorCatalog rewrites a served catalog. record() gives a product record with one package, and
 * its package URL is the part the cases vary.
 */
#include <gtest/gtest.h>

#include "mirror/mirror.h"

namespace dromlin {
namespace {

const HostSystem LINUX{System::Linux, "x86_64"};
// The trailing slash is kept; the expected URLs add products/041-1/ right after it.
const std::string MIRROR = "http://mirror.example/bootcamp/";

PlistValue str(const std::string& s) { return PlistValue{s}; }

// Only the package URL can be changed, so a case can make it clash with or copy the other URLs.
PlistDict record(const std::string& pkg_url = "https://swcdn.example/041-1/BootCampESD.pkg") {
    return PlistDict{
        {"ServerMetadataURL", str("https://swcdn.example/041-1/BootCampESD.smd")},
        {"Distributions", PlistValue{PlistDict{{"English", str("https://swdist.example/041-1/041-1.English.dist")},
                                               {"French", str("https://swdist.example/041-1/041-1.French.dist")}}}},
        {"Packages", PlistValue{PlistArray{PlistValue{PlistDict{
                         {"URL", str(pkg_url)},
                         {"Size", PlistValue{int64_t{1234}}},
                         {"Digest", str("ABCDEF0123456789ABCDEF0123456789ABCDEF01")},
                         {"MetadataURL", str("https://swcdn.example/041-1/BootCampESD.pkm")}}}}}},
        {"State", str("ramped")},
    };
}

TEST(MirrorProduct, EveryUrlOfTheRecordPointsIntoTheProductsDirectory) {
    MirrorProduct p = mirrorProduct("041-1", record(), MIRROR, LINUX);
    const std::string base = "http://mirror.example/bootcamp/products/041-1/";
    EXPECT_EQ(*asString(*dictGet(p.record, "ServerMetadataURL")), base + "BootCampESD.smd");
    const PlistDict& dists = *asDict(*dictGet(p.record, "Distributions"));
    // Distributions keep their order, English first.
    EXPECT_EQ(*asString(dists[0].second), base + "041-1.English.dist");
    EXPECT_EQ(*asString(dists[1].second), base + "041-1.French.dist");
    const PlistDict& package = *asDict(asArray(*dictGet(p.record, "Packages"))->front());
    EXPECT_EQ(*asString(*dictGet(package, "URL")), base + "BootCampESD.pkg");
    EXPECT_EQ(*asString(*dictGet(package, "MetadataURL")), base + "BootCampESD.pkm");
    EXPECT_EQ(*asString(*dictGet(p.record, "State")), "ramped");
    // No key is added or dropped, and State passes through unchanged.
    EXPECT_EQ(p.record.size(), record().size());

    std::vector<std::string> names;
    for (const MirrorFile& f : p.files) {
        // A star marks the one file flagged as the package, so a single list check covers both
        // names and flags.
        names.push_back(f.name + (f.package ? "*" : ""));
        EXPECT_EQ(f.url, base + f.name);
    }
    // Files follow the record's order: server metadata, distributions, package, package metadata.
    EXPECT_EQ(names, (std::vector<std::string>{"BootCampESD.smd", "041-1.English.dist", "041-1.French.dist",
                                               "BootCampESD.pkg*", "BootCampESD.pkm"}));
    // The package is the fourth file, by the order above.
    const MirrorFile& pkg = p.files[3];
    EXPECT_EQ(pkg.origin, "https://swcdn.example/041-1/BootCampESD.pkg");
    EXPECT_EQ(pkg.facts.size, 1234);
    // The size is copied from the record, and the digest is lower-cased.
    EXPECT_EQ(pkg.facts.digest, "abcdef0123456789abcdef0123456789abcdef01");
}

TEST(MirrorProduct, NamesThatCannotBeOneEntryOfADirectoryAreRefused) {
    struct Case {
        std::string prod_id, pkg_url, message;
    };
    // The last case's package URL ends in BootCampESD.smd from another host, so two sources share
    // one file name.
    const Case cases[] = {
        {"../041-1", "https://swcdn.example/a.pkg", "has an ID that cannot name a directory of the mirror"},
        {"041/1", "https://swcdn.example/a.pkg", "has an ID that cannot name a directory of the mirror"},
        {"..", "https://swcdn.example/a.pkg", "has an ID that cannot name a directory of the mirror"},
        {"CON", "https://swcdn.example/a.pkg", "has an ID that cannot name a directory of the mirror"},
        {"041-1", "https://swcdn.example/041-1/", "does not end in a file name that can be saved safely"},
        {"041-1", "https://swcdn.example/041-1/..", "does not end in a file name that can be saved safely"},
        {"041-1", "https://swcdn.example/pkg?x=a:b", "does not end in a file name that can be saved safely"},
        {"041-1", "https://other.example/041-1/BootCampESD.smd", "names two files called BootCampESD.smd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prod_id + " " + c.pkg_url);
        try {
            mirrorProduct(c.prod_id, record(c.pkg_url), MIRROR, LINUX);
            ADD_FAILURE() << "accepted";
        } catch (const MirrorError& e) {
            EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
        }
    }
    // The same URL twice is one file.
    EXPECT_EQ(mirrorProduct("041-1", record("https://swcdn.example/041-1/BootCampESD.smd"), MIRROR, LINUX).files.size(),
              4u);
}

TEST(MirrorUrl, NamesArePercentEncodedUnderOneSlash) {
    // Each name is percent-encoded on its own, so the space, "#" and "?" become %20, %23 and %3F
    // inside one path segment.
    EXPECT_EQ(mirrorUrl("http://m.example/", {"products", "041 1", "a#b?.pkg"}),
              "http://m.example/products/041%201/a%23b%3F.pkg");
    // A base ending in two slashes still gives exactly one slash before the name.
    EXPECT_EQ(mirrorUrl("https://m.example/x//", {MIRROR_CATALOG}), "https://m.example/x/index.sucatalog");
}

TEST(MirrorCatalog, KeepsTheRootAndTheFormAndListsTheMirroredProductsOnly) {
    // ApplePostURL and the product 091-1 must not reach the written catalog.
    PlistDict root{{"CatalogVersion", PlistValue{int64_t{2}}},
                   {"ApplePostURL", str("http://metrics.example/post")},
                   {"Products", PlistValue{PlistDict{{"091-1", PlistValue{PlistDict{}}},
                                                     {"041-1", PlistValue{record()}}}}},
                   {"IndexDate", PlistValue{PlistDate{1700000000, 0, false}}}};
    std::vector<MirrorProduct> products{mirrorProduct("041-1", record(), MIRROR, LINUX)};
    // Each of the four pairs of form and compression must come back in the form and compression it
    // was served in.
    for (PlistForm form : {PlistForm::Xml, PlistForm::Binary}) {
        for (bool gzipped : {false, true}) {
            SCOPED_TRACE(std::string(form == PlistForm::Xml ? "XML" : "binary") + (gzipped ? ", gzip'd" : ""));
            std::string served = writePropertyList(PlistValue{root}, form);
            std::string written = mirrorCatalog(gzipped ? gzipBytes(served) : served, products);
            EXPECT_EQ(isGzip(written), gzipped);
            std::string error;
            // Reads the written catalog as plain text from here on, so the checks below see its
            // plist form and not the gzip.
            ASSERT_TRUE(gunzipIfCompressed(written, error)) << error;
            EXPECT_EQ(plistForm(written), form);
            PlistValue back = parsePropertyList(written);
            const PlistDict& top = *asDict(back);
            // Three keys, in their served order, with ApplePostURL gone.
            ASSERT_EQ(top.size(), 3u);
            EXPECT_EQ(top[0].first, "CatalogVersion");
            EXPECT_EQ(top[1].first, "Products");
            EXPECT_EQ(top[2].first, "IndexDate");
            const PlistDict& listed = *asDict(top[1].second);
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0].first, "041-1");
            // The product is compared by its serialized form against the mirrored record, so any
            // difference in value shows.
            EXPECT_EQ(writePropertyList(listed[0].second, form), writePropertyList(PlistValue{products[0].record}, form));
        }
    }
    // A gzip magic without a gzip body, and a plist cut off mid-dict, must both fail with a
    // MirrorError.
    EXPECT_THROW(mirrorCatalog("\x1f\x8b not gzip", products), MirrorError);
    EXPECT_THROW(mirrorCatalog("<plist><dict><key>a</key></plist>", products), MirrorError);
}

}  // namespace
}  // namespace dromlin
