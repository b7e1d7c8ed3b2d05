/*
 * Checks the steps that put a volume's contents on disk. safeEntryName decides, per host system,
 * whether an entry name may be written and how a Windows host rewrites it. writeVolumeTree writes
 * a VolumeTree under a folder with its file and folder dates, leaves links out, and refuses names
 * that escape or collide. planToolFolder decides, from a listing of a tool's output, which top
 * folder to keep and what to drop, and listTree produces such a listing without following links.
 * Hosts are passed as values, so the Windows rules run on any machine.
 */
#include "retrieval/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "test_support.h"

namespace dromlin {
namespace {

using testing_support::TempDir;

const HostSystem LINUX{System::Linux, "x86_64"};
const HostSystem WINDOWS{System::Windows, "AMD64"};

TEST(SafeEntryName, RefusedEverywhereOrMadeFitForWindows) {
    // (name, on Linux, on Windows); "" stands for refused.
    const struct {
        const char* name;
        const char* linux_name;
        const char* windows_name;
    } cases[] = {
        {"setup.exe", "setup.exe", "setup.exe"},
        {"$WinPEDriver$", "$WinPEDriver$", "$WinPEDriver$"},
        {"", "", ""},
        {".", "", ""},
        {"..", "", ""},
        {"a/b", "", ""},
        {"/etc", "", ""},
        {"a\\b", "a\\b", ""},
        {"C:evil", "C:evil", "C_evil"},
        {"what?<>|*\".txt", "what?<>|*\".txt", "what______.txt"},
        {"tab\there", "tab\there", "tab_here"},
        {"trailing. .", "trailing. .", "trailing___"},
        {"...", "...", "___"},
        {"CON", "CON", "CON_"},
        {"con.txt", "con.txt", "con_.txt"},
        {"LPT1.inf", "LPT1.inf", "LPT1_.inf"},
        {"COM10", "COM10", "COM10"},
        {"CONSOLE", "CONSOLE", "CONSOLE"},
        {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
    };
    // On Windows, backslash names are refused; reserved characters, control characters, colons and
    // trailing dots or spaces become underscores; and the device names CON and LPT1 get an
    // underscore after the base, with or without an extension, while COM10 and CONSOLE are left
    // alone. Linux refuses empty, dot, dot-dot, slash-carrying and NUL-carrying names and keeps
    // the rest as they are.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safeEntryName(c.name, LINUX).value_or(""), c.linux_name);
        EXPECT_EQ(safeEntryName(c.name, WINDOWS).value_or(""), c.windows_name);
    }
    // The length 8 keeps the NUL and the text after it in the string, which the const char*
    // constructor would cut off.
    EXPECT_FALSE(safeEntryName(std::string("nul\0byte", 8), LINUX));
}

ImageEntry dir(std::vector<std::string> path, std::optional<int64_t> mtime = std::nullopt) {
    ImageEntry e;
    e.kind = ImageEntry::Directory;
    e.path = std::move(path);
    e.mtime = mtime;
    return e;
}

// kind stays at ImageEntry's default, which writeVolumeTree counts among files.
ImageEntry file(std::vector<std::string> path, const std::string& data, std::optional<int64_t> mtime = std::nullopt) {
    ImageEntry e;
    e.path = std::move(path);
    e.size = data.size();
    e.content = memorySource(data);
    e.mtime = mtime;
    return e;
}

// A failed stat is reported as a test failure naming the path, and the zeroed st then yields 0.
int64_t mtimeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mtime;
}

TEST(WriteVolumeTree, WritesFilesAndFoldersWithTheirDatesAndLeavesLinksOut) {
    TempDir out;
    std::string big(3 << 20, '\0');
    // A 3 MiB pattern whose 251-byte period divides no power-of-two buffer size, so a chunk
    // written twice or at a wrong offset changes the content.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    ImageEntry link;
    link.kind = ImageEntry::Symlink;
    link.path = {"BootCamp", "link"};
    VolumeTree tree{"test", {dir({"BootCamp"}, 1000000000), file({"BootCamp", "setup.exe"}, big, 1200000000),
                             dir({"BootCamp", "Drivers"}, 1100000000), file({"BootCamp", "Drivers", "empty"}, ""),
                             link, file({"AutoUnattend.xml"}, "<unattend/>", 1300000000)}};
    WrittenTree w = writeVolumeTree(tree, out.path, LINUX);
    EXPECT_EQ(w.files, 3u);
    EXPECT_EQ(w.directories, 2u);
    // 11 is the length of <unattend/>; the empty file adds nothing, and the link is not written.
    EXPECT_EQ(w.bytes, big.size() + 11);
    EXPECT_EQ(w.symlinks_left_out, 1u);
    EXPECT_EQ(testing_support::readFile(out.path + "/BootCamp/setup.exe"), big);
    EXPECT_EQ(testing_support::readFile(out.path + "/BootCamp/Drivers/empty"), "");
    // symlink_status sees a link even when its target is missing, so this proves that no link was
    // made at all.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(out.path + "/BootCamp/link")));
    EXPECT_EQ(mtimeOf(out.path + "/BootCamp/setup.exe"), 1200000000);
    EXPECT_EQ(mtimeOf(out.path + "/AutoUnattend.xml"), 1300000000);
    // Directory times survive the files written into them afterwards.
    EXPECT_EQ(mtimeOf(out.path + "/BootCamp"), 1000000000);
    EXPECT_EQ(mtimeOf(out.path + "/BootCamp/Drivers"), 1100000000);
}

TEST(WriteVolumeTree, RefusesNamesThatLeaveTheFolderOrCollide) {
    TempDir root;
    std::string out = root.path + "/out";
    const struct {
        const char* what;
        VolumeTree tree;
        const char* message;
    } cases[] = {
        {"dot-dot", {"t", {file({"..", "escape"}, "x")}}, "refusing the entry ../escape: its name is not a plain name"},
        {"separator", {"t", {file({"a/../../escape"}, "x")}},
         "refusing the entry a/../../escape: its name is not a plain name"},
        {"twice", {"t", {file({"a"}, "x"), file({"a"}, "y")}},
         "refusing the entry a: another entry is already written under that name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty out under a fresh root, so the escape check sees only
        // this case's writes.
        std::filesystem::remove_all(root.path);
        std::filesystem::create_directories(out);
        try {
            writeVolumeTree(c.tree, out, LINUX);
            ADD_FAILURE() << "not refused";
        } catch (const ArchiveError& e) {
            EXPECT_EQ(e.message, c.message);
        }
        // root/escape is where out/../escape would land if the dot-dot had been followed.
        EXPECT_FALSE(std::filesystem::exists(root.path + "/escape"));
    }
    // Case-insensitive systems: two spellings of one name collide.
    std::filesystem::remove_all(root.path);
    std::filesystem::create_directories(out);
    VolumeTree mixed{"t", {file({"Setup.exe"}, "x"), file({"SETUP.EXE"}, "y")}};
    // Names that differ only in case are distinct on a Linux host but collide on a Windows one;
    // out is rebuilt between the runs because the first run writes both files.
    EXPECT_NO_THROW(writeVolumeTree(mixed, out, LINUX));
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    EXPECT_THROW(writeVolumeTree(mixed, out, WINDOWS), ArchiveError);
}

// "a/b" as path parts.
std::vector<std::string> parts(const std::string& path) {
    std::vector<std::string> out;
    for (size_t at = 0; at <= path.size();) {
        size_t slash = std::min(path.find('/', at), path.size());
        out.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

TreeEntry found(TreeEntry::Kind kind, const std::string& path, uint64_t size = 1) {
    // Only files carry a size, 1 unless one is given, so a size of 0 must be asked for to test the
    // empty-file rule.
    return TreeEntry{parts(path), kind, kind == TreeEntry::File ? size : 0};
}

TEST(PlanToolFolder, KeepsTheVolumeTopLevelFilesAndFoldersOnly) {
    using K = TreeEntry::Kind;
    const struct {
        const char* what;
        std::vector<TreeEntry> output;
        const char* top;  // "" for the output itself
        std::vector<std::string> dropped;
        uint64_t links;
        bool empty;
    } cases[] = {
        {"a lone folder is the volume's", {found(K::Directory, "BOOTCAMP"), found(K::File, "BOOTCAMP/setup.exe")},
         "BOOTCAMP", {}, 0, false},
        {"a lone file stays", {found(K::File, "setup.exe")}, "", {}, 0, false},
        {"two folders at the top", {found(K::Directory, "A"), found(K::Directory, "B"), found(K::File, "A/x")}, "",
         {}, 0, false},
        {"private entries at the volume's top, not below",
         {found(K::Directory, "V"), found(K::Directory, "V/[HFS+ Private Data]"),
          found(K::File, "V/[HFS+ Private Data]/iNode9"), found(K::File, "V/[DELETED]"), found(K::Directory, "V/Docs"),
          found(K::Directory, "V/Docs/[kept]"), found(K::File, "V/Docs/[kept]/a"), found(K::File, "V/[]")},
         "V", {"V/[HFS+ Private Data]", "V/[DELETED]"}, 0, false},
        {"alternate streams beside their file or folder",
         {found(K::File, "a.txt"), found(K::File, "a.txt:Zone.Identifier"), found(K::Directory, "D"),
          found(K::File, "D:stream"), found(K::File, "b:c"), found(K::File, ":x"), found(K::File, "a.txt:")},
         "", {"a.txt:Zone.Identifier", "D:stream"}, 0, false},
        {"links anywhere, counted, and what is neither file nor folder",
         {found(K::Symlink, "Applications"), found(K::Directory, "BootCamp"), found(K::Symlink, "BootCamp/scratch"),
          found(K::Other, "BootCamp/fifo")},
         "", {"Applications", "BootCamp/scratch", "BootCamp/fifo"}, 2, false},
        {"links inside what goes are not counted",
         {found(K::Directory, "[SYSTEM]"), found(K::Symlink, "[SYSTEM]/l"), found(K::File, "a")}, "", {"[SYSTEM]"},
         0, false},
        {"empty files are hard links beside HFS+ private data",
         {found(K::Directory, "[HFS+ Private Data]"), found(K::File, "[HFS+ Private Data]/iNode2", 3),
          found(K::File, "x", 0), found(K::File, "y"), found(K::Directory, "Z"), found(K::File, "Z/w", 0)},
         "", {"[HFS+ Private Data]", "x", "Z/w"}, 0, false},
        {"empty files stay elsewhere", {found(K::File, "x", 0), found(K::File, "y")}, "", {}, 0, false},
        {"only what goes", {found(K::Directory, "V"), found(K::Directory, "V/[HFS+ Private Data]")}, "V",
         {"V/[HFS+ Private Data]"}, 0, true},
        {"nothing", {}, "", {}, 0, true},
    };
    // Bracketed names other than [] are dropped only directly under the volume's top. A
    // name:stream entry goes only when name is a file or folder that is present. Links and other
    // kinds go wherever they are, and links are counted unless they sit inside a dropped folder.
    // Zero-size files go only when an [HFS+ Private Data] folder is present. empty is true when
    // nothing stays.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolFolder plan = planToolFolder(c.output);
        EXPECT_EQ(plan.top, *c.top ? parts(c.top) : std::vector<std::string>{});
        std::vector<std::vector<std::string>> dropped;
        for (const std::string& d : c.dropped) dropped.push_back(parts(d));
        EXPECT_EQ(plan.dropped, dropped);
        EXPECT_EQ(plan.symlinks_left_out, c.links);
        EXPECT_EQ(plan.empty, c.empty);
    }
}

TEST(ListTree, FindsEveryEntryWithoutFollowingLinks) {
    TempDir root;
    std::filesystem::create_directories(root.path + "/a/b");
    testing_support::writeFile(root.path + "/a/b/f", "four");
    // The link points at the file system root, so a walk that followed it would report far more
    // than these four entries.
    std::filesystem::create_directory_symlink("/", root.path + "/a/up");
    std::vector<TreeEntry> entries = listTree(root.path);
    std::map<std::vector<std::string>, std::pair<TreeEntry::Kind, uint64_t>> seen;
    for (const TreeEntry& e : entries) seen[e.path] = {e.kind, e.size};
    using K = TreeEntry::Kind;
    EXPECT_EQ(seen, (std::map<std::vector<std::string>, std::pair<K, uint64_t>>{
                        {{"a"}, {K::Directory, 0}},
                        {{"a", "b"}, {K::Directory, 0}},
                        {{"a", "b", "f"}, {K::File, 4}},
                        {{"a", "up"}, {K::Symlink, 0}}}));
    // Only the first entry's position is pinned; the map makes the check of the rest ignore order.
    EXPECT_EQ(entries.front().path, std::vector<std::string>{"a"});
    EXPECT_THROW(listTree(root.path + "/missing"), FsError);
}

}  // namespace
}  // namespace dromlin
