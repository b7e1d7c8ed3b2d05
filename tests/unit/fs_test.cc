#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "platform/fs.h"
#include "test_support.h"

namespace dromlin {
namespace {

using testing_support::TempDir;
using testing_support::writeFile;

std::vector<std::string> shown(const std::vector<TreeEntry>& entries) {
    std::vector<std::string> out;
    for (const TreeEntry& e : entries) out.push_back(joinPath("", e.path));
    return out;
}

// The installer search and the nested unpacking rely on this order: a
// directory's entries together, by name, before what the directories in it hold.
TEST(ListTree, DirectoryByDirectoryInTheOrderOfTheNames) {
    TempDir root;
    for (const char* f : {"c/y/q", "c/z", "b/x", "a.txt", "d"}) writeFile(root.path + "/" + f, "");
    EXPECT_EQ(shown(listTree(root.path)),
              (std::vector<std::string>{"a.txt", "b", "c", "d", "b/x", "c/y", "c/z", "c/y/q"}));
    EXPECT_EQ(shown(listDirectory(root.path)), (std::vector<std::string>{"a.txt", "b", "c", "d"}));
}

// An entry that cannot be read ends the listing with an error that names it,
// here a directory whose path the system refuses as too long.
TEST(ListTree, AnUnreadableEntryIsAnErrorNamingIt) {
    TempDir root;
    std::string name(200, 'n');
    std::string deep = root.path;
    std::string cwd = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(root.path.c_str()), 0);
    while (deep.size() <= PATH_MAX) {
        std::filesystem::create_directory(name);
        ASSERT_EQ(chdir(name.c_str()), 0);
        deep += "/" + name;
    }
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    try {
        listTree(root.path);
        ADD_FAILURE() << "no error";
    } catch (const FsError& e) {
        EXPECT_EQ(e.message.rfind("Could not read " + root.path + "/" + name + "/", 0), 0u) << e.message;
        EXPECT_NE(e.message.find("File name too long"), std::string::npos) << e.message;
    }
    try {
        listDirectory(root.path + "/missing");
        ADD_FAILURE() << "no error";
    } catch (const FsError& e) {
        EXPECT_EQ(e.message, "Could not read " + root.path + "/missing: No such file or directory");
    }
    // Clean up from inside: the whole path is too long for the system to remove.
    ASSERT_EQ(chdir(root.path.c_str()), 0);
    std::filesystem::remove_all(name);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

}  // namespace
}  // namespace dromlin
