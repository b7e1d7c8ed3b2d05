// -x with the system's tools: 7-Zip layer after layer, or hdiutil and ditto on
// macOS. Only for what dromlin cannot read itself.
#include <filesystem>

#include "console/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "retrieval/retrieval.h"

namespace dromlin {

namespace {

namespace fs = std::filesystem;

constexpr const char* IMAGE_IN_PAYLOAD = "Library/Application Support/BootCamp/WindowsSupport.dmg";

void removeOrExit(const std::string& path) {
    try {
        removeTree(path);
    } catch (const FsError& e) {
        exitWithError(e.message);
    }
}

// Runs a tool whose failure ends the run, because the user asked for the folder.
void runOrExit(const std::vector<std::string>& cmd, const std::string& failure) {
    int rc;
    try {
        rc = runInherited(cmd);
    } catch (const StartError& e) {
        exitWithError("Could not start " + cmd.front() + ": " + e.error);
    }
    if (rc != 0) exitWithError(failure + ": " + joinWords(cmd) + " exited " + std::to_string(rc) + ".");
}

// The layers unpacked into the landing directory go; only the entry named `kept` stays.
void removeLayers(const std::string& landing_dir, const std::string& kept) {
    std::vector<std::string> others;
    std::error_code ec;
    for (fs::directory_iterator it(toPath(landing_dir), ec), end; !ec && it != end; it.increment(ec))
        if (pathText(it->path().filename()) != kept) others.push_back(pathText(it->path()));
    if (ec) exitWithError("Could not read " + landing_dir + ": " + ec.message());
    for (const std::string& p : others) removeOrExit(p);
}

void announceResult(const std::string& support_dir) { status("Windows support files are in " + support_dir + "."); }

// The disk image stays attached only while this holder lives: every way out
// detaches it, an interrupt during the copy included.
struct AttachedImage {
    std::string hdiutil;
    std::string mountpoint;
    bool attached = true;

    ~AttachedImage() { detach(); }

    void detach() {
        if (!attached) return;
        attached = false;
        // A pending interrupt makes the wait throw once the child is done; the
        // detach has run by then, and the unwinding goes on.
        try {
            if (runInherited({hdiutil, "detach", mountpoint}) != 0)
                runInherited({hdiutil, "detach", "-force", mountpoint});
        } catch (const StartError& e) {
            writeError("Could not start " + hdiutil + ": " + e.error + "\n");
        } catch (const FatalError&) {
        }
    }
};

void extractOnMac(const HostSystem& sys, const std::string& pkg_url, const std::string& arc_workdir,
                  const std::string& landing_dir) {
    std::string image = joinPath(landing_dir, "WindowsSupport.dmg");
    if (!pathExists(image)) {
        if (!pathExists(joinPath(joinPath(arc_workdir, "pkg"), "Payload")))
            exitWithError("Payload not found in package " + pkg_url + ".");
        exitWithError("WindowsSupport.dmg not found in payload of " + pkg_url + ".");
    }
    std::string mountpoint = joinPath(arc_workdir, "mnt");
    std::string support_dir = joinPath(landing_dir, WINDOWS_SUPPORT_DIR);
    try {
        createDirectories(mountpoint);
    } catch (const FsError& e) {
        exitWithError(e.message);
    }
    status("Attaching " + image + "...");
    {
        AttachedImage attached{sys.hdiutil, mountpoint};
        std::vector<std::string> attach = {sys.hdiutil, "attach",      "-readonly", "-nobrowse",
                                           "-noverify",  "-mountpoint", mountpoint,  image};
        int rc;
        try {
            rc = runInherited(attach);
        } catch (const StartError& e) {
            attached.attached = false;
            exitWithError("Could not start " + sys.hdiutil + ": " + e.error);
        }
        if (rc != 0) {
            attached.attached = false;  // nothing to detach
            exitWithError("Could not attach " + image + ": " + joinWords(attach) + " exited " + std::to_string(rc) +
                          ".");
        }
        status("Copying the Windows support files to " + support_dir + "...");
        runOrExit({sys.ditto, mountpoint, support_dir}, "Could not copy the files of " + image);
        status("Detaching " + image + "...");
        attached.detach();
    }
    removeLayers(landing_dir, WINDOWS_SUPPORT_DIR);
    announceResult(support_dir);
}

void extractWithSevenzip(const std::string& sevenzip_binary, const std::string& pkg_url,
                         const std::string& arc_workdir, const std::string& landing_dir) {
    // The first unpacking put the flat package's contents into the landing
    // directory; every layer after it is unpacked in the scratch directory.
    std::string layers = joinPath(arc_workdir, "layers");
    std::string image_files = joinPath(arc_workdir, "image");
    std::string support_dir = joinPath(landing_dir, WINDOWS_SUPPORT_DIR);
    // In this system's separators: the path shows in messages and 7-Zip's command line.
    const std::string image_in_payload = pathText(toPath(IMAGE_IN_PAYLOAD).make_preferred());
    std::error_code ec;
    auto imageFound = [&]() -> std::optional<std::string> {
        for (const std::string& root : {layers, landing_dir}) {
            std::string image = joinPath(root, image_in_payload);
            if (pathExists(image)) return image;
        }
        return std::nullopt;
    };
    try {
        createDirectories(layers);
        createDirectories(image_files);
    } catch (const FsError& e) {
        exitWithError(e.message);
    }
    status("Unpacking the payload down to WindowsSupport.dmg...");
    std::optional<std::string> image = unpackNested(sevenzip_binary, {landing_dir, layers}, layers, imageFound);
    if (!image) {
        // Some 7-Zip builds open the payload along with the package; anything of it counts.
        bool payload = !fs::is_empty(toPath(layers), ec);
        for (fs::directory_iterator it(toPath(landing_dir), ec), end; !ec && it != end; it.increment(ec))
            payload = payload || pathText(it->path().filename()).rfind("Payload", 0) == 0;
        if (!payload) exitWithError("Payload not found in package " + pkg_url + ".");
        exitWithError("WindowsSupport.dmg not found in payload of " + pkg_url + ".");
    }

    status("Unpacking the disk image WindowsSupport.dmg...");
    std::vector<std::string> cmd = {sevenzip_binary, "x", "-o" + image_files, "-y", *image};
    status("Calling 7-Zip command: " + joinWords(cmd));
    runOrExit(cmd, "Could not unpack the disk image WindowsSupport.dmg of " + pkg_url);
    if (fs::is_empty(toPath(image_files), ec) || ec)
        exitWithError("The disk image WindowsSupport.dmg of " + pkg_url + " holds no files.");

    removeLayers(landing_dir, "");  // the folder is not there yet
    try {
        movePath(image_files, support_dir);
    } catch (const FsError& e) {
        exitWithError(e.message);
    }
    announceResult(support_dir);
}

}  // namespace

void extractWithTools(const HostSystem& sys, const std::string& pkg_url, const std::string& arc_workdir,
                      const std::string& landing_dir) {
    if (sys.os == "Darwin") extractOnMac(sys, pkg_url, arc_workdir, landing_dir);
    else extractWithSevenzip(sys.os == "Windows" ? sevenzipBinary() : "7z", pkg_url, arc_workdir, landing_dir);
}

}  // namespace dromlin
