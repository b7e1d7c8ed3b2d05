#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "console/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "retrieval/retrieval.h"

namespace dromlin {

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> sortedEntries(const fs::path& dir) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Directories in top-down order: each before the ones below it.
std::vector<fs::path> topDown(const fs::path& root) {
    std::vector<fs::path> order;
    std::vector<fs::path> pending = {root};
    while (!pending.empty()) {
        fs::path dir = pending.back();
        pending.pop_back();
        order.push_back(dir);
        std::vector<fs::path> subdirs;
        for (const fs::path& p : sortedEntries(dir)) {
            std::error_code ec;
            if (fs::is_directory(fs::symlink_status(p, ec))) subdirs.push_back(p);
        }
        pending.insert(pending.end(), subdirs.rbegin(), subdirs.rend());
    }
    return order;
}

// Archives that the first 7-Zip run leaves nested: the payload, its cpio, the disk image.
bool looksNested(const fs::path& p) {
    std::string name = pathText(p.filename());
    std::string ext = pathText(p.extension());
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return name.rfind("Payload", 0) == 0 || ext == ".dmg" || ext == ".cpio" || ext == ".gz" || ext == ".pkg" ||
           ext == ".xar" || ext == ".iso";
}

std::optional<std::string> nextNestedArchive(const std::vector<std::string>& roots,
                                             const std::set<std::string>& tried) {
    for (const std::string& root : roots)
        for (const fs::path& dir : topDown(toPath(root)))
            for (const fs::path& p : sortedEntries(dir)) {
                std::error_code ec;
                if (fs::is_regular_file(fs::symlink_status(p, ec)) && looksNested(p) && !tried.count(pathText(p)))
                    return pathText(p);
            }
    return std::nullopt;
}

void applyPostInstallSetting() {
    ScratchDirectory dir("bootcamp-reg_");
    std::string reg_file = joinPath(dir.path, "BootCampFirstTimeRun.reg");
    {
        OutputFile out(reg_file);
        std::string text = postInstallRegistryText();
        out.write(text.data(), text.size());
        out.close();
    }
    try {
        runInherited({"regedit.exe", "/s", reg_file});
    } catch (const StartError& e) {
        throw InstallError{"Could not start regedit.exe: " + e.error};
    }
}

}  // namespace

std::optional<std::string> findInstaller(const std::string& dir) {
    for (const fs::path& d : topDown(toPath(dir)))
        for (const char* name : {"BootCamp64.msi", "BootCamp.msi"}) {
            std::error_code ec;
            if (fs::exists(d / name, ec)) return pathText(d / name);
        }
    return std::nullopt;
}

std::vector<std::string> installerCommand(const std::string& installer, const std::string& logpath) {
    return {"cmd", "/c", "msiexec", "/i", installer, "/qb-", "/norestart", "/log", logpath};
}

std::string postInstallRegistryText() {
    return "Windows Registry Editor Version 5.00\r\n"
           "\r\n"
           "[HKEY_CURRENT_USER\\Software\\Apple Inc.\\Apple Keyboard Support]\r\n"
           "\"FirstTimeRun\"=dword:00000000\r\n";
}

void runInstaller(const std::string& installer) {
    std::string logpath = absolutePath(joinPath(currentDirectory(), "BootCamp_Install.log"));
    std::vector<std::string> cmd = installerCommand(installer, logpath);
    status("Executing command: '" + joinWords(cmd) + "'");
    try {
        runInherited(cmd);
    } catch (const StartError& e) {
        throw InstallError{"Could not start cmd: " + e.error};
    }
    status("Install log output:");
    if (!pathExists(logpath)) {
        plainLine("Log file not found at " + logpath);
    } else {
        std::string text, error;
        try {
            if (installLogToUtf8(readFile(logpath), text, error)) plainLine(text);
            else plainLine("Error reading log file: " + error);
        } catch (const FsError& e) {
            plainLine("Error reading log file: " + e.message);
        }
    }
    applyPostInstallSetting();
}

std::optional<std::string> unpackNested(const std::string& sevenzip_binary, const std::vector<std::string>& roots,
                                        const std::string& out_dir,
                                        const std::function<std::optional<std::string>()>& wanted) {
    std::set<std::string> tried;
    for (;;) {
        if (std::optional<std::string> found = wanted()) return found;
        std::optional<std::string> nested = nextNestedArchive(roots, tried);
        if (!nested) return std::nullopt;
        tried.insert(*nested);
        sevenzipRun(sevenzip_binary, *nested, "x", out_dir);
    }
}

void installBootCamp(const std::string& landing_dir, bool keep_files) {
    std::optional<std::string> installer = unpackNested(sevenzipBinary(), {landing_dir}, landing_dir,
                                                        [&] { return findInstaller(landing_dir); });
    if (!installer)
        throw InstallError{"No Boot Camp installer (BootCamp64.msi or BootCamp.msi) found in " + landing_dir + "."};
    runInstaller(*installer);
    if (!keep_files) removeTree(landing_dir);
}

}  // namespace dromlin
