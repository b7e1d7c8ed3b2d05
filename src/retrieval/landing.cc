#include "retrieval/landing.h"

#include "console/console.h"
#include "platform/fs.h"

namespace dromlin {

namespace {

// A hidden name beside the folder keeps it on the same file system; where it
// cannot be renamed (a mount point, say), it is removed at once.
std::string moveAside(const std::string& output_dir, const std::string& landing_dir, const std::string& name) {
    std::string aside;
    do {
        aside = joinPath(output_dir, "." + name + ".replaced-" + randomName());
    } while (pathExists(aside));
    try {
        if (renameWithin(landing_dir, aside)) return aside;
    } catch (const FsError&) {
    }
    removeTree(landing_dir);
    return "";
}

}  // namespace

LandingFolder::LandingFolder(const std::string& output_dir, const std::string& name)
    : path(joinPath(output_dir, name)) {
    if (pathExists(path)) {
        status("Output path " + path + " already exists, removing it...");
        aside = moveAside(output_dir, path, name);
    }
    try {
        createDirectories(path);
    } catch (...) {
        putBack();  // a constructor that throws runs no destructor of its own
        throw;
    }
    status("Created directory " + path);
}

LandingFolder::~LandingFolder() { putBack(); }

void LandingFolder::putBack() {
    if (aside.empty()) return;
    try {
        if (pathExists(path)) removeTree(path);
        renameWithin(aside, path);
    } catch (const FsError& e) {
        writeError("Could not put back " + path + " (it is " + aside + "): " + e.message + "\n");
    }
    aside.clear();
}

void LandingFolder::replacementComplete() {
    std::string old = std::move(aside);
    aside.clear();
    if (!old.empty()) removeTree(old);
}

}  // namespace dromlin
