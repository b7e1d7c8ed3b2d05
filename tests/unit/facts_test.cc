/*
 * Checks the catalog's readers of product facts. distributionFacts takes a title and version from
 * a distribution XML document. metadataVersion takes CFBundleShortVersionString from a property
 * list in XML, binary or gzip form. compareVersions orders dotted version strings, and
 * highestVersion picks one candidate by version, then post date, then list position. Each is
 * driven by tables of inputs and exact expected outputs, and a separate table feeds
 * distributionFacts deep, unterminated and oversized documents that must still give whatever facts
 * they hold.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include "catalog/catalog.h"
#include "test_support.h"

namespace dromlin {
namespace {

using testing_support::utf16le;

// A missing fact prints as none and a present one in quotes, so an empty string and an absent fact
// stay distinct.
std::string show(const std::optional<std::string>& fact) { return fact ? "'" + *fact + "'" : "none"; }

std::string describe(const DistributionFacts& f) { return "title=" + show(f.title) + " version=" + show(f.version); }

// A distribution file in the form Apple's take, with `inside` in its script-gui element.
std::string dist(const std::string& inside) {
    // The declaration says utf-8, and inside sits directly under installer-gui-script, before a
    // script element.
    return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>\n"
           "<installer-gui-script minSpecVersion=\"1\">\n" +
           inside +
           "\n<script>var models = ['MacBookPro14,3'];</script>\n</installer-gui-script>\n";
}

// Entries go in CDATA, so entities in them are not decoded, unlike strings given as plain XML
// text.
std::string strings(const std::string& entries, const std::string& language = "English") {
    return "<localization><strings language=\"" + language + "\"><![CDATA[" + entries +
           "]]></strings></localization>";
}

TEST(DistributionFacts, FormsOfTitleAndVersion) {
    struct Case {
        const char* name;
        std::string document;
        std::string facts;
    };
    const std::string su = "\"SU_TITLE\" = \"Boot Camp Support Software\";\n\"SU_VERS\" = \"5.1.5769\";\n";
    // A title element naming SU_TITLE is looked up in the English strings and stays unset if no
    // entry exists. The version is SU_VERS, else SU_VERSION, else the first pkg-ref that has a
    // version attribute. Blank values count as missing, only the first title element is read, and
    // malformed XML yields nothing at all.
    const Case cases[] = {
        {"strings block with SU_TITLE and SU_VERS, pkg-ref version ignored",
         dist("<title>SU_TITLE</title><pkg-ref id=\"a\" version=\"5.1.5621\"/>" + strings(su)),
         "title='Boot Camp Support Software' version='5.1.5769'"},
        {"SU_VERSION",
         dist("<title>SU_TITLE</title>" + strings("\"SU_TITLE\" = \"Boot Camp\";\n\"SU_VERSION\" = \"4.0.4033\";")),
         "title='Boot Camp' version='4.0.4033'"},
        {"SU_VERS before SU_VERSION whatever their order",
         dist(strings("\"SU_VERSION\" = \"1\";\n\"SU_VERS\" = \"2\";")), "title=none version='2'"},
        {"only a pkg-ref version: the first that has one",
         dist("<title>Boot Camp</title><pkg-ref id=\"a\"/><pkg-ref id=\"b\" version=\"5.0.5033\"/>"
              "<pkg-ref id=\"c\" version=\"9\"/>"),
         "title='Boot Camp' version='5.0.5033'"},
        {"neither: a key name for a title is none", dist("<title>SU_TITLE</title><pkg-ref id=\"a\"/>"),
         "title=none version=none"},
        {"no title element at all", dist(""), "title=none version=none"},
        {"entities decoded and blanks trimmed",
         dist("<title>\n  Boot Camp &amp; Drivers &#x41;\t</title><pkg-ref id=\"a\" version=\" 6.1&#46;0 \"/>"),
         "title='Boot Camp & Drivers A' version='6.1.0'"},
        {"strings as text: entities decoded by the XML",
         dist("<localization><strings language=\"English\">\"SU_TITLE\" = \"Boot Camp &amp; more\";\n"
              "\"SU_VERS\" = \"  6.0.6133\n\";</strings></localization>"),
         "title='Boot Camp & more' version='6.0.6133'"},
        {"in CDATA the text is as written",
         dist(strings("\"SU_TITLE\" = \"A &amp; B\";")), "title='A &amp; B' version=none"},
        {"escapes, single quotes, comments",
         dist(strings("/* \"SU_VERS\" = \"0\"; */ \"SU_TITLE\" = \"Boot \\\"Camp\\\" C:\\\\ 5\"; // note\n"
                      "'SU_VERS' = '5.1';")),
         "title='Boot \"Camp\" C:\\ 5' version='5.1'"},
        {"a key inside another value is not an entry",
         dist(strings("\"SU_DESCRIPTION\" = '<p>\"SU_VERS\" = \"1.0\";</p>';\n\"SU_VERS\" = \"2.0\";")),
         "title=none version='2.0'"},
        {"a malformed entry is skipped up to the next line",
         dist(strings("\"SU_TITLE\" = Boot Camp;\n\"SU_DESCRIPTION\" = 'It's';\n\"SU_VERS\" = \"3.1\";")),
         "title=none version='3.1'"},
        {"English strings only, in any of their names",
         dist(strings("\"SU_TITLE\" = \"Logiciel\";\"SU_VERS\" = \"9\";", "French") +
              strings("\"SU_TITLE\" = \"Boot Camp\";", "en") + strings("\"SU_VERS\" = \"4.1\";", "en_US")),
         "title='Boot Camp' version='4.1'"},
        {"no English strings: those naming no language count, others not",
         dist("<localization><strings>\"SU_TITLE\" = \"Plain\";</strings></localization>" +
              strings("\"SU_VERS\" = \"9\";", "German")),
         "title='Plain' version=none"},
        {"blank strings count as missing",
         dist("<title>Fallback</title><pkg-ref id=\"a\" version=\" \"/><pkg-ref id=\"b\" version=\"1.2\"/>" +
              strings("\"SU_TITLE\" = \" \";\"SU_VERS\" = \"\";")),
         "title='Fallback' version='1.2'"},
        {"a title text that is not a key name stays", dist("<title>BOOTCAMP5</title>"),
         "title='BOOTCAMP5' version=none"},
        {"the first title element only", dist("<title>SU_TITLE</title><title>Second</title>"),
         "title=none version=none"},
        {"not XML at all", "\"SU_TITLE\" = \"Boot Camp\";\n\"SU_VERS\" = \"5.1\";", "title=none version=none"},
        {"malformed XML yields nothing", dist("<title>Boot Camp</title><pkg-ref version=\"5.1\">"),
         "title=none version=none"},
        {"UTF-16 with a byte-order mark",
         utf16le("<?xml version=\"1.0\" encoding=\"utf-16\"?><a><title>Boot Camp \xE9</title>"
                 "<pkg-ref version=\"6.1\"/></a>"),
         "title='Boot Camp \xC3\xA9' version='6.1'"},
    };
    // English, en and en_US all count as English; strings naming no language count only when no
    // English block exists.
    for (const Case& c : cases) EXPECT_EQ(describe(distributionFacts(c.document)), c.facts) << c.name;
}

TEST(DistributionFacts, HostileDocumentsEndQuicklyWithWhatTheyHold) {
    struct Case {
        const char* name;
        std::string document;
        std::string facts;
    };
    // big is 1 MiB (1048576 bytes) of filler for the unterminated and oversized cases.
    const size_t big = 1 << 20;
    std::string deep;
    // 200000 unclosed elements leave the document malformed, so nothing is read despite the title.
    for (size_t i = 0; i < 200000; ++i) deep += "<a>";
    // An unterminated quote loses the entry it opens, and an unterminated comment keeps what came
    // before it. Declared entities stay literal as &y;, bytes that are not valid UTF-8 pass into
    // the title unchanged, a NUL makes the document unreadable, and a 1 MiB title is kept whole.
    const Case cases[] = {
        {"deep nesting, never closed", deep + "<title>x</title>", "title=none version=none"},
        {"deep nesting, closed",
         "<r>" + std::string(100000, ' ') + "<title>T</title>" + [] {
             std::string s;
             // 100000 levels that do close, so the document is well formed and its title T is
             // found.
             for (int i = 0; i < 100000; ++i) s += "<b>";
             for (int i = 0; i < 100000; ++i) s += "</b>";
             return s;
         }() + "</r>",
         "title='T' version=none"},
        {"unterminated CDATA", dist(strings("") + "<title>T</title><![CDATA[" + std::string(big, 'x')),
         "title=none version=none"},
        {"unterminated quote in the strings", dist(strings("\"SU_VERS\" = \"" + std::string(big, 'v'))),
         "title=none version=none"},
        {"unterminated comment in the strings", dist(strings("\"SU_VERS\" = \"1\"; /*" + std::string(big, '*'))),
         "title=none version='1'"},
        {"a million broken lines", dist(strings([&] {
             std::string s;
             // 300000 malformed entries, each skipped up to the next line, before the one valid
             // SU_VERS.
             for (int i = 0; i < 300000; ++i) s += "\"a\" = ;\n";
             return s + "\"SU_VERS\" = \"7\";";
         }())),
         "title=none version='7'"},
        {"many elements and attributes", dist([&] {
             std::string s;
             // 100000 pkg-refs without a version, so the first one that has a version comes last.
             for (int i = 0; i < 100000; ++i) s += "<pkg-ref a=\"1\" b=\"2\" c=\"3\"/>";
             return s + "<pkg-ref version=\"8\"/>";
         }()),
         "title=none version='8'"},
        {"entity declarations are not expanded",
         "<!DOCTYPE a [<!ENTITY x \"xxxxxxxxxx\"><!ENTITY y \"&x;&x;&x;&x;&x;&x;&x;&x;&x;&x;\">]>"
         "<a><title>&y;&y;</title></a>",
         "title='&y;&y;' version=none"},
        {"invalid UTF-8 passes into the title", "<a><title>A\xFF\xC3(B</title><pkg-ref version=\"1\"/></a>",
         "title='A\xFF\xC3(B' version='1'"},
        {"a NUL byte, which XML does not allow",
         std::string("<a><title>A</title><pkg-ref version=\"1\0x\"/></a>", 43), "title=none version=none"},
        {"a huge title", "<a><title>" + std::string(big, 't') + "</title></a>",
         "title='" + std::string(big, 't') + "' version=none"},
        {"empty input", "", "title=none version=none"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(distributionFacts(c.document)), c.facts) << c.name;
}

std::string gzip(const std::string& data) {
    z_stream zs{};
    // Adding 16 to MAX_WBITS asks zlib for the gzip wrapper rather than the zlib one.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is the largest possible output, so one deflate call with Z_FINISH completes,
    // and resize then trims the string to total_out.
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(MetadataVersion, Table) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>CFBundleShortVersionString</key><string> 5.1.5769 </string>"
        "<key>localization</key><dict/></dict></plist>";
    // plistlib's binary form of {"CFBundleShortVersionString": "6.1"}.
    const std::string binary(
        "bplist00\xD1\x01\x02\x5F\x10\x1A" "CFBundleShortVersionString" "\x53" "6.1" "\x08\x0B\x28"
        "\0\0\0\0\0\0\x01\x01\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x2C",
        79);
    struct Case {
        const char* name;
        std::string bytes;
        std::string version;
    };
    // A valid property list whose key is missing, not a string, or blank gives none, as does any
    // input that cannot be read; gzip is recognised and undone first.
    const Case cases[] = {
        {"XML", xml, "'5.1.5769'"},
        {"binary", binary, "'6.1'"},
        {"gzip'd", gzip(xml), "'5.1.5769'"},
        {"key missing", "<plist><dict><key>Other</key><string>1</string></dict></plist>", "none"},
        {"not a string", "<plist><dict><key>CFBundleShortVersionString</key><integer>5</integer></dict></plist>",
         "none"},
        {"blank", "<plist><dict><key>CFBundleShortVersionString</key><string> </string></dict></plist>", "none"},
        {"root not a dictionary", "<plist><array><string>5.1</string></array></plist>", "none"},
        {"not a property list", "<html>not found</html>", "none"},
        {"truncated", xml.substr(0, xml.size() / 2), "none"},
        {"broken gzip", "\x1f\x8b\x08\x00garbage", "none"},
        {"empty", "", "none"},
    };
    for (const Case& c : cases) EXPECT_EQ(show(metadataVersion(c.bytes)), c.version) << c.name;
}

TEST(CompareVersions, DottedNumbersThenText) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Parts are compared as whole numbers of any length, so leading zeros vanish and 23-digit
    // values still order. Missing or empty parts count as 0. A part that is not wholly a number
    // sorts after every number, and such parts compare with each other as text.
    const Case cases[] = {
        {"5.1.5769", "5.1.5621", 1},
        {"5.1.5621", "4.0.4033", 1},
        {"6.1", "6.1.0", 0},
        {"6.1.0.0", "6", 1},
        {"6", "6.0.0", 0},
        {"10.0", "9.9", 1},
        {"5.1.10", "5.1.9", 1},
        {"007", "7", 0},
        {"1.01", "1.1", 0},
        {"99999999999999999999999", "99999999999999999999998", 1},
        {"100000000000000000000000000000", "9", 1},
        {"6.1.beta", "6.1.9999", 1},
        {"6.1.beta", "6.1", 1},
        {"6.1.alpha", "6.1.beta", -1},
        {"6.1a", "6.1", 1},
        // A part that is not a number as a whole comes after every number.
        {"6.1a", "6.2", 1},
        {"a", "0", 1},
        {"", "0", 0},
        {"5..1", "5.0.1", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Swapping the arguments must negate the result, so every row checks both directions and
        // results must be exactly -1, 0 or 1.
        EXPECT_EQ(compareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

CandidateProduct candidate(const std::string& id, std::optional<std::string> version,
                           std::optional<int64_t> posted = std::nullopt) {
    // A PostDate entry is added only when posted is given, so candidates without one test the
    // no-date rule.
    CandidateProduct c{id, {}};
    if (posted) c.product.push_back(PlistEntry{"PostDate", PlistValue{PlistDate{*posted, 0, false}}});
    c.version = std::move(version);
    return c;
}

TEST(HighestVersion, VersionThenLaterPostDateThenCatalogOrder) {
    struct Case {
        const char* name;
        std::vector<CandidateProduct> candidates;
        std::string chosen;
    };
    // The highest known version wins regardless of date, and unknown versions are skipped. Among
    // equal versions, 6.1 and 6.1.0 included, the later post date wins, a date beats none, and
    // otherwise the earlier candidate wins.
    const Case cases[] = {
        {"highest version against the dates",
         {candidate("new", "4.0.4033", 2000), candidate("old", "5.1.5769", 1000), candidate("mid", "5.1.5621", 1500)},
         "old"},
        {"unknown versions are passed over", {candidate("a", std::nullopt, 9000), candidate("b", "1.0", 1)}, "b"},
        {"none known", {candidate("a", std::nullopt, 1), candidate("b", std::nullopt, 2)}, "none"},
        {"equal versions: the later post date", {candidate("a", "6.1", 1000), candidate("b", "6.1.0", 2000)}, "b"},
        {"equal versions: a date beats none", {candidate("a", "6.1"), candidate("b", "6.1", 5)}, "b"},
        {"equal versions and dates: the first", {candidate("a", "6.1", 5), candidate("b", "6.1", 5)}, "a"},
        {"equal versions, no dates: the first", {candidate("a", "6.1"), candidate("b", "6.1")}, "a"},
    };
    for (const Case& c : cases) {
        // highestVersion returns nullptr when no candidate has a known version, and that is shown
        // as none.
        const CandidateProduct* best = highestVersion(c.candidates);
        EXPECT_EQ(best ? best->prod_id : "none", c.chosen) << c.name;
    }
}

}  // namespace
}  // namespace dromlin
