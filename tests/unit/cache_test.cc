/*
 * Tests the cache's on-disk records and the decisions made from them. PackageMeta and KeptCatalog
 * texts must read back exactly what was written and refuse every variation the writer never
 * produces. judgeCachedPackage and planResume are checked as tables of cases, each row naming its
 * situation and the expected verdict or resume plan. FileLock is checked for exclusion between two
 * holders of one path and release on destruction.
 */
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "cache/cache.h"

namespace dromlin {
namespace {

const std::string URL = "http://cdn.example/041-1/BootCampESD.pkg";
// Forty lower-case hex characters: the only digest shape the parser accepts, as the upper-case,
// short and non-hex cases below show.
const std::string DIGEST = "0123456789abcdef0123456789abcdef01234567";

// Every field is set and size equals length, so this one record passes every check in the verdict
// and resume tables unless a case changes it.
PackageMeta fullMeta() {
    return PackageMeta{URL, 5000, DIGEST, 5000, "\"abc\"", "Tue, 01 Dec 2026 10:00:00 GMT"};
}

TEST(PackageMeta, ReadsBackWhatIsWritten) {
    // Besides the full record, the extremes: -1 and empty strings for everything unknown, and 0
    // with INT64_MAX, the largest length accepted, since one past it is refused below.
    for (const PackageMeta& m : {fullMeta(), PackageMeta{URL, -1, "", -1, "", ""},
                                 PackageMeta{URL, 0, "", INT64_MAX, "W/\"weak\"", ""}}) {
        std::string text = formatPackageMeta(m);
        std::optional<PackageMeta> back = parsePackageMeta(text);
        ASSERT_TRUE(back) << text;
        // Re-formatting the parsed record must give the same text byte for byte, not merely equal
        // fields.
        EXPECT_EQ(formatPackageMeta(*back), text);
        EXPECT_EQ(std::tie(back->url, back->size, back->digest, back->length, back->etag, back->last_modified),
                  std::tie(m.url, m.size, m.digest, m.length, m.etag, m.last_modified));
    }
    // Pins the layout: a magic line with its version, then one "key value" line per field in fixed
    // order, each ending in a newline.
    EXPECT_EQ(formatPackageMeta(fullMeta()),
              "dromlin package 1\nurl " + URL + "\nsize 5000\ndigest " + DIGEST +
                  "\nlength 5000\netag \"abc\"\nlast-modified Tue, 01 Dec 2026 10:00:00 GMT\n");
}

TEST(PackageMeta, RefusesWhatItDidNotWrite) {
    const std::string good = formatPackageMeta(fullMeta());
    // Each case edits one spot of the good text, so a refusal can only come from that edit.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Values must be printable ASCII with no tab, CR, NUL or DEL; numbers must be plain decimal
    // without sign or leading zero and fit in int64_t; keys must appear once, in order.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"magic alone, no line end", "dromlin package 1"},
        {"another version", replaced("package 1", "package 2")},
        {"another magic", replaced("dromlin package", "dromlin catalog")},
        {"no URL", "dromlin package 1\nsize 5\n"},
        {"unknown key", good + "owner root\n"},
        {"a key twice", good + "etag \"other\"\n"},
        {"key without a value", replaced("etag \"abc\"", "etag")},
        {"empty value", replaced("etag \"abc\"", "etag ")},
        {"last line without its end", good.substr(0, good.size() - 1)},
        {"carriage return in a value", replaced("\"abc\"", "\"abc\"\r")},
        {"header smuggled into a value", replaced("\"abc\"", "\"abc\"\r\nX-Evil: 1")},
        {"tab in a value", replaced("\"abc\"", "\"a\tbc\"")},
        {"NUL in a value", replaced("\"abc\"", std::string("\"a\0bc\"", 6))},
        {"DEL in a value", replaced("\"abc\"", "\"a\x7f" "bc\"")},
        {"non-ASCII in a value", replaced("\"abc\"", "\"\xc3\xa9\"")},
        {"negative size", replaced("size 5000", "size -1")},
        {"size with a plus", replaced("size 5000", "size +5000")},
        {"size with a leading zero", replaced("size 5000", "size 05000")},
        {"size not a number", replaced("size 5000", "size 5k")},
        {"size beyond 64 bits", replaced("size 5000", "size 99999999999999999999")},
        {"length just beyond int64_t", replaced("length 5000", "length 9223372036854775808")},
        {"digest in upper case", replaced(DIGEST, "0123456789ABCDEF0123456789ABCDEF01234567")},
        {"digest too short", replaced(DIGEST, DIGEST.substr(1))},
        {"digest not hex", replaced(DIGEST, "g123456789abcdef0123456789abcdef01234567")},
        {"lines out of order", "dromlin package 1\nsize 5000\nurl " + URL + "\n"},
        {"blank line", good + "\n"},
        {"far too long", good + "etag2 " + std::string(20000, 'a') + "\n"},
    };
    // A refusal is an empty optional; the parser never returns a partly filled record.
    for (const auto& [name, text] : cases) EXPECT_FALSE(parsePackageMeta(text)) << name;
}

TEST(PackageMeta, ReadingAFileThatIsNotOneIsNothing) {
    ScratchDirectory dir("dromlin-cache-test-");
    std::string path = joinPath(dir.path, "meta");
    // A missing file and, below, a directory both give nothing rather than throwing.
    EXPECT_FALSE(readPackageMeta(path));  // missing
    writePackageMeta(path, fullMeta());
    ASSERT_TRUE(readPackageMeta(path));
    EXPECT_EQ(readPackageMeta(path)->etag, "\"abc\"");
    createDirectories(joinPath(dir.path, "a-directory"));
    EXPECT_FALSE(readPackageMeta(joinPath(dir.path, "a-directory")));
}

TEST(KeptCatalog, ReadsBackItsBodyAndRefusesTheRest) {
    // Fields here are url, etag, last_modified, kept, body, as the comparison after parsing shows.
    KeptCatalog c{"https://swscan.example/index.sucatalog", "\"e1\"", "", 1765432100, ""};
    const std::string body = "\n<plist>\n\n</plist>";  // blank lines of its own
    // The body's length is written in the header, so the blank lines inside the body cannot be
    // taken for the header's end: "\n<plist>\n\n</plist>" is 1+7+1+1+8 = 18 bytes.
    const std::string good = keptCatalogHeader(c, body.size()) + body;
    EXPECT_EQ(keptCatalogHeader(c, body.size()),
              "dromlin catalog 1\nurl https://swscan.example/index.sucatalog\netag \"e1\"\nkept 1765432100\n"
              "length 18\n\n");
    std::optional<KeptCatalog> back = parseKeptCatalog(good);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body, body);
    EXPECT_EQ(std::tie(back->url, back->etag, back->last_modified, back->kept),
              std::tie(c.url, c.etag, c.last_modified, c.kept));

    // Builds a header from `fields`, its blank line and the same 18-byte body, so each case
    // differs only in its fields.
    auto header = [&](const std::string& fields) { return "dromlin catalog 1\n" + fields + "\n" + body; };
    const std::pair<const char*, std::string> cases[] = {
        {"body cut short", good.substr(0, good.size() - 1)},
        {"body longer", good + "x"},
        {"no blank line", "dromlin catalog 1\nurl x\nkept 1\nlength 0\n"},
        {"no date", header("url x\nlength 18\n")},
        {"no length", header("url x\nkept 1\n")},
        {"no URL", header("kept 1\nlength 18\n")},
        {"date past year 9999", header("url x\nkept 253402300800\nlength 18\n")},
        {"unknown key", header("url x\nkept 1\nlength 18\nsize 3\n")},
        {"header too long", header("url " + std::string(17000, 'u') + "\nkept 1\nlength 18\n")},
        {"not ours at all", "<?xml version=\"1.0\"?><plist></plist>"},
    };
    for (const auto& [name, bytes] : cases) EXPECT_FALSE(parseKeptCatalog(bytes)) << name;
    EXPECT_EQ(keptDate(0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(keptDate(253402300799), "9999-12-31 23:59:59 UTC");
}

TEST(CachedPackage, VerdictTable) {
    // Three catalog states: size and digest known, size only, and neither.
    const CatalogPackage with_digest{URL, 5000, DIGEST}, no_digest{URL, 5000, std::nullopt},
        nothing{URL, std::nullopt, std::nullopt};
    PackageMeta asked = fullMeta();
    // A record made without a digest; the variants below change its URL or drop its validators.
    asked.digest = "";
    PackageMeta moved = asked;
    moved.url = "http://elsewhere.example/BootCampESD.pkg";
    PackageMeta unvalidated = asked;
    unvalidated.etag = unvalidated.last_modified = "";
    PackageMeta only_date = asked;
    only_date.etag = "";
    struct Case {
        const char* name;
        const CatalogPackage* now;
        uint64_t size;
        std::optional<PackageMeta> meta;
        const char* sha1;
        CachedVerdict verdict;
    };
    // With no catalog size the recorded length stands in: 5000 on disk against length 5000 asks
    // the server, 4000 replaces.
    const Case cases[] = {
        {"size and digest match", &with_digest, 5000, std::nullopt, DIGEST.c_str(), CachedVerdict::Use},
        {"digest differs", &with_digest, 5000, fullMeta(), "ffff", CachedVerdict::Replace},
        {"size differs: not even hashed", &with_digest, 4999, fullMeta(), nullptr, CachedVerdict::Replace},
        {"no digest: the server decides", &no_digest, 5000, asked, nullptr, CachedVerdict::AskServer},
        {"no digest, size differs", &no_digest, 5001, asked, nullptr, CachedVerdict::Replace},
        {"no digest, no record", &no_digest, 5000, std::nullopt, nullptr, CachedVerdict::Replace},
        {"no digest, recorded for another URL", &no_digest, 5000, moved, nullptr, CachedVerdict::Replace},
        {"no digest, no validator to ask with", &no_digest, 5000, unvalidated, nullptr, CachedVerdict::Replace},
        {"no digest, a date to ask with", &no_digest, 5000, only_date, nullptr, CachedVerdict::AskServer},
        {"digest gone from the catalog", &no_digest, 5000, fullMeta(), nullptr, CachedVerdict::Replace},
        {"no size either: the recorded length", &nothing, 5000, asked, nullptr, CachedVerdict::AskServer},
        {"no size either, length differs", &nothing, 4000, asked, nullptr, CachedVerdict::Replace},
    };
    for (const Case& c : cases) {
        bool hashed = false;
        // The hash callback marks that it ran; the test requires it to run exactly in the rows
        // with a sha1, so a size mismatch or a missing digest never costs a hash.
        CachedVerdict got = judgeCachedPackage(*c.now, c.size, c.meta, [&] {
            hashed = true;
            return std::string(c.sha1 ? c.sha1 : "");
        });
        EXPECT_EQ(got, c.verdict) << c.name;
        EXPECT_EQ(hashed, c.sha1 != nullptr) << c.name;
    }
}

TEST(Resume, PlanTable) {
    const CatalogPackage now{URL, 5000, DIGEST};
    // Returns fullMeta with one field changed by `change`.
    auto meta = [](auto change) {
        PackageMeta m = fullMeta();
        change(m);
        return std::optional<PackageMeta>(m);
    };
    struct Case {
        const char* name;
        uint64_t partial;
        std::optional<PackageMeta> meta;
        std::optional<int64_t> from;
        std::string if_range;
    };
    // A plan gives the byte to resume from and the If-Range value: the strong ETag first, else the
    // date for a weak ETag; any mismatch in URL, digest or size, nothing on disk, or more on disk
    // than the catalog size gives no plan.
    const Case cases[] = {
        {"the rest, with the ETag", 1200, fullMeta(), 1200, "\"abc\""},
        {"the whole file there: asked, to hear it is whole", 5000, fullMeta(), 5000, "\"abc\""},
        {"weak ETag: the date instead", 1200, meta([](PackageMeta& m) { m.etag = "W/\"abc\""; }), 1200,
         "Tue, 01 Dec 2026 10:00:00 GMT"},
        {"nothing there", 0, fullMeta(), std::nullopt, ""},
        {"no record", 1200, std::nullopt, std::nullopt, ""},
        {"no validator", 1200, meta([](PackageMeta& m) { m.etag = m.last_modified = ""; }), std::nullopt, ""},
        {"weak ETag and no date", 1200, meta([](PackageMeta& m) { m.etag = "W/\"x\"", m.last_modified = ""; }),
         std::nullopt, ""},
        {"another URL", 1200, meta([](PackageMeta& m) { m.url += "2"; }), std::nullopt, ""},
        {"another digest", 1200, meta([](PackageMeta& m) { m.digest[0] = 'f'; }), std::nullopt, ""},
        {"begun without a digest", 1200, meta([](PackageMeta& m) { m.digest = ""; }), std::nullopt, ""},
        {"another size", 1200, meta([](PackageMeta& m) { m.size = 6000; }), std::nullopt, ""},
        {"longer than the file", 5001, fullMeta(), std::nullopt, ""},
        {"length unknown", 1200, meta([](PackageMeta& m) { m.length = -1; }), 1200, "\"abc\""},
    };
    for (const Case& c : cases) {
        std::optional<ResumePoint> plan = planResume(now, c.partial, c.meta);
        ASSERT_EQ(plan.has_value(), c.from.has_value()) << c.name;
        if (plan) {
            EXPECT_EQ(std::tie(plan->from, plan->if_range), std::tie(*c.from, c.if_range)) << c.name;
        }
    }
    // With an ETag present it is chosen over the date; with neither, the validator is empty.
    EXPECT_EQ(rangeValidator("", ""), "");
    EXPECT_EQ(rangeValidator("\"s\"", "date"), "\"s\"");
}

TEST(FileLock, HeldAgainstAnyOtherHolderUntilReleased) {
    ScratchDirectory dir("dromlin-cache-test-");
    std::string path = joinPath(dir.path, "lock");
    auto first = std::make_unique<FileLock>(path);
    // The lock is only tried, never waited for, so a held lock shows as false at once.
    ASSERT_TRUE(first->tryLock());
    FileLock second(path);
    EXPECT_FALSE(second.tryLock());
    // Destroying the first holder releases the lock for the second.
    first.reset();
    EXPECT_TRUE(second.tryLock());
    // The lock path must be one that can be opened as a file; a directory makes the constructor
    // throw FsError.
    EXPECT_THROW(FileLock(dir.path), FsError);  // a directory is no lock file
}

}  // namespace
}  // namespace dromlin
