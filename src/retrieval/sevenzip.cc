/*
 * Locates 7-Zip for the host system, builds its command lines and runs them, turning tool failures
 * into UnpackErrors. Every run goes through run(), which sets the highest exit status that passes
 * for the host and optionally announces the command. Unpacking a package takes one of two routes:
 * on Windows the fixed 7z.exe must exist and sevenzipExtract runs it announced; elsewhere the 7z
 * on the search path runs silently with its own start advice. unpackNested alternates between
 * asking the caller's wanted() and extracting the next untried nested archive found under the
 * roots.
 */
#include "retrieval/replacement.h"
#include "retrieval/sevenzip.h"

#include <cctype>
#include <set>

#include "console/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "retrieval/errors.h"

namespace dromlin {

namespace {

bool onWindows(const HostSystem& sys) { return sys.os == "Windows"; }

// On Windows any status but 0 ends the run. Elsewhere status 1 is a warning,
// which Apple's packages draw ("There are data after the end of archive"); 2
// and up are 7-Zip's fatal errors.
int highestPassingStatus(const HostSystem& sys) { return onWindows(sys) ? 0 : 1; }

void run(const HostSystem& sys, ToolRun tool, bool announce) {
    // Overrides whatever the caller set, so every run follows the host's rule: off Windows, an
    // exit status of 1 from an Apple package still passes.
    tool.highest_passing = highestPassingStatus(sys);
    if (announce) status("Calling 7-Zip command: " + finalPath(joinWords(tool.argv)));
    try {
        runTool(tool);
    } catch (const ToolError& e) {
        // Rethrown as UnpackError, the error type the header names for 7-Zip failures.
        throw UnpackError{finalPath(e.message)};
    }
}

// Archives that the first 7-Zip run leaves nested: the payload, its cpio, the disk image.
bool looksNested(const std::string& name) {
    std::string ext = fileExtension(name);
    // Lower-cased through unsigned char so tolower never sees a negative value; "Image.DMG" thus
    // matches ".dmg".
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The Payload test is a case-sensitive prefix match: "Payload" and "Payload~" match, "payload"
    // does not.
    return name.rfind("Payload", 0) == 0 || ext == ".dmg" || ext == ".cpio" || ext == ".gz" || ext == ".pkg" ||
           ext == ".xar" || ext == ".iso";
}

// The first archive not tried: directory by directory, top-down, each one's files before what lies below it.
std::optional<std::string> nextNestedArchive(const std::vector<std::string>& roots,
                                             const std::set<std::string>& tried) {
    for (const std::string& root : roots)
        for (const TreeEntry& e : listTree(root)) {
            // e.path.back() is the entry's own name; directories and non-archive names are
            // skipped.
            if (e.kind != TreeEntry::File || !looksNested(e.path.back())) continue;
            std::string path = joinPath(root, e.path);
            // Paths already in tried are passed over, so a listing that still holds an extracted
            // archive moves on to the next one.
            if (!tried.count(path)) return path;
        }
    return std::nullopt;
}

}  // namespace

std::string sevenzipBinary() {
    std::optional<std::string> program_files = getEnv("ProgramFiles");
    // Without the ProgramFiles variable the default install folder is assumed.
    std::string base = program_files ? *program_files : "C:\\Program Files";
    return joinPath(joinPath(base, "7-Zip"), "7z.exe");
}

std::string sevenzipProgram(const HostSystem& sys) { return onWindows(sys) ? sevenzipBinary() : "7z"; }

std::optional<std::string> installedSevenzip(const HostSystem& sys) {
    // Off Windows the search path decides; on Windows only the fixed location counts, so a 7z.exe
    // elsewhere on the path is not found.
    if (!onWindows(sys)) return findProgram("7z");
    std::string sevenzip = sevenzipBinary();
    return pathExists(sevenzip) ? std::optional<std::string>(sevenzip) : std::nullopt;
}

std::string sevenzipInstallAdvice(const HostSystem& sys) {
    if (onWindows(sys)) return "install 7-Zip (" + sevenzipBinary() + ") and run dromlin again";
    return "install 7z (Debian's and Ubuntu's p7zip-full) and run dromlin again";
}

namespace {

// Elsewhere than on Windows.
ToolRun plainUnpacking(const std::string& package, const std::string& out_dir) {
    ToolRun tool;
    // The output directory is joined to -o with no space, as 7-Zip's switch syntax needs; unlike
    // sevenzipExtract there is no -y.
    tool.argv = {"7z", "x", package, "-o" + out_dir};
    tool.start_advice = ". Install 7z (Debian's and Ubuntu's p7zip-full), or use -x, which needs no other program.";
    return tool;
}

void requireWindowsSevenzip() {
    std::string sevenzip = sevenzipBinary();
    if (!pathExists(sevenzip)) throw UnpackError{"7-Zip not found at " + sevenzip + ". Please install it."};
}

}  // namespace

void sevenzipUnpackPackage(const HostSystem& sys, const std::string& package, const std::string& out_dir) {
    if (onWindows(sys)) {
        requireWindowsSevenzip();
        // Windows goes through sevenzipExtract, so its run is announced and uses -y, while the
        // other systems' run below is silent.
        return sevenzipExtract(sys, package, out_dir);
    }
    run(sys, plainUnpacking(package, out_dir), false);
}

void checkSevenzipForPackage(const HostSystem& sys) {
    if (onWindows(sys)) return requireWindowsSevenzip();
    // The same ToolRun as the real unpacking, with empty paths, so the missing-program check and
    // its advice match what sevenzipUnpackPackage runs.
    if (std::optional<ToolError> missing = missingProgram(plainUnpacking("", ""))) throw UnpackError{missing->message};
}

void sevenzipExtract(const HostSystem& sys, const std::string& archive, const std::string& out_dir,
                     const std::string& failure) {
    ToolRun tool;
    // -y answers yes to 7-Zip's prompts, so files already in out_dir are overwritten without
    // stopping for input.
    tool.argv = {sevenzipProgram(sys), "x", "-o" + out_dir, "-y", archive};
    tool.failure = failure;
    run(sys, tool, true);
}

std::optional<std::string> unpackNested(const HostSystem& sys, const std::vector<std::string>& roots,
                                        const std::string& out_dir,
                                        const std::function<std::optional<std::string>()>& wanted) {
    // The roots are re-listed each round, so this set is what keeps an archive from being
    // extracted twice.
    std::set<std::string> tried;
    for (;;) {
        // wanted() runs before any extraction, so nothing is opened when it already finds its
        // target.
        if (std::optional<std::string> found = wanted()) return found;
        std::optional<std::string> nested = nextNestedArchive(roots, tried);
        if (!nested) return std::nullopt;
        tried.insert(*nested);
        // When out_dir lies under one of the roots, archives this extraction produces are found on
        // the next round's listing.
        sevenzipExtract(sys, *nested, out_dir);
    }
}

}  // namespace dromlin
