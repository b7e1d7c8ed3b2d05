/*
 * Tests the staged replacement of named entries under a root. beginReplacement takes the site's
 * lock and gives a staging directory; the caller writes the new entries there, and
 * commitReplacement swaps them in. A Replacement that ends without the commit puts the root back
 * as it was. recoverLeftovers finishes or undoes what a killed run left, going by the hidden new-,
 * replaced- and swap- entries and by the journal that formatSwapJournal writes and
 * parseSwapJournal reads. Also covered: the lock file's lifetime, finalPath's mapping from staging
 * paths to landing paths, and earlierSize.
 */
#include "retrieval/replacement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "test_support.h"

namespace dromlin {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

// A directory as relative path -> file content ("/" for a directory).
using Tree = std::map<std::string, std::string>;

// Keys are root-relative generic paths, so trees compare alike whatever the separator; directories
// map to "/" so an empty one still shows.
Tree treeOf(const std::string& root) {
    Tree tree;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
        tree[fs::relative(e.path(), root).generic_string()] =
            e.is_directory() ? "/" : testing_support::readFile(e.path().string());
    return tree;
}

// Map order visits a directory before anything inside it, since its key is a prefix of theirs.
void makeTree(const std::string& root, const Tree& tree) {
    for (const auto& [path, content] : tree) {
        if (content == "/") fs::create_directories(fs::path(root) / path);
        else writeFile((fs::path(root) / path).string(), content);
    }
}

ReplaceSite landingSite(const std::string& root) {
    // Root, the name used in the hidden entries and the lock, the entries replaced, and the
    // wording used in messages: here all BootCamp-041.
    return ReplaceSite{root, "BootCamp-041", {"BootCamp-041"}, "BootCamp-041"};
}

// keep.txt is not among the replaced entries and must come through every case unchanged.
const Tree EARLIER = {{"BootCamp-041", "/"}, {"BootCamp-041/WindowsSupport", "/"},
                      {"BootCamp-041/WindowsSupport/Old.inf", "old"}, {"keep.txt", "the user's"}};

// Runs `body` with the status lines captured; returns them.
std::string captured(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    try {
        body();
    } catch (...) {
        // The capture is ended even on an exception, so the next capture can start; then the
        // exception goes on.
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

TEST(Replacement, SwapsTheNewEntriesInWholeAndLeavesNothingOfItsOwn) {
    TempDir tmp;
    makeTree(tmp.path, EARLIER);
    std::string out = captured([&] {
        Replacement r;
        beginReplacement(landingSite(tmp.path), r);
        // The new file goes into staging, not into the landing path.
        writeFile(joinPath(r.staging, "BootCamp-041/WindowsSupport/New.inf"), "new");
        // Until the swap, the landing path holds the earlier folder untouched.
        EXPECT_EQ(treeOf(tmp.path).count("BootCamp-041/WindowsSupport/Old.inf"), 1u);
        commitReplacement(r);
    });
    // Old.inf is gone: the entry is replaced whole, not merged, and no staging, journal or lock
    // entry remains.
    EXPECT_EQ(treeOf(tmp.path), (Tree{{"BootCamp-041", "/"},
                                      {"BootCamp-041/WindowsSupport", "/"},
                                      {"BootCamp-041/WindowsSupport/New.inf", "new"},
                                      {"keep.txt", "the user's"}}));
    // A swap that succeeds prints nothing.
    EXPECT_EQ(out, "");
}

TEST(Replacement, EndingWithoutTheSwapLeavesTheRootAsItWas) {
    for (bool earlier : {true, false}) {
        SCOPED_TRACE(earlier ? "a refresh" : "a first download");
        TempDir tmp;
        // A first download has no earlier folder to move aside.
        Tree before = earlier ? EARLIER : Tree{{"keep.txt", "the user's"}};
        makeTree(tmp.path, before);
        std::string out = captured([&] {
            try {
                Replacement r;
                beginReplacement(landingSite(tmp.path), r);
                writeFile(joinPath(r.staging, "BootCamp-041/WindowsSupport/New.inf"), "partial");
                // Leaving the try block destroys the Replacement without the commit, which must
                // undo the staging.
                throw FsError{"the writing failed"};
            } catch (const FsError&) {
            }
        });
        EXPECT_EQ(treeOf(tmp.path), before);
        // A message is printed only when an earlier entry was put back.
        EXPECT_EQ(out, earlier ? "Put back the earlier BootCamp-041.\n\n" : "");
    }
}

// A medium's root: several entries and their record replaced as one.
TEST(Replacement, ReplacesASetOfEntriesAndDropsTheEarlierOnesItNamed) {
    TempDir tmp;
    Tree before = {{"$WinPEDriver$", "/"}, {"$WinPEDriver$/a.inf", "a1"}, {"Gone.txt", "old"},
                   {"record", "1"},        {"setup.exe", "windows"}};
    makeTree(tmp.path, before);
    // Three entries are named, and only these are replaced; setup.exe is outside them.
    ReplaceSite site{tmp.path, "dromlin-media", {"$WinPEDriver$", "Gone.txt", "record"}, "the entries"};
    {
        Replacement r;
        beginReplacement(site, r);
        makeTree(r.staging, {{"$WinPEDriver$", "/"}, {"$WinPEDriver$/b.inf", "b2"}, {"BootCamp", "/"},
                             {"record", "2"}});
        commitReplacement(r);
    }
    // Gone.txt is removed because it was named and not staged; BootCamp arrives though it was not
    // named; the earlier a.inf is gone with its folder.
    EXPECT_EQ(treeOf(tmp.path), (Tree{{"$WinPEDriver$", "/"}, {"$WinPEDriver$/b.inf", "b2"}, {"BootCamp", "/"},
                                      {"record", "2"}, {"setup.exe", "windows"}}));
}

// What a replacement killed at each step leaves, and what the next one makes of it.
TEST(Replacement, RecoversWhatAKilledReplacementLeft) {
    // N is the staging directory, A the moved-aside earlier entries, J the swap journal; all share
    // one suffix.
    const std::string N = ".BootCamp-041.new-abcd1234", A = ".BootCamp-041.replaced-abcd1234",
                      J = ".BootCamp-041.swap-abcd1234";
    const Tree earlier = {{"BootCamp-041", "/"}, {"BootCamp-041/Old.inf", "old"}};
    const Tree newer = {{"BootCamp-041", "/"}, {"BootCamp-041/New.inf", "new"}};
    // The whole journal naming the entry that is moved in.
    const std::string journal = formatSwapJournal({"BootCamp-041"});
    struct Case {
        const char* name;
        Tree left;
        Tree after;
        std::string says;
    };
    std::string earlier_back = "Put back the earlier BootCamp-041, which an interrupted run had moved aside.";
    // Before the journal is whole, the staging and any partial journal are removed and the earlier
    // folder stays. Once it is whole, the earlier entry moved aside is put back if the new one is
    // not yet in place; if the new one is in, the earlier one is removed instead. A journal left
    // alone is removed silently. Older leftovers have no journal: a copy beside an empty folder is
    // put back, and one beside a full folder is removed. Names with another kind, case or suffix
    // length are left alone.
    std::vector<Case> cases = {
        {"killed while writing", {{"BootCamp-041", "/"}, {"BootCamp-041/Old.inf", "old"}, {N, "/"},
                                  {N + "/BootCamp-041", "/"}, {N + "/BootCamp-041/Ne", "n"}},
         earlier, "Removed %/" + N + ", left by an interrupted run."},
        {"killed writing the journal", {{"BootCamp-041", "/"}, {"BootCamp-041/Old.inf", "old"}, {N, "/"},
                                        {N + "/BootCamp-041", "/"}, {J, "BootCamp-0"}},
         earlier, "Removed %/" + N + ", left by an interrupted run."},
        {"killed after the move aside", {{N, "/"}, {N + "/BootCamp-041", "/"}, {N + "/BootCamp-041/New.inf", "new"},
                                         {A, "/"}, {A + "/BootCamp-041", "/"}, {A + "/BootCamp-041/Old.inf", "old"},
                                         {J, journal}},
         earlier, earlier_back},
        {"killed after the move in", {{"BootCamp-041", "/"}, {"BootCamp-041/New.inf", "new"}, {N, "/"},
                                      {A, "/"}, {A + "/BootCamp-041", "/"}, {A + "/BootCamp-041/Old.inf", "old"},
                                      {J, journal}},
         newer, "Removed the earlier BootCamp-041, which an interrupted run had replaced."},
        {"killed removing the earlier", {{"BootCamp-041", "/"}, {"BootCamp-041/New.inf", "new"}, {J, journal}},
         newer, ""},
        // What older versions left: the earlier folder renamed aside, the new one written in place.
        {"older: a hidden copy beside an empty folder",
         {{"BootCamp-041", "/"}, {A, "/"}, {A + "/Old.inf", "old"}, {".BootCamp-041.replaced-zzzzzzzz", "/"}},
         earlier, earlier_back + "\n\nRemoved %/.BootCamp-041.replaced-zzzzzzzz, left by an interrupted run."},
        {"older: a hidden copy beside a folder", {{"BootCamp-041", "/"}, {"BootCamp-041/New.inf", "new"}, {A, "/"},
                                                  {A + "/Old.inf", "old"}},
         newer, "Removed %/" + A + ", left by an interrupted run."},
        {"older: a hidden copy and no folder", {{A, "/"}, {A + "/Old.inf", "old"}}, earlier, earlier_back},
        {"not ours", {{".BootCamp-0411.new-abcd1234", "/"}, {".BootCamp-041.new-abc", "/"},
                      {".BootCamp-041.replaced-ABCD1234", "/"}, {".BootCamp-041.other-abcd1234", "x"}},
         {{".BootCamp-0411.new-abcd1234", "/"}, {".BootCamp-041.new-abc", "/"},
          {".BootCamp-041.replaced-ABCD1234", "/"}, {".BootCamp-041.other-abcd1234", "x"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        makeTree(tmp.path, c.left);
        std::string says = c.says;
        // The first '%' is replaced with the temporary root, whose path differs on each run.
        if (size_t at = says.find('%'); at != std::string::npos) says.replace(at, 1, tmp.path);
        std::string out = captured([&] { recoverLeftovers(landingSite(tmp.path)); });
        EXPECT_EQ(treeOf(tmp.path), c.after);
        // Each message is followed by a blank line.
        EXPECT_EQ(out, says.empty() ? "" : says + "\n\n");
    }
}

TEST(Replacement, AMediumsSwapKilledHalfWayIsUndone) {
    // Two of three entries moved in, one earlier entry without a new one moved aside.
    TempDir tmp;
    const std::string N = ".m.new-abcd1234", A = ".m.replaced-abcd1234";
    // The journal lists a, c and record. a and c were moved in, record is still staged, and A
    // holds the earlier a, b and record.
    makeTree(tmp.path, {{"a", "new a"}, {"c", "new c"}, {N, "/"}, {N + "/record", "2"}, {A, "/"},
                        {A + "/a", "old a"}, {A + "/b", "old b"}, {A + "/record", "1"}, {"setup.exe", "w"},
                        {".m.swap-abcd1234", formatSwapJournal({"a", "c", "record"})}});
    captured([&] { recoverLeftovers(ReplaceSite{tmp.path, "m", {"a", "b", "record"}, "the entries"}); });
    // Recovery puts back all three earlier entries and removes the new c, which had no earlier
    // entry, along with the staging and the journal.
    EXPECT_EQ(treeOf(tmp.path), (Tree{{"a", "old a"}, {"b", "old b"}, {"record", "1"}, {"setup.exe", "w"}}));
}

TEST(Replacement, TheLockFileGoesWithItsLastHolderAndStillExcludes) {
    TempDir tmp;
    std::string path = joinPath(tmp.path, ".lock");
    auto first = std::make_unique<FileLock>(path, true);
    ASSERT_TRUE(first->tryLock());
    // Opened while the first holder still holds the lock.
    FileLock waiting(path, true);  // opened before the holder ends: its file is then gone
    EXPECT_FALSE(waiting.tryLock());
    // Dropping the last holder removes the file.
    first.reset();
    EXPECT_FALSE(pathExists(path));
    // The lock is still taken although the file this holder opened was removed: the file is made
    // again at the path, as the next check shows.
    ASSERT_TRUE(waiting.tryLock());
    EXPECT_TRUE(pathExists(path));
    FileLock third(path, true);
    // The file made again is the one locked, so a new holder is still excluded.
    EXPECT_FALSE(third.tryLock());
}

TEST(Replacement, TheSitesLockIsHeldForTheWholeReplacement) {
    TempDir tmp;
    makeTree(tmp.path, EARLIER);
    auto first = std::make_unique<Replacement>();
    beginReplacement(landingSite(tmp.path), *first);
    // The site's lock file is named after the site, beside its entries.
    FileLock probe(joinPath(tmp.path, ".BootCamp-041.lock"), true);
    EXPECT_FALSE(probe.tryLock());
    // Destruction without the commit restores the root and releases the lock; captured swallows
    // the message.
    captured([&] { first.reset(); });
    // The lock file is gone too.
    EXPECT_EQ(treeOf(tmp.path), EARLIER);
    EXPECT_TRUE(probe.tryLock());
}

TEST(Replacement, JournalsThatAreNotWholeOrNameOtherPlacesAreRefused) {
    EXPECT_EQ(parseSwapJournal(formatSwapJournal({"a", "$WinPEDriver$"})),
              (std::vector<std::string>{"a", "$WinPEDriver$"}));
    // The format is one name per line and then a line holding only "."; with no names, only that
    // line.
    EXPECT_EQ(parseSwapJournal(".\n"), std::vector<std::string>{});
    // Refused: no end line, text after it, an extra blank line, an empty name, "." or "..", either
    // path separator, and a carriage return.
    for (std::string text : {"", "a\n", "a\n.", "a\n.\n\n", "a.\n", "\n.\n", "../x\n.\n", "a/b\n.\n", "a\\b\n.\n", "..\n.\n",
                             ".\n.\n", "a\rb\n.\n"})
        EXPECT_FALSE(parseSwapJournal(text).has_value()) << text;
    // The explicit length 6 keeps the embedded NUL, where construction from a char pointer would
    // stop at it.
    EXPECT_FALSE(parseSwapJournal(std::string("a\0b\n.\n", 6)).has_value());
}

// finalPath drops a ".NAME.new-SUFFIX" component where the path goes on past it, with either
// separator and inside a command line too; the staging directory itself, a wrong suffix length or
// case, an empty name, a replaced- entry or a plain path is left as is.
TEST(Replacement, FinalPathsNameWhereTheStagedEntriesWillBe) {
    struct Case {
        std::string path, final;
    };
    std::vector<Case> cases = {
        {"/out/.BootCamp-041.new-abcd1234/BootCamp-041/WindowsSupport", "/out/BootCamp-041/WindowsSupport"},
        {"/out/.BootCamp-041.new-abcd1234/BootCamp-041", "/out/BootCamp-041"},
        {"E:\\.dromlin-media.new-a_c0e2g4\\$WinPEDriver$\\x.inf", "E:\\$WinPEDriver$\\x.inf"},
        {"/out/.BootCamp-041.new-abcd1234", "/out/.BootCamp-041.new-abcd1234"},  // the staging directory itself
        {"/out/.BootCamp-041.new-abcd123/BootCamp-041", "/out/.BootCamp-041.new-abcd123/BootCamp-041"},
        {"/out/.BootCamp-041.new-ABCD1234/BootCamp-041", "/out/.BootCamp-041.new-ABCD1234/BootCamp-041"},
        {"/out/..new-abcd1234/x", "/out/..new-abcd1234/x"},
        {"/out/.BootCamp-041.replaced-abcd1234/BootCamp-041", "/out/.BootCamp-041.replaced-abcd1234/BootCamp-041"},
        {"/out/BootCamp-041", "/out/BootCamp-041"},
        {"", ""},
        {"7z x p.pkg -o/out/.B.new-abcd1234/B -y", "7z x p.pkg -o/out/B -y"},
    };
    for (const Case& c : cases) EXPECT_EQ(finalPath(c.path), c.final) << c.path;
}

TEST(Replacement, EarlierSizeCountsTheEntriesThatAreThere) {
    TempDir tmp;
    makeTree(tmp.path, EARLIER);
    // Old.inf holds 3 bytes and keep.txt 10, while "missing" adds nothing: 13.
    EXPECT_EQ(earlierSize(ReplaceSite{tmp.path, "k", {"BootCamp-041", "keep.txt", "missing"}, ""}), 13u);
}

}  // namespace
}  // namespace dromlin
