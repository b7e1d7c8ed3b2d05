#include "console/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "retrieval/bootcamp.h"
#include "retrieval/retrieval.h"

namespace dromlin {

namespace {

// For tools whose exit status is not looked at: the checks after them tell what is missing.
void runIgnoringStatus(const std::vector<std::string>& cmd) {
    try {
        runInherited(cmd);
    } catch (const StartError& e) {
        writeError("Could not start " + cmd.front() + ": " + e.error + "\n");
    }
}

void unpackOnMac(const HostSystem& sys, const std::string& pkg_dl_path, const std::string& arc_workdir,
                 const std::string& landing_dir) {
    status("Expanding flat package...");
    std::string expanded = joinPath(arc_workdir, "pkg");
    runIgnoringStatus({sys.pkgutil, "--expand", pkg_dl_path, expanded});
    std::string payload = joinPath(expanded, "Payload");
    if (!pathExists(payload)) {
        status("Payload not found in package.");
        return;
    }
    status("Extracting Payload...");
    runIgnoringStatus({sys.tar, "-xz", "-C", arc_workdir, "-f", payload});
    std::string image = joinPath(arc_workdir, IMAGE_IN_PAYLOAD);
    if (!pathExists(image)) {
        status(std::string(IMAGE_NAME) + " not found in payload.");
        return;
    }
    std::string output_file = joinPath(landing_dir, IMAGE_NAME);
    movePath(image, output_file);
    status("Extracted to " + output_file + ".");
}

}  // namespace

std::string sevenzipBinary() {
    std::optional<std::string> program_files = getEnv("ProgramFiles");
    std::string base = program_files ? *program_files : "C:\\Program Files";
    return joinPath(joinPath(base, "7-Zip"), "7z.exe");
}

void sevenzipExtract(const std::string& arcfile, const std::string& command, const std::string& out_dir) {
    std::string sevenzip_binary = sevenzipBinary();
    if (!pathExists(sevenzip_binary)) exitWithError("7-Zip not found at " + sevenzip_binary + ". Please install it.");
    sevenzipRun(sevenzip_binary, arcfile, command, out_dir);
}

void sevenzipRun(const std::string& sevenzip_binary, const std::string& arcfile, const std::string& command,
                 const std::string& out_dir) {
    std::vector<std::string> cmd = {sevenzip_binary, command, "-o" + out_dir, "-y", arcfile};
    status("Calling 7-Zip command: " + joinWords(cmd));
    int rc;
    try {
        rc = runInherited(cmd);
    } catch (const StartError& e) {
        exitWithError("Could not start " + sevenzip_binary + ": " + e.error);
    }
    if (rc != 0) exitWithError("Command failure: " + joinWords(cmd) + " exited " + std::to_string(rc) + ".");
}

void unpackPackage(const HostSystem& sys, const std::string& pkg_dl_path, const std::string& arc_workdir,
                   const std::string& landing_dir) {
    if (sys.os == "Windows") {
        status("Windows extraction and installation logic would run here.");
        sevenzipExtract(pkg_dl_path, "x", landing_dir);
    } else if (sys.os == "Darwin") {
        unpackOnMac(sys, pkg_dl_path, arc_workdir, landing_dir);
    } else {
        status("Extraction on Linux requires 'p7zip-full' and 'dmg2img'.");
        status("Attempting extraction with 7z...");
        runIgnoringStatus({"7z", "x", pkg_dl_path, "-o" + landing_dir});
    }
}

}  // namespace dromlin
