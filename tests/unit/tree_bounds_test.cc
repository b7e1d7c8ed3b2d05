/*
 * Checks that the tree builder refuses an entry nested deeper than kMaxPathDepth, or one that
 * would push the total count of path components past kMaxPathComponents, and keeps the entries
 * already added when it does. It also checks that quotedPath keeps both ends of a long path and
 * elides its middle.
 */
#include "archive/tree_bounds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dromlin {
namespace {

// Builds a directory entry whose path has `depth` components named d0, d1 and so on, so depth 3
// gives d0/d1/d2.
ImageEntry entryAt(size_t depth) {
    ImageEntry e;
    e.kind = ImageEntry::Directory;
    // Appended: gcc 12 at -O3 warns falsely about "d" + a temporary.
    for (size_t i = 0; i < depth; ++i) e.path.push_back(std::string("d").append(std::to_string(i)));
    return e;
}

TEST(TreeBounds, DepthAndTotalPathsAreBounded) {
    TreeBuilder deep{"Test volume", {}, 0};
    addEntry(deep, entryAt(kMaxPathDepth));
    try {
        addEntry(deep, entryAt(kMaxPathDepth + 1));
        ADD_FAILURE() << "no error";
    } catch (const ArchiveError& e) {
        // With kMaxPathDepth + 1 components the last one is d256. The message keeps the first four
        // components and the last three.
        EXPECT_EQ(e.message, "Test volume: \"d0/d1/d2/d3/.../d254/d255/d256\" is nested more than 256 levels deep");
    }
    // The refused entry leaves the tree as it was, holding only the entry that fit.
    EXPECT_EQ(deep.tree.entries.size(), 1u);

    TreeBuilder wide{"Test volume", {}, 0};
    // The test expects `fit` full-depth entries to use the whole component budget, so that one
    // more entry of even a single component overflows it.
    const uint64_t fit = kMaxPathComponents / kMaxPathDepth;
    for (uint64_t i = 0; i < fit; ++i) addEntry(wide, entryAt(kMaxPathDepth));
    EXPECT_THROW(addEntry(wide, entryAt(1)), ArchiveError);
    EXPECT_EQ(wide.tree.entries.size(), fit);
}

TEST(TreeBounds, QuotedPathsKeepTheirEnds) {
    EXPECT_EQ(quotedPath({}), "\"\"");
    EXPECT_EQ(quotedPath({"a", "b c"}), "\"a/b c\"");
    // Up to eight components are quoted whole; a ninth makes the quoted path the first four, "..."
    // and the last three.
    EXPECT_EQ(quotedPath({"1", "2", "3", "4", "5", "6", "7", "8"}), "\"1/2/3/4/5/6/7/8\"");
    EXPECT_EQ(quotedPath({"1", "2", "3", "4", "5", "6", "7", "8", "9"}), "\"1/2/3/4/.../7/8/9\"");
}

}  // namespace
}  // namespace dromlin
