// Unpacks a package already on disk the way -x does, from the package file to
// the finished support folder.
// Usage: unpack_bench PACKAGE SCRATCH_DIR LANDING_DIR
// Both directories must exist; the disk image is left in SCRATCH_DIR and the
// files in LANDING_DIR/WindowsSupport, for the caller to check and remove.
#include <cstdio>

#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "retrieval/drivers.h"
#include "retrieval/errors.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PACKAGE SCRATCH_DIR LANDING_DIR\n", argv[0]);
        return 2;
    }
    auto fail = [](const std::string& message) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    };
    try {
        dromlin::DriversOutcome outcome =
            dromlin::extractDrivers(dromlin::hostSystem(), argv[1], argv[1], argv[2], argv[3]);
        if (outcome.needs_tool_for) return fail("needs a tool for " + *outcome.needs_tool_for);
    } catch (const dromlin::UnpackError& e) {
        return fail(e.message);
    } catch (const dromlin::DownloadError& e) {  // no room for the folder
        return fail(e.message);
    } catch (const dromlin::FsError& e) {
        return fail(e.message);
    } catch (const dromlin::Interrupted& e) {
        return 128 + e.signal;
    }
    return 0;
}
