/*
 * Tests how a product is chosen among catalog candidates, plus date and megabyte formatting.
 * candidate() and versioned() build product dictionaries, and select() runs selectProduct while
 * collecting its listing lines, its note and any CatalogError into an Outcome. expectSelections
 * runs each table row under UTC and also checks that productChoice picks the same product, or none
 * where the run fails. ScopedZone sets TZ, so date texts and the local epoch do not depend on the
 * machine's zone. Cases cover choosing by post date, by version, and by -p.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "catalog/catalog.h"
#include "console/console.h"
#include "platform/datetime.h"

namespace dromlin {
namespace {

// Sets TZ for its lifetime and restores the previous value.
class ScopedZone {
  public:
    // Save the old TZ before overwriting it. tzset makes the C library read TZ again, so later
    // time conversions use the new zone.
    explicit ScopedZone(const char* zone) {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Restore TZ to what it was before. If TZ was unset at construction, it is unset again rather
    // than set to some value.
    ~ScopedZone() {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

  private:
    // Empty when TZ was unset at construction.
    std::optional<std::string> saved_;
};

// A zone whose data file is not readable makes its test skip instead of running under some other
// zone.
bool zoneInstalled(const std::string& zone) { return access(("/usr/share/zoneinfo/" + zone).c_str(), R_OK) == 0; }

// A negative micros means no fraction: at(5) gives {5, 0, false}. at(5, 0) gives {5, 0, true}, a
// fraction that happens to be zero.
PlistDate at(int64_t seconds, int32_t micros = -1) {
    return PlistDate{seconds, micros < 0 ? 0 : micros, micros >= 0};
}

// Without a date there is no PostDate entry at all, which the listing shows as "(none)". The
// Packages array is left empty.
CandidateProduct candidate(const std::string& id, std::optional<PlistDate> date) {
    CandidateProduct c{id, {}};
    c.product.push_back(PlistEntry{"ServerMetadataURL", PlistValue{std::string("https://x/BootCamp.smd")}});
    if (date) c.product.push_back(PlistEntry{"PostDate", PlistValue{*date}});
    c.product.push_back(PlistEntry{"Packages", PlistValue{PlistArray{}}});
    return c;
}

struct Outcome {
    std::string chosen;  // the product ID, or "fatal: " and the message
    std::string out;     // the lines for standard output, each with its line end
    std::string err;     // and for the error stream
};

// Each listed line gets its newline here. A note goes to err. A CatalogError becomes a "fatal: "
// string, so failures compare like successes, and out keeps any lines printed before the throw.
Outcome select(const std::vector<CandidateProduct>& candidates, const std::optional<std::string>& product_id,
               const std::string& model = "MacBookPro14,3", bool by_version = false) {
    Outcome o;
    try {
        ProductSelection s =
            selectProduct(candidates, model, product_id, by_version, [&](const std::string& line) { o.out += line + "\n"; });
        o.chosen = s.product.prod_id;
        if (!s.note.empty()) o.err = s.note + "\n";
    } catch (const CatalogError& e) {
        o.chosen = "fatal: " + e.message;
    }
    return o;
}

// These are UTC seconds. The texts in the comments hold only under UTC, which expectSelections
// sets.
const int64_t Y2018 = 1527854400;  // 2018-06-01 12:00:00
const int64_t Y2019 = 1553533200;  // 2019-03-25 17:00:00
const int64_t Y2020 = 1579077000;  // 2020-01-15 08:30:00
// Printed before any listing, even for a single candidate, whenever -p is given or choice is by
// version. A single candidate chosen by date prints nothing.
const std::string HEAD = "Multiple ESD products available for this model:\n";

// err defaults to empty, so a row without a note expects nothing on the error stream.
struct SelectCase {
    const char* name;
    std::vector<CandidateProduct> candidates;
    std::optional<std::string> product_id;
    std::string chosen, out;
    std::string err = "";
};

// The choice that a listing shows is the one the run makes, or none where the run ends.
void expectSelections(const std::vector<SelectCase>& cases, bool by_version) {
    // Under UTC the Y constants format to their commented texts and the local epoch is 0.
    ScopedZone utc("UTC");
    for (const SelectCase& c : cases) {
        Outcome o = select(c.candidates, c.product_id, "MacBookPro14,3", by_version);
        EXPECT_EQ(o.chosen, c.chosen) << c.name;
        EXPECT_EQ(o.out, c.out) << c.name;
        EXPECT_EQ(o.err, c.err) << c.name;
        // rfind with position 0 is a prefix test.
        bool fatal = c.chosen.rfind("fatal: ", 0) == 0;
        // productChoice must return null exactly when the run ends fatally, and otherwise the same
        // ID.
        const CandidateProduct* choice = productChoice(c.candidates, c.product_id, by_version);
        EXPECT_EQ(choice ? std::optional<std::string>(choice->prod_id) : std::nullopt,
                  fatal ? std::nullopt : std::optional<std::string>(c.chosen))
            << c.name;
    }
}

TEST(SelectProduct, Table) {
    // Only a strictly later date replaces the current pick, so ties keep the first. A fraction of
    // 250000 µs makes an equal second later. A date must be later than the epoch: at 0, before it,
    // or undated, nothing is chosen. The line "Selecting (none)" is still printed before the
    // failure.
    const std::vector<SelectCase> cases = {
        {"single is silent", {candidate("041-1", at(Y2019))}, std::nullopt, "041-1", ""},
        {"single without a date is still taken", {candidate("041-1", std::nullopt)}, std::nullopt, "041-1", ""},
        {"-p naming the single one lists it",
         {candidate("041-1", at(Y2019))},
         "041-1",
         "041-1",
         HEAD + "041-1: PostDate 2019-03-25 17:00:00\nSelecting manually-chosen product 041-1.\n"},
        {"-p unknown",
         {candidate("041-1", at(Y2019))},
         "041-9",
         "fatal: Product ID 041-9 not found for model MacBookPro14,3.",
         HEAD + "041-1: PostDate 2019-03-25 17:00:00\n"},
        {"-p is case-sensitive",
         {candidate("zz-1", at(Y2019))},
         "ZZ-1",
         "fatal: Product ID ZZ-1 not found for model MacBookPro14,3.",
         HEAD + "zz-1: PostDate 2019-03-25 17:00:00\n"},
        {"latest wins",
         {candidate("a", at(Y2018)), candidate("b", at(Y2020)), candidate("c", at(Y2019))},
         std::nullopt,
         "b",
         HEAD +
             "a: PostDate 2018-06-01 12:00:00\nb: PostDate 2020-01-15 08:30:00\nc: PostDate 2019-03-25 17:00:00\n"
             "Selecting b as it's the most recent.\n"},
        {"ties keep the first",
         {candidate("first", at(Y2019)), candidate("second", at(Y2019))},
         std::nullopt,
         "first",
         HEAD + "first: PostDate 2019-03-25 17:00:00\nsecond: PostDate 2019-03-25 17:00:00\n"
                "Selecting first as it's the most recent.\n"},
        {"a fraction makes a date later and is shown",
         {candidate("whole", at(Y2019)), candidate("frac", at(Y2019, 250000))},
         std::nullopt,
         "frac",
         HEAD + "whole: PostDate 2019-03-25 17:00:00\nfrac: PostDate 2019-03-25 17:00:00.250000\n"
                "Selecting frac as it's the most recent.\n"},
        {"-p wins over dates",
         {candidate("old", at(Y2018)), candidate("new", at(Y2020))},
         "old",
         "old",
         HEAD + "old: PostDate 2018-06-01 12:00:00\nnew: PostDate 2020-01-15 08:30:00\n"
                "Selecting manually-chosen product old.\n"},
        {"no date is listed and never chosen by date",
         {candidate("undated", std::nullopt), candidate("dated", at(Y2018))},
         std::nullopt,
         "dated",
         HEAD + "undated: PostDate (none)\ndated: PostDate 2018-06-01 12:00:00\n"
                "Selecting dated as it's the most recent.\n"},
        {"-p may name an undated one",
         {candidate("undated", std::nullopt), candidate("dated", at(Y2018))},
         "undated",
         "undated",
         HEAD + "undated: PostDate (none)\ndated: PostDate 2018-06-01 12:00:00\n"
                "Selecting manually-chosen product undated.\n"},
        {"nothing later than the epoch",
         {candidate("at-epoch", at(0)), candidate("before", at(-86400)), candidate("undated", std::nullopt)},
         std::nullopt,
         "fatal: Failed to select a product package.",
         HEAD + "at-epoch: PostDate 1970-01-01 00:00:00\nbefore: PostDate 1969-12-31 00:00:00\n"
                "undated: PostDate (none)\nSelecting (none) as it's the most recent.\n"},
        {"a microsecond past the epoch is enough",
         {candidate("at-epoch", at(0)), candidate("just-after", at(0, 1))},
         std::nullopt,
         "just-after",
         HEAD + "at-epoch: PostDate 1970-01-01 00:00:00\njust-after: PostDate 1970-01-01 00:00:00.000001\n"
                "Selecting just-after as it's the most recent.\n"},
    };
    // Choice by post date.
    expectSelections(cases, false);
}

// A null version leaves the candidate's version unset.
CandidateProduct versioned(const std::string& id, std::optional<PlistDate> date, const char* version) {
    CandidateProduct c = candidate(id, date);
    if (version) c.version = version;
    return c;
}

TEST(SelectProduct, ByVersionTable) {
    // The two-candidate listing, newest first, shared by most rows.
    const std::string listed = HEAD + "new: PostDate 2020-01-15 08:30:00\nold: PostDate 2018-06-01 12:00:00\n";
    // The highest version wins whatever the dates. "6.1.0" and "6.1" compare equal, and the later
    // post date breaks the tie. Dates at the epoch do not rule a candidate out here. If no
    // candidate has a version, the run fails after the listing; -p still overrides.
    const std::vector<SelectCase> cases = {
        {"highest version against the dates",
         {versioned("new", at(Y2020), "4.0.4033"), versioned("old", at(Y2018), "5.1.5769")},
         std::nullopt,
         "old",
         listed + "Selecting old as it has the highest version (5.1.5769).\n"},
        {"a single candidate is listed all the same",
         {versioned("only", at(Y2019), "6.1")},
         std::nullopt,
         "only",
         HEAD + "only: PostDate 2019-03-25 17:00:00\nSelecting only as it has the highest version (6.1).\n"},
        {"equal versions: the later post date",
         {versioned("old", at(Y2018), "6.1.0"), versioned("new", at(Y2020), "6.1")},
         std::nullopt,
         "new",
         HEAD + "old: PostDate 2018-06-01 12:00:00\nnew: PostDate 2020-01-15 08:30:00\n"
                "Selecting new as it has the highest version (6.1).\n"},
        {"dates at the epoch do not matter",
         {versioned("a", at(0), "5.0"), versioned("b", std::nullopt, nullptr)},
         std::nullopt,
         "a",
         HEAD + "a: PostDate 1970-01-01 00:00:00\nb: PostDate (none)\nSelecting a as it has the highest version (5.0).\n"},
        {"no version known",
         {versioned("new", at(Y2020), nullptr), versioned("old", at(Y2018), nullptr)},
         std::nullopt,
         "fatal: No candidate for model MacBookPro14,3 has a known version.",
         listed},
        {"-p wins",
         {versioned("new", at(Y2020), "4.0.4033"), versioned("old", at(Y2018), "5.1.5769")},
         "new",
         "new",
         listed + "Selecting manually-chosen product new.\n"},
        {"-p wins where no version is known",
         {versioned("new", at(Y2020), nullptr), versioned("old", at(Y2018), nullptr)},
         "old",
         "old",
         listed + "Selecting manually-chosen product old.\n"},
        {"-p unknown",
         {versioned("new", at(Y2020), "1"), versioned("old", at(Y2018), "2")},
         "gone",
         "fatal: Product ID gone not found for model MacBookPro14,3.",
         listed},
    };
    // Choice by version.
    expectSelections(cases, true);
}

// By date, a latest post that holds an older Boot Camp than another candidate is pointed out.
TEST(SelectProduct, NoteWhenTheLatestPostHasALowerVersion) {
    const std::string listed = HEAD + "new: PostDate 2020-01-15 08:30:00\nold: PostDate 2018-06-01 12:00:00\n";
    const std::string selecting = "Selecting new as it's the most recent.\n";
    // The note appears only when the latest post's version is known and another candidate's known
    // version is strictly higher. It names the highest of those: with versions 4.0, 5.1 and 6.0 it
    // names "older" (6.0). Equal versions ("6.1" against "6.1.0") give no note.
    const std::vector<SelectCase> cases = {
        {"lower",
         {versioned("new", at(Y2020), "4.0.4033"), versioned("old", at(Y2018), "6.1.7577")},
         std::nullopt,
         "new",
         listed + selecting,
         "Note: new is the latest post but has Boot Camp 4.0.4033; old has 6.1.7577, and --by-version chooses it.\n"},
        {"the highest of several",
         {versioned("new", at(Y2020), "4.0"), versioned("old", at(Y2018), "5.1"),
          versioned("older", at(Y2018 - 86400), "6.0")},
         std::nullopt,
         "new",
         HEAD + "new: PostDate 2020-01-15 08:30:00\nold: PostDate 2018-06-01 12:00:00\n"
                "older: PostDate 2018-05-31 12:00:00\n" + selecting,
         "Note: new is the latest post but has Boot Camp 4.0; older has 6.0, and --by-version chooses it.\n"},
        {"equal", {versioned("new", at(Y2020), "6.1"), versioned("old", at(Y2018), "6.1.0")}, std::nullopt, "new",
         listed + selecting},
        {"higher", {versioned("new", at(Y2020), "6.1"), versioned("old", at(Y2018), "5.1")}, std::nullopt, "new",
         listed + selecting},
        {"the latest's version unknown", {versioned("new", at(Y2020), nullptr), versioned("old", at(Y2018), "6.1")},
         std::nullopt, "new", listed + selecting},
        {"no other version known", {versioned("new", at(Y2020), "4.0"), versioned("old", at(Y2018), nullptr)},
         std::nullopt, "new", listed + selecting},
        {"-p makes the choice",
         {versioned("new", at(Y2020), "4.0"), versioned("old", at(Y2018), "6.1")},
         "new",
         "new",
         listed + "Selecting manually-chosen product new.\n"},
    };
    // Choice by date, where the note can appear.
    expectSelections(cases, false);
}

TEST(SelectProduct, ChosenRecordIsTheCandidatesOwn) {
    // The Marker entry is something candidate() never adds. Finding it in the result shows the
    // chosen record carries that candidate's own entries.
    std::vector<CandidateProduct> cands = {candidate("a", at(Y2018)), candidate("b", at(Y2020))};
    cands[1].product.push_back(PlistEntry{"Marker", PlistValue{std::string("mine")}});
    CandidateProduct chosen = selectProduct(cands, "m", std::nullopt, false, [](const std::string&) {}).product;
    ASSERT_NE(dictGet(chosen.product, "Marker"), nullptr);
    EXPECT_EQ(*asString(*dictGet(chosen.product, "Marker")), "mine");
}

TEST(SelectProduct, PostDateOfAnotherTypeEndsTheChoiceAfterTheLinesBeforeIt) {
    // PostDate here is a string, not a date.
    CandidateProduct bad{"041-7", {{"PostDate", PlistValue{std::string("2019-03-25")}}}};
    Outcome o = select({candidate("041-1", at(Y2019)), bad}, std::nullopt);
    EXPECT_EQ(o.chosen, "fatal: Catalog product 041-7 has a PostDate that is not a date.");
    // The listing stops at the bad candidate. Lines for earlier candidates are already out, and
    // none is printed for 041-7.
    EXPECT_EQ(o.out, HEAD + "041-1: PostDate 2019-03-25 17:00:00\n");
}

// localEpoch is local midnight of 1970-01-01 read as UTC seconds. In Tokyo it is 32400, so 28800
// and 32400 lose and 32401 wins. In New York it is -18000, so -14400 wins.
TEST(SelectProduct, LocalEpochBoundsTheDateChoice) {
    struct Case {
        const char* zone;
        std::string epoch_text;
        int64_t candidate_seconds;  // the catalog's UTC value, compared without conversion
        bool chosen;
    };
    const Case cases[] = {
        {"UTC", "1970-01-01 00:00:00", 28800, true},                 // 1970-01-01 08:00:00
        {"Asia/Tokyo", "1970-01-01 09:00:00", 28800, false},         // before the local epoch
        {"Asia/Tokyo", "1970-01-01 09:00:00", 32400, false},         // at it: not later
        {"Asia/Tokyo", "1970-01-01 09:00:00", 32401, true},
        {"America/New_York", "1969-12-31 19:00:00", -14400, true},   // 1969-12-31 20:00:00
        {"America/New_York", "1969-12-31 19:00:00", -18000, false},  // at it
        {"UTC", "1970-01-01 00:00:00", -14400, false},
    };
    for (const Case& c : cases) {
        // GTEST_SKIP returns from the whole test, so later rows are skipped too.
        if (!zoneInstalled(c.zone)) GTEST_SKIP() << "time zone data for " << c.zone << " not installed";
        ScopedZone zone(c.zone);
        // Read after ScopedZone has set the zone, so it reflects c.zone.
        PlistDate epoch = localEpoch();
        EXPECT_EQ(formatDate(epoch), c.epoch_text) << c.zone;
        EXPECT_FALSE(epoch.has_fraction);
        // The undated companion gives two candidates, so the date comparison runs. When x is not
        // later than the epoch, no candidate qualifies and the run fails.
        Outcome o = select({candidate("x", at(c.candidate_seconds)), candidate("undated", std::nullopt)}, std::nullopt);
        EXPECT_EQ(o.chosen, c.chosen ? "x" : "fatal: Failed to select a product package.")
            << c.zone << " " << c.candidate_seconds;
    }
}

// The microseconds always take six digits (5 becomes .000005), and there is no fraction part when
// none was given. Negative seconds reach back before 1970. Years from 0001 to 9999 keep four
// digits.
TEST(FormatDate, Table) {
    struct Case {
        PlistDate date;
        const char* text;
    };
    const Case cases[] = {
        {at(0), "1970-01-01 00:00:00"},
        {at(Y2019), "2019-03-25 17:00:00"},
        {at(Y2019, 123456), "2019-03-25 17:00:00.123456"},
        {at(Y2019, 5), "2019-03-25 17:00:00.000005"},
        {at(-1), "1969-12-31 23:59:59"},
        {at(1582934400), "2020-02-29 00:00:00"},
        {at(-62135596800), "0001-01-01 00:00:00"},
        {at(253402300799), "9999-12-31 23:59:59"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatDate(c.date), c.text) << c.date.seconds;
    // The JSON listing's form: the same, in ISO 8601 with its zone.
    EXPECT_EQ(formatIsoDate(at(Y2019)), "2019-03-25T17:00:00Z");
    // The same value, with "T" between date and time and "Z" at the end.
    EXPECT_EQ(formatIsoDate(at(Y2019, 5)), "2019-03-25T17:00:00.000005Z");
}

// Bytes are divided by 1000000 and rounded to tenths, half away from zero: 50000 is 0.05, which
// gives 0.1, and 1550000 gives 1.6. Since -49999 rounds to zero, it shows as "0.0 MB" with no
// minus sign. At INT64_MAX, 9223372036854.775807 rounds to .8, so no digits are lost.
TEST(Megabytes, TenthsRoundedHalfAwayFromZero) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0.0 MB"},           {49999, "0.0 MB"},        {50000, "0.1 MB"},
        {1000000, "1.0 MB"},     {1549999, "1.5 MB"},      {1550000, "1.6 MB"},
        {1049999999, "1050.0 MB"}, {612345678, "612.3 MB"}, {-1550000, "-1.6 MB"},
        {-49999, "0.0 MB"},      {INT64_MAX, "9223372036854.8 MB"}, {INT64_MIN, "-9223372036854.8 MB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(megabytes(bytes), text) << bytes;
    // An unsigned maximum is not read as a negative value.
    EXPECT_EQ(megabytes(UINT64_MAX), "18446744073709.6 MB");
}

}  // namespace
}  // namespace dromlin
