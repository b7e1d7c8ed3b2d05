/*
 * Runs the Boot Camp installer found under the landing directory. installBootCamp has unpackNested
 * open nested archives there until findInstaller returns a path. runInstaller then starts msiexec
 * through cmd with a log file, prints that log and judges msiexec's status. Only when that status
 * is accepted does it import a registry file with regedit. Every failure becomes an InstallError,
 * and the landing directory is removed only after all of this succeeds.
 */
#include "retrieval/install.h"

#include <algorithm>

#include "console/console.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "retrieval/errors.h"
#include "retrieval/install-internal.h"
#include "retrieval/sevenzip.h"

namespace dromlin {

namespace {

// Returns the status, which the caller weighs: regedit's is not looked at.
int runInstallTool(const std::vector<std::string>& argv) {
    // A tool that cannot be started becomes an InstallError; any exit status is handed back for
    // the caller to judge.
    try {
        return runTool(anyStatus(argv)).status;
    } catch (const ToolError& e) {
        throw InstallError{e.message};
    }
}

// msiexec's statuses besides 0: a success that needs a restart, and the user's cancel.
constexpr int MSI_RESTART_NEEDED = 3010;
constexpr int MSI_CANCELLED = 1602;

// The .reg file lives in a scratch directory; the inner block closes it before regedit reads it,
// and regedit's status is not checked.
void applyPostInstallSetting() {
    ScratchDirectory dir("bootcamp-reg_");
    std::string reg_file = joinPath(dir.path, "BootCampFirstTimeRun.reg");
    {
        OutputFile out(reg_file);
        std::string text = postInstallRegistryText();
        out.write(text.data(), text.size());
        out.close();
    }
    runInstallTool({"regedit.exe", "/s", reg_file});
}

}  // namespace

std::optional<std::string> findInstaller(const std::string& dir) {
    // listTree keeps a directory's entries together: the first directory with either name decides.
    std::optional<std::vector<std::string>> plain;
    for (const TreeEntry& e : listTree(dir)) {
        const std::string& name = e.path.back();
        if (name != "BootCamp64.msi" && name != "BootCamp.msi") continue;
        // `plain` holds the first BootCamp.msi, and a later match in another directory ends the
        // search. With a/BootCamp.msi and a/BootCamp64.msi the result is a/BootCamp64.msi; with
        // a/BootCamp.msi followed by b/BootCamp64.msi it is a/BootCamp.msi.
        if (plain && !std::equal(plain->begin(), plain->end() - 1, e.path.begin(), e.path.end() - 1)) break;
        if (name == "BootCamp64.msi") return joinPath(dir, e.path);
        plain = e.path;
    }
    if (plain) return joinPath(dir, *plain);
    return std::nullopt;
}

std::vector<std::string> installerCommand(const std::string& installer, const std::string& logpath) {
    // /qb- shows basic progress without the closing dialog, and /norestart leaves restarting to
    // the user.
    return {"cmd", "/c", "msiexec", "/i", installer, "/qb-", "/norestart", "/log", logpath};
}

std::string postInstallRegistryText() {
    // Lines end in CRLF; importing it sets FirstTimeRun to 0.
    return "Windows Registry Editor Version 5.00\r\n"
           "\r\n"
           "[HKEY_CURRENT_USER\\Software\\Apple Inc.\\Apple Keyboard Support]\r\n"
           "\"FirstTimeRun\"=dword:00000000\r\n";
}

void runInstaller(const std::string& installer) {
    // Made absolute so the messages give the log's full path.
    std::string logpath = absolutePath(joinPath(currentDirectory(), "BootCamp_Install.log"));
    std::vector<std::string> cmd = installerCommand(installer, logpath);
    status("Executing command: '" + joinWords(cmd) + "'");
    int code = runInstallTool(cmd);  // cmd /c ends with msiexec's status
    status("Install log output:");
    // A missing or unreadable log is only reported; msiexec's status alone decides the outcome
    // below.
    if (!pathExists(logpath)) {
        plainLine("Log file not found at " + logpath);
    } else {
        std::string text;
        try {
            text = installLogToUtf8(readFile(logpath));
        } catch (const Error& e) {  // the file's, or its text's
            text = "Error reading log file: " + e.message;
        }
        plainLine(text);
    }
    // Cancel is checked first so it gets its own message; 3010 passes, with a restart notice.
    if (code == MSI_CANCELLED) throw InstallError{"The Boot Camp installation was cancelled."};
    if (code != 0 && code != MSI_RESTART_NEEDED)
        throw InstallError{"The Boot Camp installer failed: msiexec exited " + std::to_string(code) + "; its log is " +
                           logpath + "."};
    if (code == MSI_RESTART_NEEDED) status("The Boot Camp installation is complete; restart Windows to finish it.");
    applyPostInstallSetting();
}

void installBootCamp(const HostSystem& sys, const std::string& landing_dir, bool keep_files) {
    std::optional<std::string> installer;
    try {
        installer = unpackNested(sys, {landing_dir}, landing_dir, [&] { return findInstaller(landing_dir); });
    } catch (const UnpackError& e) {
        throw InstallError{e.message};
    }
    if (!installer)
        throw InstallError{"No Boot Camp installer (BootCamp64.msi or BootCamp.msi) found in " + landing_dir + "."};
    runInstaller(*installer);
    // Reached only after the installer and the registry import have succeeded.
    if (!keep_files) removeTree(landing_dir);
}

}  // namespace dromlin
