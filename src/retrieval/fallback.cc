// -x with the system's tools: 7-Zip layer after layer, or hdiutil and ditto on
// macOS. Only for what dromlin cannot read itself.
#include "retrieval/fallback.h"

#include <set>

#include "console/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "retrieval/bootcamp.h"
#include "retrieval/drivers.h"
#include "retrieval/errors.h"
#include "retrieval/extract.h"
#include "retrieval/replacement.h"
#include "retrieval/sevenzip.h"
#include "retrieval/unpack.h"

namespace dromlin {

namespace {

void runOrFail(ToolRun tool) {
    try {
        runTool(tool);
    } catch (const ToolError& e) {
        throw UnpackError{finalPath(e.message)};
    }
}

std::set<std::string> entryNames(const std::string& dir) {
    std::set<std::string> names;
    for (const TreeEntry& e : listDirectory(dir)) names.insert(e.path.front());
    return names;
}

// The layers unpacked into the landing directory go; only the entry named `kept` stays.
void removeLayers(const std::string& landing_dir, const std::string& kept) {
    for (const std::string& name : entryNames(landing_dir))
        if (name != kept) removeTree(joinPath(landing_dir, name));
}

// What a failed run put into the directory goes again: it is left with the entries it had.
struct RestoredOnFailure {
    std::string dir;
    std::set<std::string> kept;
    bool complete = false;

    ~RestoredOnFailure() {
        if (complete) return;
        try {
            for (const std::string& name : entryNames(dir))
                if (!kept.count(name)) removeTree(joinPath(dir, name));
        } catch (const FsError&) {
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
            if (runTool(anyStatus({hdiutil, "detach", mountpoint})).status != 0)
                runTool(anyStatus({hdiutil, "detach", "-force", mountpoint}));
        } catch (const ToolError& e) {
            writeError(e.message + "\n");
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
        ToolRun attach;
        attach.argv = {sys.hdiutil, "attach", "-readonly", "-nobrowse", "-noverify", "-mountpoint", mountpoint, image};
        attach.failure = "Could not attach " + image;
        try {
            runTool(attach);
        } catch (const ToolError& e) {
            attached.attached = false;  // nothing to detach
            throw UnpackError{finalPath(e.message)};
        }
        status("Copying the Windows support files to " + finalPath(support_dir) + "...");
        ToolRun copy;
        copy.argv = {sys.ditto, mountpoint, support_dir};
        copy.failure = "Could not copy the files of " + image;
        runOrFail(copy);
        status("Detaching " + finalPath(image) + "...");
        attached.detach();
    }
    removeLayers(landing_dir, WINDOWS_SUPPORT_DIR);
    announceSupportFolder(support_dir);
}

bool isPayloadName(const std::string& name) { return name.rfind("Payload", 0) == 0; }

// Where the payloads are in 7-Zip's unpacking of a package: the package itself, or each component
// package of a product archive (which has no Payload of its own), in the order of their names.
std::vector<std::string> payloadSources(const std::string& package) {
    std::vector<std::string> components;
    for (const TreeEntry& e : listDirectory(package)) {
        const std::string& name = e.path.front();
        if (isPayloadName(name)) return {package};
        if (fileExtension(name) == ".pkg" && e.kind == TreeEntry::Directory)
            components.push_back(joinPath(package, name));
    }
    if (components.empty()) return {package};
    return components;
}

// The landing directory gets only the finished folder: every layer, the package's first included, is
// unpacked in the scratch directory, so that a failure leaves the landing directory as it was.
void extractWithSevenzip(const HostSystem& sys, const std::string& pkg_url, const std::string& pkg_dl_path,
                         const std::string& arc_workdir, const std::string& landing_dir) {
    std::string package = joinPath(arc_workdir, "package");
    std::string layers = joinPath(arc_workdir, "layers");
    std::string image_files = joinPath(arc_workdir, "image");
    std::string support_dir = joinPath(landing_dir, WINDOWS_SUPPORT_DIR);
    // In this system's separators: the path shows in messages and 7-Zip's command line.
    const std::string image_in_payload = nativeSeparators(IMAGE_IN_PAYLOAD);
    createDirectories(package);
    createDirectories(image_files);
    sevenzipExtract(sys, pkg_dl_path, package);
    status("Unpacking the payload down to " + std::string(IMAGE_NAME) + "...");
    std::vector<std::string> sources = payloadSources(package);
    std::optional<std::string> image;
    for (size_t i = 0; i < sources.size() && !image; ++i) {
        // 7-Zip gives every component's layers the same names: each is unpacked apart.
        std::string unpacked = sources.size() == 1 ? layers : joinPath(layers, std::to_string(i));
        createDirectories(unpacked);
        image = unpackNested(sys, {sources[i], unpacked}, unpacked, [&]() -> std::optional<std::string> {
            for (const std::string& root : {unpacked, sources[i]}) {
                std::string found = joinPath(root, image_in_payload);
                if (pathExists(found)) return found;
            }
            return std::nullopt;
        });
    }
    if (!image) {
        // Some 7-Zip builds open the payload along with the package; anything of it counts.
        bool payload = !listDirectory(layers).empty();
        for (const std::string& source : sources)
            for (const TreeEntry& e : listDirectory(source)) payload = payload || isPayloadName(e.path.front());
        if (!payload) throw UnpackError{noPayloadMessage(pkg_url)};
        throw UnpackError{noImageMessage(pkg_url)};
    }

    status("Unpacking the disk image " + std::string(IMAGE_NAME) + "...");
    sevenzipExtract(sys, *image, image_files, "Could not unpack the disk image " + std::string(IMAGE_NAME) + " of " +
                                                  pkg_url);
    ToolFolder folder = planToolFolder(listTree(image_files));
    for (const std::vector<std::string>& dropped : folder.dropped) removeTree(joinPath(image_files, dropped));
    if (folder.empty && !folder.symlinks_left_out) throw UnpackError{imageWithoutFilesMessage(pkg_url)};
    movePath(joinPath(image_files, folder.top), support_dir);
    reportLeftOutLinks(folder.symlinks_left_out);
    announceSupportFolder(support_dir);
}

}  // namespace

std::optional<std::string> fallbackTool(const HostSystem& sys) {
    if (sys.os == "Darwin") return pathExists(sys.hdiutil) ? std::optional<std::string>(sys.hdiutil) : std::nullopt;
    return installedSevenzip(sys);
}

std::string whatToInstall(const HostSystem& sys) {
    if (sys.os == "Darwin") return "it needs " + sys.hdiutil;
    return sevenzipInstallAdvice(sys);
}

void extractWithTools(const HostSystem& sys, const std::string& pkg_url, const std::string& pkg_dl_path,
                      const std::string& arc_workdir, const std::string& landing_dir) {
    if (sys.os != "Darwin") return extractWithSevenzip(sys, pkg_url, pkg_dl_path, arc_workdir, landing_dir);
    RestoredOnFailure landing{landing_dir, entryNames(landing_dir)};
    unpackOnMac(sys, pkg_dl_path, arc_workdir, landing_dir, MacToolFailure::Reported);
    extractOnMac(sys, pkg_url, arc_workdir, landing_dir);
    landing.complete = true;
}

}  // namespace dromlin
