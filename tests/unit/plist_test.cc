/*
 * Tests the property-list code. parsePropertyList builds a tree from XML or binary bytes,
 * streamPropertyList walks the same bytes in one pass through a PlistStream, and writePropertyList
 * writes a tree in either form. render flattens a tree into one line with its types spelled out,
 * so whole documents compare as strings. Binary documents are assembled byte by byte to reach
 * trailers, offset tables, references, cycles and depth limits, and each malformed input must be
 * refused by both readers with the same message. Date tests run under a far time zone so that any
 * use of local time would show.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/datetime.h"
#include "platform/plist.h"

namespace dromlin {
namespace {

std::string readFixture(const std::string& name) {
    // Opened in binary mode so that bplist bytes and XML line ends reach the parser unchanged.
    std::ifstream in(std::string(DROMLIN_TEST_DATA) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One line per tree, types spelled out, so a whole document compares at once.
std::string render(const PlistValue& value) {
    struct Visitor {
        // Strings are quoted without escaping, which is why expectedTree shows the embedded double
        // quotes bare.
        std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
        std::string operator()(int64_t i) const { return "int:" + std::to_string(i); }
        std::string operator()(uint64_t u) const { return "uint:" + std::to_string(u); }
        std::string operator()(double d) const {
            char buf[64];
            // Without a format argument, std::to_chars writes the shortest text that reads back to
            // the same double. That gives "1.5", "-0.25" and "1e+300" in expectedTree.
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            return "real:" + std::string(buf, r.ptr);
        }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(const PlistDate& d) const {
            // "/whole" marks a date with no fractional part, so losing a fraction or inventing one
            // both change the rendered text.
            return "date:" + formatDate(d) + (d.has_fraction ? "" : "/whole");
        }
        std::string operator()(const PlistData& d) const {
            // Two lowercase hex digits per byte, high nibble first. For example, 0xfe becomes
            // "fe".
            static const char hex[] = "0123456789abcdef";
            std::string out = "data:";
            for (unsigned char c : d.bytes) {
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            return out;
        }
        std::string operator()(const PlistArray& a) const {
            std::string out = "[";
            for (size_t i = 0; i < a.size(); ++i) out += (i ? "," : "") + render(a[i]);
            return out + "]";
        }
        std::string operator()(const PlistDict& d) const {
            std::string out = "{";
            // A PlistDict is indexed as a sequence of pairs, so rendering keeps the document's key
            // order and would show a repeated key twice.
            for (size_t i = 0; i < d.size(); ++i) out += (i ? "," : "") + d[i].first + "=" + render(d[i].second);
            return out + "}";
        }
    };
    return std::visit(Visitor{}, value.v);
}

// A time zone far from UTC for the test's lifetime, so a zone shift would show.
class FarZone : public ::testing::Test {
  protected:
    void SetUp() override {
        // The optional tells "TZ was unset" apart from "TZ was empty", so TearDown can restore
        // exactly what was there.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        setenv("TZ", "Pacific/Kiritimati", 1);
        tzset();
    }
    void TearDown() override {
        // tzset runs again after restoring, so later tests read the original zone and not the far
        // one.
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> saved_;
};

std::string expectedTree(const std::string& dates) {
    // Both fixtures hold this tree and differ only in their dates, which the caller supplies. Keys
    // come in document order: zulu first, alpha last, with alpha also reused deeper inside nested.
    // The integers reach both int64 limits, and the one value above INT64_MAX renders as uint.
    return "{zulu=\"first key\","
           "nested={yankee={whiskey=\"deep\",alpha=[int:1,\"two\",{victor=true}]},bravo=[],xray={}},"
           "strings=[\"h\u00e9llo w\u00f6rld \u2713 \U0001F600\",\"<tag> & \"quotes\" 'apostrophe'\",\"\","
           "\"  leading and trailing blanks  \"],"
           "integers=[int:0,int:1,int:-1,int:-9223372036854775808,int:9223372036854775807,int:4294967296,"
           "uint:18446744073709551615],"
           "reals=[real:1.5,real:-0.25,real:1e+300],"
           "booleans=[true,false],"
           "dates=[" + dates + "],"
           "data=data:0001fe62696e617279ff,"
           "alpha=\"last key\"}";
}

TEST_F(FarZone, XmlFixtureKeepsOrderTypesAndWholeSecondDates) {
    PlistValue v = parsePropertyList(readFixture("values.plist"));
    // The writer drops fractions of a second in the XML form.
    EXPECT_EQ(render(v), expectedTree("date:2019-03-25 17:00:00/whole,date:2019-03-25 17:00:00/whole,"
                                      "date:1999-12-31 23:59:58/whole,date:2000-12-31 23:59:59/whole,"
                                      "date:1970-01-01 00:00:00/whole,date:9000-01-01 00:00:00/whole"));
    const PlistArray* dates = asArray(*dictGet(*asDict(v), "dates"));
    ASSERT_NE(dates, nullptr);
    // seconds counts from 1970 in UTC, as the 1970 entry reading 0 shows, so the far zone must not
    // shift it.
    EXPECT_EQ(asDate((*dates)[0])->seconds, 1553533200);
    EXPECT_EQ(asDate((*dates)[4])->seconds, 0);
}

TEST_F(FarZone, BinaryFixtureKeepsOrderTypesAndFractions) {
    PlistValue v = parsePropertyList(readFixture("values.bplist"));
    EXPECT_EQ(render(v), expectedTree("date:2019-03-25 17:00:00/whole,date:2019-03-25 17:00:00.123456,"
                                      "date:1999-12-31 23:59:58.500000,date:2000-12-31 23:59:59.300000,"
                                      "date:1970-01-01 00:00:00/whole,date:9000-01-01 00:00:00/whole"));
    const PlistArray* dates = asArray(*dictGet(*asDict(v), "dates"));
    ASSERT_NE(dates, nullptr);
    const PlistDate* d = asDate((*dates)[1]);
    EXPECT_EQ(d->seconds, 1553533200);
    EXPECT_EQ(d->micros, 123456);
    // 2000-12-31 23:59:59.3 keeps 978307199 as its whole seconds, while the .3 is held apart in
    // micros.
    EXPECT_EQ(asDate((*dates)[3])->seconds, 978307199);
}

TEST(Plist, XmlDateFractionIsRead) {
    // ".25" is rendered to six digits, as 250000 microseconds.
    PlistValue v = parsePropertyList("<plist><date>2019-03-25T17:00:00.25Z</date></plist>");
    EXPECT_EQ(render(v), "date:2019-03-25 17:00:00.250000");
}

// ---- binary documents built by hand ----

std::string bigEndian(uint64_t v, int n) {
    std::string out(n, '\0');
    // Writes the low n bytes of v, most significant first, and drops any higher bytes. For
    // example, bigEndian(0x263A, 2) gives the bytes 26 3A.
    for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xFF);
    return out;
}

std::string arrayObject(const std::vector<uint64_t>& refs, int ref_size) {
    std::string out;
    // A count below 15 fits in the marker's low nibble, so one reference gives A1. At 15 or more,
    // the marker is AF followed by an eight-byte integer object (marker 13) holding the count.
    if (refs.size() < 15) {
        out += static_cast<char>(0xA0 | refs.size());
    } else {
        out += static_cast<char>(0xAF);
        out += static_cast<char>(0x13);
        out += bigEndian(refs.size(), 8);
    }
    for (uint64_t r : refs) out += bigEndian(r, ref_size);
    return out;
}

std::string dateObject(double since_2001) {
    uint64_t bits;
    // memcpy copies the double's bit pattern into an integer so it can be written big-endian after
    // the date marker 0x33. HandBuiltBinaryIsRead shows that -0.5 reads as 2000-12-31 23:59:59.5,
    // so the value counts seconds from 2001.
    std::memcpy(&bits, &since_2001, sizeof bits);
    std::string out = "\x33";
    out += bigEndian(bits, 8);  // appended, not "..." + string: GCC 12 at -O3 warns of a false overlap
    return out;
}

// Object 0 is the top object; offsets are eight bytes wide.
std::string binaryPlist(const std::vector<std::string>& objects, int ref_size) {
    // The layout is the header, the objects, a table of eight-byte offsets, then a 32-byte
    // trailer. The trailer holds six zero bytes, the offset width, the reference width, the object
    // count, the top object (0) and the table's offset.
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const std::string& o : objects) {
        offsets.push_back(out.size());
        out += o;
    }
    uint64_t table = out.size();
    for (uint64_t off : offsets) out += bigEndian(off, 8);
    out += std::string(6, '\0');
    out += static_cast<char>(8);
    out += static_cast<char>(ref_size);
    return out + bigEndian(objects.size(), 8) + bigEndian(0, 8) + bigEndian(table, 8);
}

// `levels` arrays, each holding the next; the innermost is empty.
std::string nestedBinary(int levels) {
    std::vector<std::string> objects;
    // Object i refers only to object i + 1, using four-byte references, so the depth equals levels
    // while the byte size grows only linearly.
    for (int i = 0; i < levels - 1; ++i) objects.push_back(arrayObject({static_cast<uint64_t>(i + 1)}, 4));
    objects.push_back(arrayObject({}, 4));
    return binaryPlist(objects, 4);
}

// `levels` arrays, each holding the next one twice: 2^levels leaves once expanded.
std::string doublingBinary(int levels) {
    std::vector<std::string> objects;
    for (int i = 0; i < levels; ++i)
        objects.push_back(arrayObject({static_cast<uint64_t>(i + 1), static_cast<uint64_t>(i + 1)}, 1));
    objects.push_back("\x09");
    return binaryPlist(objects, 1);
}

std::string nestedXml(int levels, const std::string& open, const std::string& close) {
    std::string out = "<plist>";
    for (int i = 0; i < levels; ++i) out += open;
    for (int i = 0; i < levels; ++i) out += close;
    return out + "</plist>";
}

TEST(Plist, HandBuiltBinaryIsRead) {
    // Guards the builder that the error cases below rely on.
    std::string bytes = binaryPlist({arrayObject({1, 2, 1}, 1), "\x09", dateObject(-0.5)}, 1);
    EXPECT_EQ(render(parsePropertyList(bytes)),
              "[true,date:2000-12-31 23:59:59.500000,true]");
}

// Reads `bytes` in one pass, building nothing.
void checkInOnePass(const std::string& bytes) {
    // The callback reads nothing, yet the error cases expect this to throw, so the one-pass reader
    // checks the whole document on its own.
    streamPropertyList(bytes, [](PlistStream&) {});
}

// The whole tree, read in one pass.
PlistValue readInOnePass(const std::string& bytes) {
    PlistValue value;
    streamPropertyList(bytes, [&](PlistStream& s) { value = plistRead(s); });
    return value;
}

struct ErrorCase {
    const char* name;
    std::string bytes;
    const char* message_part;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class PlistErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PlistErrors, AreRefusedWithAClearMessage) {
    const ErrorCase& c = GetParam();
    std::string message;
    try {
        PlistValue v = parsePropertyList(c.bytes);
        // FAIL() returns from the test, so when the tree reader accepts the bytes the one-pass
        // check below is skipped.
        FAIL() << "accepted: " << render(v);
    } catch (const PlistError& e) {
        message = e.message;
        EXPECT_NE(e.message.find(c.message_part), std::string::npos) << e.message;
    }
    // Reading in one pass without building refuses the same data with the same words.
    try {
        checkInOnePass(c.bytes);
        ADD_FAILURE() << "the one-pass reader accepted it";
    } catch (const PlistError& e) {
        // Both readers must refuse the bytes with exactly the same message, not just a message
        // containing the same words.
        EXPECT_EQ(e.message, message);
    }
}

std::string withByte(std::string bytes, size_t from_end, unsigned char value) {
    // Counted from the end so that trailer fields can be reached at fixed distances; from_end 1 is
    // the last byte.
    bytes[bytes.size() - from_end] = static_cast<char>(value);
    return bytes;
}

// The bytes lay out as follows: the header at 0..7, the array A1 01 at 8, true at 10, the offset
// table at 11..26, and the trailer at 27..58, for 59 bytes. From the end, 26 is the offset width,
// 25 the reference width, 9 the last byte of the top object, and 2 a high byte of the table
// offset.
const std::string SMALL_BINARY = binaryPlist({arrayObject({1}, 1), "\x09"}, 1);
const std::string X = "<plist>";
const std::string Y = "</plist>";

// The name generator turns each case's name into its test name. gtest accepts only letters, digits
// and underscores there, which is why the names use underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlistErrors,
    ::testing::Values(
        ErrorCase{"not_a_plist", "hello, world", "XML error"},
        ErrorCase{"empty", "", "XML error"},
        ErrorCase{"truncated_xml", "<plist><dict><key>a</key><string>b", "XML error"},
        ErrorCase{"wrong_root", "<array><string>x</string></array>", "root element is <array>"},
        ErrorCase{"empty_plist", X + Y, "empty property list"},
        ErrorCase{"key_without_value", X + "<dict><key>lonely</key></dict>" + Y, "key 'lonely' has no value"},
        ErrorCase{"value_without_key", X + "<dict><string>x</string></dict>" + Y, "expected <key>"},
        ErrorCase{"unknown_element", X + "<array><float>1</float></array>" + Y, "unknown element <float>"},
        ErrorCase{"integer_letters", X + "<integer>12a</integer>" + Y, "invalid integer '12a'"},
        ErrorCase{"integer_empty", X + "<integer></integer>" + Y, "invalid integer"},
        ErrorCase{"integer_too_big", X + "<integer>18446744073709551616</integer>" + Y, "integer out of range"},
        ErrorCase{"integer_too_small", X + "<integer>-9223372036854775809</integer>" + Y, "integer out of range"},
        ErrorCase{"real_letters", X + "<real>1.5x</real>" + Y, "invalid real"},
        ErrorCase{"date_blank_for_T", X + "<date>2019-03-25 17:00:00Z</date>" + Y, "invalid date"},
        ErrorCase{"date_no_zone", X + "<date>2019-03-25T17:00:00</date>" + Y, "invalid date"},
        ErrorCase{"date_words", X + "<date>yesterday</date>" + Y, "invalid date"},
        ErrorCase{"date_month_13", X + "<date>2019-13-01T00:00:00Z</date>" + Y, "date out of range"},
        ErrorCase{"date_day_32", X + "<date>2019-01-32T00:00:00Z</date>" + Y, "date out of range"},
        ErrorCase{"date_feb_29_common_year", X + "<date>2019-02-29T00:00:00Z</date>" + Y, "date out of range"},
        ErrorCase{"date_hour_24", X + "<date>2019-01-01T24:00:00Z</date>" + Y, "date out of range"},
        ErrorCase{"base64_bad_char", X + "<data>AB$C</data>" + Y, "invalid base64"},
        ErrorCase{"base64_after_padding", X + "<data>AA==AA</data>" + Y, "invalid base64"},
        // The whole document's well-formedness comes first, even after a bad value.
        ErrorCase{"xml_error_after_a_bad_value", X + "<array><integer>x</integer><string>a</array>" + Y,
                  "XML error: Start-end tags mismatch"},
        ErrorCase{"nul_in_text", X + std::string("<string>a\0b</string>", 20) + Y, "XML error"},
        ErrorCase{"unclosed_comment", X + "<true/><!-- x" + Y, "XML error"},
        ErrorCase{"invalid_utf8_string", X + "<array><string>ok</string><string>\xC3\x28</string></array>" + Y,
                  "invalid UTF-8 in <string> at offset 34"},
        ErrorCase{"surrogate_reference", X + "<dict><key>&#xD800;</key><true/></dict>" + Y, "invalid UTF-8 in <key>"},
        ErrorCase{"xml_nested_arrays", nestedXml(100000, "<array>", "</array>"), "nested"},
        ErrorCase{"xml_nested_dicts", nestedXml(100000, "<dict><key>k</key>", "</dict>"), "nested"},
        ErrorCase{"xml_one_past_limit", nestedXml(PLIST_MAX_DEPTH + 1, "<array>", "</array>"), "nested"},
        ErrorCase{"binary_other_version", "bplist15" + SMALL_BINARY.substr(8), "unsupported binary"},
        ErrorCase{"binary_too_short", "bplist00\x09", "too short"},
        ErrorCase{"binary_offset_size_0", withByte(SMALL_BINARY, 26, 0), "bad trailer"},
        ErrorCase{"binary_ref_size_9", withByte(SMALL_BINARY, 25, 9), "bad trailer"},
        ErrorCase{"binary_table_past_end", withByte(SMALL_BINARY, 2, 0xF0), "bad offset table"},
        ErrorCase{"binary_top_past_objects", withByte(SMALL_BINARY, 9, 2), "bad offset table"},
        // The offset table starts at 11; its first entry's low byte is at 18.
        ErrorCase{"binary_object_offset_past_end", SMALL_BINARY.substr(0, 18) + "\x7F" + SMALL_BINARY.substr(19),
                  "offset past the objects"},
        ErrorCase{"binary_reference_past_objects", binaryPlist({arrayObject({7}, 1), "\x09"}, 1),
                  "reference past the objects"},
        ErrorCase{"binary_refers_to_itself", binaryPlist({arrayObject({0}, 1)}, 1), "refers back to itself"},
        ErrorCase{"binary_cycle_of_two", binaryPlist({arrayObject({1}, 1), arrayObject({0}, 1)}, 1),
                  "refers back to itself"},
        ErrorCase{"binary_nested_100000", nestedBinary(100000), "nested"},
        ErrorCase{"binary_one_past_limit", nestedBinary(PLIST_MAX_DEPTH + 1), "nested"},
        ErrorCase{"binary_shared_containers_multiplying", doublingBinary(40), "same containers"},
        ErrorCase{"binary_date_far_future", binaryPlist({arrayObject({1}, 1), dateObject(1e13)}, 1),
                  "date out of range"},
        ErrorCase{"binary_date_far_past", binaryPlist({arrayObject({1}, 1), dateObject(-1e13)}, 1),
                  "date out of range"},
        ErrorCase{"binary_date_nan", binaryPlist({arrayObject({1}, 1), dateObject(std::nan(""))}, 1),
                  "date out of range"},
        ErrorCase{"binary_int128_beyond_uint64",
                  binaryPlist({arrayObject({1}, 1), "\x14" + bigEndian(1, 8) + bigEndian(0, 8)}, 1),
                  "integer out of range"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// UTF-16LE of text of the Basic Multilingual Plane.
std::string utf16le(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = c < 0x80 ? c : c < 0xE0 ? c & 0x1F : c & 0x0F;
        // Worked example: é is C3 A9. The lead byte gives cp = 3, then (3 << 6) | 0x29 = 0xE9,
        // which is written as E9 00.
        for (int more = c < 0x80 ? 0 : c < 0xE0 ? 1 : 2; more > 0; --more) cp = (cp << 6) | (utf8[++i] & 0x3F);
        out += static_cast<char>(cp & 0xFF);
        out += static_cast<char>(cp >> 8);
    }
    return out;
}

// XML in the forms writers produce and in forms only pugixml takes: either
// way the one-pass reader yields what the tree reader does.
TEST(Plist, OnePassReadsEveryXmlFormAsTheTreeReaderDoes) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* tree;
    };
    const std::string DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    // Expected folding: CR LF and lone CR become LF, even inside a key. Comments vanish and CDATA
    // is kept verbatim. Unknown or unterminated entity text is kept as it stands. Latin-1 and
    // UTF-16 input come out as UTF-8, and anything after the top value is ignored.
    const Case cases[] = {
        {"references", X + "<string>a&amp;b&lt;&gt;&quot;&apos;&#233;&#x1F600;</string>" + Y,
         "\"a&b<>\"'\u00e9\U0001F600\""},
        {"line_ends", X + "<dict><key>k\r</key><string>a\r\nb\rc</string></dict>" + Y, "{k\n=\"a\nb\nc\"}"},
        {"blank_text", X + "<string> \t\n </string>" + Y, "\" \t\n \""},
        {"empty_forms", X + "<array><string/><string></string><dict/><array></array><true></true><false/></array>" + Y,
         "[\"\",\"\",{},[],true,false]"},
        {"comments_between", "<!--a-->" + X + "<!--b--><dict><!--c--><key>k</key><!--d--><true/><!--e--></dict><!--f-->" +
                                 Y + "<!--g-->\n",
         "{k=true}"},
        {"attributes", "<plist version=\"1.0\"><dict x='1' y=\"2\"><key z=\"\">k</key><string w='v'>v</string></dict>" + Y,
         "{k=\"v\"}"},
        {"declaration_forms", "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8' standalone='yes' ?>\n"
                              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" 'x.dtd'>" +
                                  X + "<string>a</string></plist >",
         "\"a\""},
        {"cdata", X + "<string>x<![CDATA[<y>&amp;]]>z</string>" + Y, "\"x<y>&amp;z\""},
        {"comment_in_text", X + "<string>a<!-- c -->b</string>" + Y, "\"ab\""},
        {"text_between_entries", X + "<dict>junk<key>k</key>more<string>v</string>tail</dict>" + Y, "{k=\"v\"}"},
        {"values_after_the_top_one", X + "<string>a</string><integer>x</integer>" + Y + "<plist/>trailing", "\"a\""},
        {"unknown_entity_kept", X + "<string>&nbsp;&amp &</string>" + Y, "\"&nbsp;&amp &\""},
        {"latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + X + "<string>\xE9</string>" + Y, "\"\u00e9\""},
        {"utf16", utf16le("\uFEFF<plist><string>\u00e9</string></plist>"), "\"\u00e9\""},
        {"internal_subset", "<!DOCTYPE plist [<!ENTITY e \"x\">]>" + X + "<true/>" + Y, "true"},
        {"processing_instruction", DECL + X + "<?pi x?><true/>" + Y, "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both readers must render each case to the same text.
        EXPECT_EQ(render(readInOnePass(c.bytes)), c.tree);
        EXPECT_EQ(render(parsePropertyList(c.bytes)), c.tree);
    }
}

TEST(Plist, NestingUpToTheLimitIsRead) {
    // Exactly PLIST_MAX_DEPTH levels must be read, while one more is refused in the error cases.
    EXPECT_NO_THROW(parsePropertyList(nestedXml(PLIST_MAX_DEPTH, "<array>", "</array>")));
    EXPECT_NO_THROW(parsePropertyList(nestedBinary(PLIST_MAX_DEPTH)));
}

TEST(Plist, EveryTruncationIsRefused) {
    std::string xml = readFixture("values.plist");
    size_t end = xml.rfind("</plist>");
    ASSERT_NE(end, std::string::npos);
    // XML prefixes stop before the closing </plist>. Every shorter prefix, including the empty
    // one, must be refused by both readers.
    for (size_t n = 0; n < end; ++n) {
        EXPECT_THROW(parsePropertyList(xml.substr(0, n)), PlistError) << n;
        EXPECT_THROW(checkInOnePass(xml.substr(0, n)), PlistError) << n;
    }
    std::string bin = readFixture("values.bplist");
    // Binary prefixes run over every length below the full size, so they cut the trailer, the
    // offset table and the objects in turn.
    for (size_t n = 0; n < bin.size(); ++n) {
        EXPECT_THROW(parsePropertyList(bin.substr(0, n)), PlistError) << n;
        EXPECT_THROW(checkInOnePass(bin.substr(0, n)), PlistError) << n;
    }
}

// ---- documents read in one pass ----

// "key=kind" for each entry of the dictionary that comes next, its values passed unread.
std::string entriesOf(PlistStream& s) {
    std::string out;
    plistEnterDict(s);
    std::string_view key;
    while (plistNextKey(s, key)) {
        // Indexing by the kind's integer value requires plistNextKind to return one of four kinds
        // in this order.
        const char* kinds[] = {"dict", "array", "string", "other"};
        // Appended piece by piece: gcc 12 at -O3 warns falsely about the concatenation.
        if (!out.empty()) out += ",";
        // plistNextKind only looks at the value. The next plistNextKey passes it unread.
        out.append(key).append("=").append(kinds[static_cast<int>(plistNextKind(s))]);
    }
    return out;
}

std::string readInOnePassEntries(const std::string& bytes) {
    std::string out;
    // Assigned rather than appended, in case the callback runs more than once.
    streamPropertyList(bytes, [&](PlistStream& s) { out = entriesOf(s); });
    return out;
}

TEST_F(FarZone, DocumentsAreReadInOnePassInBothForms) {
    for (const char* name : {"values.plist", "values.bplist"}) {
        SCOPED_TRACE(name);
        std::string bytes = readFixture(name);
        EXPECT_EQ(render(readInOnePass(bytes)), render(parsePropertyList(bytes)));
        std::string keys, yankee, xray, alpha;
        streamPropertyList(bytes, [&](PlistStream& s) {
            // ASSERT inside the lambda only returns from the lambda. The checks after
            // streamPropertyList still run.
            ASSERT_EQ(plistNextKind(s), PlistKind::Dict);
            plistEnterDict(s);
            std::string_view key;
            while (plistNextKey(s, key)) {
                if (!keys.empty()) keys += ",";
                keys.append(key);
                // Only alpha's value is consumed with plistRead. Every other value is left for
                // plistNextKey to pass over.
                if (key == "alpha") alpha = render(plistRead(s));
                if (key != "nested") continue;
                plistEnterDict(s);
                ASSERT_TRUE(plistNextKey(s, key));
                ASSERT_EQ(key, "yankee");
                // Passed unread, then built from where it stood.
                PlistRef ref = plistHere(s);
                plistSkip(s);
                ASSERT_TRUE(plistNextKey(s, key));
                ASSERT_EQ(key, "bravo");
                ASSERT_EQ(plistNextKind(s), PlistKind::Array);
                // yankee is rebuilt from its saved reference after the stream has already moved on
                // to bravo.
                yankee = render(plistValueAt(s, ref));
                ASSERT_TRUE(plistNextKey(s, key));
                xray = entriesOf(s);
                // xray was entered and read to its end as an empty dict, leaving nested with no
                // more keys. The outer loop then carries on with strings.
                EXPECT_FALSE(plistNextKey(s, key));
            }
        });
        EXPECT_EQ(keys, "zulu,nested,strings,integers,reals,booleans,dates,data,alpha");
        EXPECT_EQ(yankee, "{whiskey=\"deep\",alpha=[int:1,\"two\",{victor=true}]}");
        EXPECT_EQ(xray, "");
        EXPECT_EQ(alpha, "\"last key\"");
    }
}

TEST(Plist, OnePassKeepsRepeatedKeysAndTheirOrder) {
    // In XML, a key's text may come in pieces.
    EXPECT_EQ(readInOnePassEntries("<plist><dict><key>a</key><string>1</string><key>b<![CDATA[c]]></key><array/>"
                                   "<key>a</key><dict/></dict></plist>"),
              "a=string,bc=array,a=dict");
    // A binary dictionary whose first two keys are one string object; the third is in UTF-16.
    std::string dict = "\xD3" + std::string("\x01\x01\x04\x02\x03\x05", 6);
    EXPECT_EQ(readInOnePassEntries(binaryPlist({dict, "\x51" "a", "\x09", "\x08", "\x61" + bigEndian(0x263A, 2),
                                                "\x10\x07"},
                                               1)),
              "a=other,a=other,\u263a=other");
}

TEST(Plist, AReadTheQuickReaderCannotFinishStartsAgainFromTheTop) {
    // The writers' form up to a CDATA section in the last value: read once in
    // part, then again whole through pugixml.
    std::string bytes = readFixture("values.plist");
    size_t last = bytes.rfind("<string>last key</string>");
    ASSERT_NE(last, std::string::npos);
    // 25 is the length of "<string>last key</string>". Only the text changes: a CDATA piece now
    // stands where the quick reader has to give up.
    bytes.replace(last, 25, "<string><![CDATA[last]]> key</string>");
    int calls = 0;
    std::string keys;
    streamPropertyList(bytes, [&](PlistStream& s) {
        ++calls;
        keys = entriesOf(s);
    });
    // The callback ran twice, so callbacks must be able to start over. The second run's keys
    // replace the first's.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(keys, "zulu=string,nested=dict,strings=array,integers=array,reals=array,booleans=array,dates=array,"
                    "data=other,alpha=string");
}

// What the mirror writes: each fixture written in either form reads back as the same tree.
TEST_F(FarZone, WrittenDocumentsReadBackAsTheSameTreeInBothForms) {
    for (const char* name : {"values.plist", "values.bplist"}) {
        PlistValue original = parsePropertyList(readFixture(name));
        for (PlistForm form : {PlistForm::Xml, PlistForm::Binary}) {
            SCOPED_TRACE(std::string(name) + (form == PlistForm::Xml ? " as XML" : " as binary"));
            std::string written = writePropertyList(original, form);
            // plistForm must recognise the form that was asked for in the written bytes.
            EXPECT_EQ(plistForm(written), form);
            EXPECT_EQ(render(parsePropertyList(written)), render(original));
        }
    }
}

TEST(PlistWriter, ValuesAtTheEdgesOfEachFormReadBack) {
    PlistDict dict;
    // Carriage returns must survive the XML round trip, although the line_ends case shows that a
    // raw CR is folded to LF on reading.
    dict.push_back({"text & <markup>\r\n\t", PlistValue{std::string("caf\xc3\xa9 \xf0\x9f\x8d\x8e <&> \r")}});
    dict.push_back({"numbers", PlistValue{PlistArray{PlistValue{int64_t{-1}}, PlistValue{INT64_MIN},
                                                      PlistValue{INT64_MAX}, PlistValue{uint64_t{UINT64_MAX}},
                                                      PlistValue{0.1}, PlistValue{-2.5e300}, PlistValue{true}}}});
    dict.push_back({"empty", PlistValue{PlistArray{PlistValue{PlistDict{}}, PlistValue{PlistArray{}},
                                                    PlistValue{std::string()}, PlistValue{PlistData{}}}}});
    // The length argument keeps the leading NUL, which a plain C string would end at.
    dict.push_back({"data", PlistValue{PlistData{std::string("\0\x01\xff\x80" "ab", 6)}}});
    // Counts of 15 and more take an integer after the marker; more than 255 objects take wider references.
    PlistArray long_array;
    // 300 strings whose lengths cycle through 0..39, so many values repeat.
    for (int i = 0; i < 300; ++i) long_array.push_back(PlistValue{std::string(static_cast<size_t>(i % 40), 'x')});
    dict.push_back({"long", PlistValue{long_array}});
    PlistValue value{dict};
    for (PlistForm form : {PlistForm::Xml, PlistForm::Binary}) {
        SCOPED_TRACE(form == PlistForm::Xml ? "XML" : "binary");
        // The value written in each form must render, once read back, exactly as it did before
        // writing.
        EXPECT_EQ(render(parsePropertyList(writePropertyList(value, form))), render(value));
    }
}

}  // namespace
}  // namespace dromlin
