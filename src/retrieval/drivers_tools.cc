// -x with the system's tools: 7-Zip layer after layer, or hdiutil and ditto on
// macOS. Only for what dromlin cannot read itself.
#include <algorithm>
#include <filesystem>
#include <set>

#include "console/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "retrieval/bootcamp.h"
#include "retrieval/extract.h"
#include "retrieval/replacement.h"
#include "retrieval/retrieval.h"

namespace dromlin {

namespace {

namespace fs = std::filesystem;

// Runs a tool whose failure is the unpacking's, because the user asked for the folder.
void runOrFail(const std::vector<std::string>& cmd, const std::string& failure) {
    int rc;
    try {
        rc = runInherited(cmd);
    } catch (const StartError& e) {
        throw UnpackError{"Could not start " + cmd.front() + ": " + e.error};
    }
    if (rc != 0) throw UnpackError{finalPath(failure + ": " + joinWords(cmd)) + " exited " + std::to_string(rc) + "."};
}

// The layers unpacked into the landing directory go; only the entry named `kept` stays.
void removeLayers(const std::string& landing_dir, const std::string& kept) {
    std::vector<std::string> others;
    std::error_code ec;
    for (fs::directory_iterator it(toPath(landing_dir), ec), end; !ec && it != end; it.increment(ec))
        if (pathText(it->path().filename()) != kept) others.push_back(pathText(it->path()));
    if (ec) throw UnpackError{"Could not read " + landing_dir + ": " + ec.message()};
    for (const std::string& p : others) removeTree(p);
}

std::set<std::string> entryNames(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(toPath(dir), ec), end; !ec && it != end; it.increment(ec))
        names.insert(pathText(it->path().filename()));
    if (ec) throw UnpackError{"Could not read " + dir + ": " + ec.message()};
    return names;
}

// What a failed run put into the directory goes again: it is left with the entries it had.
struct RestoredOnFailure {
    std::string dir;
    std::set<std::string> kept;
    bool complete = false;

    ~RestoredOnFailure() {
        if (complete) return;
        std::error_code ec;
        std::vector<std::string> added;
        for (fs::directory_iterator it(toPath(dir), ec), end; !ec && it != end; it.increment(ec))
            if (!kept.count(pathText(it->path().filename()))) added.push_back(pathText(it->path()));
        for (const std::string& path : added) {
            try {
                removeTree(path);
            } catch (const FsError&) {
            }
        }
    }
};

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
        } catch (const Interrupted&) {
        }
    }
};

void extractOnMac(const HostSystem& sys, const std::string& pkg_url, const std::string& arc_workdir,
                  const std::string& landing_dir) {
    std::string image = joinPath(landing_dir, IMAGE_NAME);
    if (!pathExists(image)) {
        if (!pathExists(joinPath(joinPath(arc_workdir, "pkg"), "Payload")))
            throw UnpackError{noPayloadMessage(pkg_url)};
        throw UnpackError{noImageMessage(pkg_url)};
    }
    std::string mountpoint = joinPath(arc_workdir, "mnt");
    std::string support_dir = joinPath(landing_dir, WINDOWS_SUPPORT_DIR);
    createDirectories(mountpoint);
    status("Attaching " + finalPath(image) + "...");
    {
        AttachedImage attached{sys.hdiutil, mountpoint};
        std::vector<std::string> attach = {sys.hdiutil, "attach",      "-readonly", "-nobrowse",
                                           "-noverify",  "-mountpoint", mountpoint,  image};
        int rc;
        try {
            rc = runInherited(attach);
        } catch (const StartError& e) {
            attached.attached = false;
            throw UnpackError{"Could not start " + sys.hdiutil + ": " + e.error};
        }
        if (rc != 0) {
            attached.attached = false;  // nothing to detach
            throw UnpackError{finalPath("Could not attach " + image + ": " + joinWords(attach)) + " exited " +
                              std::to_string(rc) + "."};
        }
        status("Copying the Windows support files to " + finalPath(support_dir) + "...");
        runOrFail({sys.ditto, mountpoint, support_dir}, "Could not copy the files of " + image);
        status("Detaching " + finalPath(image) + "...");
        attached.detach();
    }
    removeLayers(landing_dir, WINDOWS_SUPPORT_DIR);
    announceSupportFolder(support_dir);
}

// Where the payloads are in 7-Zip's unpacking of a package: the package itself, or each component
// package of a product archive (which has no Payload of its own), in the order of their names.
std::vector<std::string> payloadSources(const std::string& package) {
    std::vector<std::string> components;
    std::error_code ec;
    for (fs::directory_iterator it(toPath(package), ec), end; !ec && it != end; it.increment(ec)) {
        if (pathText(it->path().filename()).rfind("Payload", 0) == 0) return {package};
        std::error_code kind;
        if (it->path().extension() == ".pkg" && fs::is_directory(it->symlink_status(kind)))
            components.push_back(pathText(it->path()));
    }
    if (components.empty()) return {package};
    std::sort(components.begin(), components.end());
    return components;
}

// The landing directory gets only the finished folder: every layer, the package's first included, is
// unpacked in the scratch directory, so that a failure leaves the landing directory as it was.
void extractWithSevenzip(const HostSystem& sys, const std::string& sevenzip_binary, const std::string& pkg_url,
                         const std::string& pkg_dl_path, const std::string& arc_workdir,
                         const std::string& landing_dir) {
    std::string package = joinPath(arc_workdir, "package");
    std::string layers = joinPath(arc_workdir, "layers");
    std::string image_files = joinPath(arc_workdir, "image");
    std::string support_dir = joinPath(landing_dir, WINDOWS_SUPPORT_DIR);
    // In this system's separators: the path shows in messages and 7-Zip's command line.
    const std::string image_in_payload = pathText(toPath(IMAGE_IN_PAYLOAD).make_preferred());
    createDirectories(package);
    createDirectories(image_files);
    unpackPackage(sys, pkg_dl_path, arc_workdir, package, true);
    status("Unpacking the payload down to " + std::string(IMAGE_NAME) + "...");
    std::vector<std::string> sources = payloadSources(package);
    std::optional<std::string> image;
    for (size_t i = 0; i < sources.size() && !image; ++i) {
        // 7-Zip gives every component's layers the same names: each is unpacked apart.
        std::string unpacked = sources.size() == 1 ? layers : joinPath(layers, std::to_string(i));
        createDirectories(unpacked);
        image = unpackNested(sevenzip_binary, {sources[i], unpacked}, unpacked, [&]() -> std::optional<std::string> {
            for (const std::string& root : {unpacked, sources[i]}) {
                std::string found = joinPath(root, image_in_payload);
                if (pathExists(found)) return found;
            }
            return std::nullopt;
        });
    }
    if (!image) {
        // Some 7-Zip builds open the payload along with the package; anything of it counts.
        std::error_code ec;
        bool payload = !fs::is_empty(toPath(layers), ec);
        for (const std::string& source : sources)
            for (fs::directory_iterator it(toPath(source), ec), end; !ec && it != end; it.increment(ec))
                payload = payload || pathText(it->path().filename()).rfind("Payload", 0) == 0;
        if (!payload) throw UnpackError{noPayloadMessage(pkg_url)};
        throw UnpackError{noImageMessage(pkg_url)};
    }

    status("Unpacking the disk image " + std::string(IMAGE_NAME) + "...");
    std::vector<std::string> cmd = {sevenzip_binary, "x", "-o" + image_files, "-y", *image};
    status("Calling 7-Zip command: " + finalPath(joinWords(cmd)));
    runOrFail(cmd, "Could not unpack the disk image " + std::string(IMAGE_NAME) + " of " + pkg_url);
    ToolFolder folder = planToolFolder(listTree(image_files));
    for (const std::vector<std::string>& dropped : folder.dropped) {
        std::string path = image_files;
        for (const std::string& part : dropped) path = joinPath(path, part);
        removeTree(path);
    }
    if (folder.empty && !folder.symlinks_left_out) throw UnpackError{imageWithoutFilesMessage(pkg_url)};
    std::string top = image_files;
    for (const std::string& part : folder.top) top = joinPath(top, part);
    movePath(top, support_dir);
    reportLeftOutLinks(folder.symlinks_left_out);
    announceSupportFolder(support_dir);
}

}  // namespace

std::optional<std::string> fallbackTool(const HostSystem& sys) {
    if (sys.os == "Windows") {
        std::string sevenzip = sevenzipBinary();
        return pathExists(sevenzip) ? std::optional<std::string>(sevenzip) : std::nullopt;
    }
    if (sys.os == "Darwin") return pathExists(sys.hdiutil) ? std::optional<std::string>(sys.hdiutil) : std::nullopt;
    return findProgram("7z");
}

std::string whatToInstall(const HostSystem& sys) {
    if (sys.os == "Windows") return "install 7-Zip (" + sevenzipBinary() + ") and run dromlin again";
    if (sys.os == "Darwin") return "it needs " + sys.hdiutil;
    return "install 7z (Debian's and Ubuntu's p7zip-full) and run dromlin again";
}

void extractWithTools(const HostSystem& sys, const std::string& pkg_url, const std::string& pkg_dl_path,
                      const std::string& arc_workdir, const std::string& landing_dir) {
    if (sys.os != "Darwin") {
        std::string sevenzip = sys.os == "Windows" ? sevenzipBinary() : "7z";
        extractWithSevenzip(sys, sevenzip, pkg_url, pkg_dl_path, arc_workdir, landing_dir);
        return;
    }
    RestoredOnFailure landing{landing_dir, entryNames(landing_dir)};
    unpackPackage(sys, pkg_dl_path, arc_workdir, landing_dir, true);
    extractOnMac(sys, pkg_url, arc_workdir, landing_dir);
    landing.complete = true;
}

}  // namespace dromlin
