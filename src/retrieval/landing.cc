/*
 * Starts a replacement of output_dir/name, so an earlier folder stays put; `written` points into
 * the staging area, which replacementComplete commits to the landing path.
 */
#include "retrieval/landing.h"

#include "console/console.h"
#include "platform/fs.h"

namespace dromlin {

LandingFolder::LandingFolder(const std::string& output_dir, const std::string& name)
    : path(joinPath(output_dir, name)) {
    createDirectories(output_dir);
    beginReplacement(ReplaceSite{output_dir, name, {name}, name}, replacement);
    if (pathExists(path)) status("Output path " + path + " already exists, removing it...");
    written = joinPath(replacement.staging, name);
    createDirectories(written);
    status("Created directory " + path);
}

void LandingFolder::replacementComplete() { commitReplacement(replacement); }

}  // namespace dromlin
