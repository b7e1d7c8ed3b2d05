/*
 * Unpacks a downloaded package for the host system: on macOS with pkgutil and tar, elsewhere
 * through 7-Zip. On macOS the flat package is expanded into arc_workdir/pkg, its Payload is
 * extracted with tar into arc_workdir, and the image found there is moved into landing_dir.
 * MacToolFailure decides how failures end: with Ends a failed tool or missing file is an
 * UnpackError; otherwise it is reported and the work goes on or stops early.
 */
#include "retrieval/replacement.h"
#include "retrieval/unpack.h"

#include "console/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "retrieval/bootcamp.h"
#include "retrieval/errors.h"
#include "retrieval/sevenzip.h"

namespace dromlin {

namespace {

void runMacTool(const std::vector<std::string>& argv, MacToolFailure failures) {
    ToolRun tool = anyStatus(argv);
    // Under Ends only status 0 passes; otherwise the threshold anyStatus set is kept.
    if (failures == MacToolFailure::Ends) tool.highest_passing = 0;
    try {
        runTool(tool);
    } catch (const ToolError& e) {
        if (failures == MacToolFailure::Ends) throw UnpackError{finalPath(e.message)};
        // Not ending the run: the failure is written to the error stream and the caller goes on to
        // the next step.
        writeError(finalPath(e.message) + "\n");
    }
}

void reportMissing(const std::string& message, MacToolFailure failures) {
    if (failures == MacToolFailure::Ends) throw UnpackError{message};
    status(message);
}

}  // namespace

void unpackOnMac(const HostSystem& sys, const std::string& pkg_dl_path, const std::string& arc_workdir,
                 const std::string& landing_dir, MacToolFailure failures) {
    status("Expanding flat package...");
    std::string expanded = joinPath(arc_workdir, "pkg");
    runMacTool({sys.pkgutil, "--expand", pkg_dl_path, expanded}, failures);
    std::string payload = joinPath(expanded, "Payload");
    // A missing Payload stops here: an UnpackError under Ends, else a status line and an early
    // return.
    if (!pathExists(payload)) return reportMissing("Payload not found in package.", failures);
    status("Extracting Payload...");
    // -z reads the Payload as gzip-compressed tar; its contents land in arc_workdir itself, not
    // under pkg.
    runMacTool({sys.tar, "-xz", "-C", arc_workdir, "-f", payload}, failures);
    std::string image = joinPath(arc_workdir, IMAGE_IN_PAYLOAD);
    if (!pathExists(image)) return reportMissing(std::string(IMAGE_NAME) + " not found in payload.", failures);
    std::string output_file = joinPath(landing_dir, IMAGE_NAME);
    movePath(image, output_file);
    status("Extracted to " + finalPath(output_file) + ".");
}

void checkUnpackingTools(const HostSystem& sys) {
    // Only macOS uses pkgutil and tar; every other system needs 7-Zip.
    if (sys.os != "Darwin") return checkSevenzipForPackage(sys);
    for (const std::string& tool : {sys.pkgutil, sys.tar})
        if (std::optional<ToolError> missing = missingProgram(anyStatus({tool}))) throw UnpackError{missing->message};
}

void unpackPackage(const HostSystem& sys, const std::string& pkg_dl_path, const std::string& arc_workdir,
                   const std::string& landing_dir) {
    if (sys.os == "Windows") {
        status("Windows extraction and installation logic would run here.");
        sevenzipUnpackPackage(sys, pkg_dl_path, landing_dir);
    } else if (sys.os == "Darwin") {
        unpackOnMac(sys, pkg_dl_path, arc_workdir, landing_dir, MacToolFailure::Ends);
    } else {
        status("Extraction on Linux requires 'p7zip-full' and 'dmg2img'.");
        status("Attempting extraction with 7z...");
        sevenzipUnpackPackage(sys, pkg_dl_path, landing_dir);
    }
}

}  // namespace dromlin
