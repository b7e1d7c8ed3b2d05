/*
 * Appends a volume's walked entries to a TreeBuilder, refusing any entry past the per-path depth
 * or the running total of components, and formats paths for those messages.
 */
#include "archive/tree_bounds.h"

namespace dromlin {

void addEntry(TreeBuilder& builder, ImageEntry entry) {
    if (entry.path.size() > kMaxPathDepth)
        throw ArchiveError{builder.layer + ": " + quotedPath(entry.path) + " is nested more than " +
                           std::to_string(kMaxPathDepth) + " levels deep"};
    // The total is raised before the check, so the entry that crosses the bound is the one
    // refused.
    builder.components += entry.path.size();
    if (builder.components > kMaxPathComponents)
        throw ArchiveError{builder.layer + ": its paths hold more than " + std::to_string(kMaxPathComponents) +
                           " names together (at " + quotedPath(entry.path) + ")"};
    builder.tree.entries.push_back(std::move(entry));
}

std::string quotedPath(const std::vector<std::string>& path) {
    constexpr size_t kHead = 4, kTail = 3;
    std::string joined;
    for (size_t i = 0; i < path.size(); ++i) {
        // Paths of up to 8 components are shown whole; e.g. 10 components a..j give
        // "a/b/c/d/.../h/i/j", since `i` jumps to 6 and the loop resumes at 7.
        if (path.size() > kHead + kTail + 1 && i == kHead) {
            joined += "/...";
            i = path.size() - kTail - 1;
            continue;
        }
        joined += (i ? "/" : "") + path[i];
    }
    return "\"" + joined + "\"";
}

}  // namespace dromlin
