#pragma once

#include <string>

#include "retrieval/replacement.h"

namespace dromlin {

// The landing directory (OUTPUT/BootCamp-<product ID>): one run at a time on
// it, the new one written aside under a hidden name and swapped in by renames
// once whole (retrieval/replacement.h). An earlier one stays where it is
// until then, and as it was on every other way out.
struct LandingFolder {
    // Takes the lock (waiting for another process), recovers what a killed
    // run left, and makes the directory the folder is written in.
    LandingFolder(const std::string& output_dir, const std::string& name);  // throws FsError, Interrupted
    // The new folder is whole: it takes the landing path; the earlier one goes.
    void replacementComplete();  // throws FsError

    std::string path;     // the landing path, as the lines name it
    std::string written;  // where the folder is written until it is whole
    Replacement replacement;
};

}  // namespace dromlin
