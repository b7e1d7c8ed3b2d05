#include "console/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "retrieval/bootcamp.h"
#include "retrieval/replacement.h"
#include "retrieval/retrieval.h"

namespace dromlin {

namespace {

std::string commandFailure(const std::vector<std::string>& cmd, int rc) {
    return "Command failure: " + finalPath(joinWords(cmd)) + " exited " + std::to_string(rc) + ".";
}

// Without `checked_later`, a tool that fails is an UnpackError: nothing else would
// notice. With it, the checks after the tools tell what is missing.
void runTool(const std::vector<std::string>& cmd, bool checked_later) {
    try {
        int rc = runInherited(cmd);
        if (rc != 0 && !checked_later) throw UnpackError{commandFailure(cmd, rc)};
    } catch (const StartError& e) {
        std::string message = "Could not start " + cmd.front() + ": " + e.error;
        if (!checked_later) throw UnpackError{message};
        writeError(message + "\n");
    }
}

void reportMissing(const std::string& message, bool checked_later) {
    if (!checked_later) throw UnpackError{message};
    status(message);
}

void unpackOnMac(const HostSystem& sys, const std::string& pkg_dl_path, const std::string& arc_workdir,
                 const std::string& landing_dir, bool checked_later) {
    status("Expanding flat package...");
    std::string expanded = joinPath(arc_workdir, "pkg");
    runTool({sys.pkgutil, "--expand", pkg_dl_path, expanded}, checked_later);
    std::string payload = joinPath(expanded, "Payload");
    if (!pathExists(payload)) return reportMissing("Payload not found in package.", checked_later);
    status("Extracting Payload...");
    runTool({sys.tar, "-xz", "-C", arc_workdir, "-f", payload}, checked_later);
    std::string image = joinPath(arc_workdir, IMAGE_IN_PAYLOAD);
    if (!pathExists(image)) return reportMissing(std::string(IMAGE_NAME) + " not found in payload.", checked_later);
    std::string output_file = joinPath(landing_dir, IMAGE_NAME);
    movePath(image, output_file);
    status("Extracted to " + finalPath(output_file) + ".");
}

// 7-Zip's status 1 is a warning, which Apple's packages draw ("There are data
// after the end of archive"); 2 and up are its fatal errors.
void sevenzipOnPath(const std::vector<std::string>& cmd, bool checked_later) {
    if (checked_later) return runTool(cmd, true);
    int rc;
    try {
        rc = runInherited(cmd);
    } catch (const StartError& e) {
        throw UnpackError{"Could not start " + cmd.front() + ": " + e.error +
                          ". Install 7z (Debian's and Ubuntu's p7zip-full), or use -x, which needs no other program."};
    }
    if (rc >= 2) throw UnpackError{commandFailure(cmd, rc)};
}

}  // namespace

std::string sevenzipBinary() {
    std::optional<std::string> program_files = getEnv("ProgramFiles");
    std::string base = program_files ? *program_files : "C:\\Program Files";
    return joinPath(joinPath(base, "7-Zip"), "7z.exe");
}

void sevenzipExtract(const std::string& arcfile, const std::string& command, const std::string& out_dir) {
    std::string sevenzip_binary = sevenzipBinary();
    if (!pathExists(sevenzip_binary))
        throw UnpackError{"7-Zip not found at " + sevenzip_binary + ". Please install it."};
    sevenzipRun(sevenzip_binary, arcfile, command, out_dir);
}

void sevenzipRun(const std::string& sevenzip_binary, const std::string& arcfile, const std::string& command,
                 const std::string& out_dir) {
    std::vector<std::string> cmd = {sevenzip_binary, command, "-o" + out_dir, "-y", arcfile};
    status("Calling 7-Zip command: " + finalPath(joinWords(cmd)));
    int rc;
    try {
        rc = runInherited(cmd);
    } catch (const StartError& e) {
        throw UnpackError{"Could not start " + sevenzip_binary + ": " + e.error};
    }
    if (rc != 0) throw UnpackError{commandFailure(cmd, rc)};
}

void unpackPackage(const HostSystem& sys, const std::string& pkg_dl_path, const std::string& arc_workdir,
                   const std::string& landing_dir, bool checked_later) {
    if (sys.os == "Windows") {
        status("Windows extraction and installation logic would run here.");
        sevenzipExtract(pkg_dl_path, "x", landing_dir);
    } else if (sys.os == "Darwin") {
        unpackOnMac(sys, pkg_dl_path, arc_workdir, landing_dir, checked_later);
    } else {
        status("Extraction on Linux requires 'p7zip-full' and 'dmg2img'.");
        status("Attempting extraction with 7z...");
        sevenzipOnPath({"7z", "x", pkg_dl_path, "-o" + landing_dir}, checked_later);
    }
}

}  // namespace dromlin
