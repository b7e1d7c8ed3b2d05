// -x: the package's layers read by dromlin itself, down to the Windows support
// files: flat package, payload, cpio, disk image, partition map, file system.
#include "archive/partitions.h"
#include "archive/payload.h"
#include "archive/udif.h"
#include "catalog/catalog.h"
#include "console/console.h"
#include "platform/decompress.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "retrieval/bootcamp.h"
#include "retrieval/drivers.h"
#include "retrieval/extract.h"
#include "retrieval/errors.h"
#include "retrieval/replacement.h"
#include "retrieval/transfer.h"

namespace dromlin {

namespace {

// What a reading writes goes again unless the reading ends well: a support
// folder not written whole, a disk image that a tool taking over does not need.
struct RemovedUnlessKept {
    std::string path;
    bool kept = false;
    ~RemovedUnlessKept() {
        if (kept) return;
        try {
            if (pathExists(path)) removeTree(path);
        } catch (const FsError&) {
        }
    }
};

// "a gzip-compressed cpio archive (odc)", or "an uncompressed cpio archive (newc)".
std::string payloadDescription(const PayloadSearch& payload) {
    std::string cpio = std::string("cpio archive (") + cpioFormatName(payload.cpio_format) + ")";
    if (payload.compression == Compression::None) return "an uncompressed " + cpio;
    return std::string("a ") + compressionName(payload.compression) + "-compressed " + cpio;
}

// The scratch directory is in the system's place for temporary files, often a
// small file system of its own.
void checkRoomForImage(const HostSystem& sys, const std::string& image, uint64_t size) {
    std::string dir = parentPath(image);
    try {
        checkFreeSpace(dir, IMAGE_NAME, size);
    } catch (const DownloadError& e) {
        throw UnpackError{e.message + " The scratch directory is made in " +
                          (sys.os == "Windows" ? "TEMP" : "TMPDIR") + "; point it at a file system with more room."};
    }
}

// Streams the payload and writes only the disk image, into `image`.
void imageFromPayload(const HostSystem& sys, const std::string& pkg_url, const std::string& pkg_dl_path,
                      const std::string& image) {
    status("Unpacking the payload down to " + std::string(IMAGE_NAME) + "...");
    OutputFile out(image);
    ProgressLine progress{"read"};
    auto sink = [&](const char* data, size_t size) {
        throwIfInterrupted();
        out.write(data, size);
    };
    PackageSearch found;
    try {
        found = findInPackage(
            fileSource(pkg_dl_path), IMAGE_IN_PAYLOAD, sink,
            [&](uint64_t done, uint64_t total) { progress.update(done, total); },
            [&](uint64_t size) { checkRoomForImage(sys, image, size); });
    } catch (const ArchiveError& e) {
        throw UnpackError{"Could not unpack the package " + pkg_url + ": " + e.message + "."};
    }
    out.close();
    if (found.outcome == PackageSearch::NoPayloadMember) throw UnpackError{noPayloadMessage(pkg_url)};
    if (found.outcome == PackageSearch::NoSuchEntry) throw UnpackError{noImageMessage(pkg_url)};
    status("The payload is " + payloadDescription(found.payload) + "; " + IMAGE_NAME + " is " +
           std::to_string(found.payload.size) + " bytes.");
}

void writeSupportFolder(const HostSystem& sys, const std::string& pkg_url, const std::string& image,
                        const SupportTarget& target) {
    const std::string& support_dir = target.dir;
    std::string layer = "the disk image " + std::string(IMAGE_NAME) + " of " + pkg_url;
    try {
        // Decoded where read: workers decoding ahead made a whole -x run slower (more
        // page faults and cross-core copies than decoding saves) on a 300 MB image.
        DiskImage disk = openDiskImage(fileSource(image), 1);
        std::vector<Volume> volumes = findVolumes(disk.disk);
        const Volume& volume = chooseVolume(volumes);
        status("The disk image is a " + disk.description + "; reading the " + volume.description + ".");
        VolumeTree tree = volume.file_system->read(volume.source);
        if (tree.entries.empty()) throw UnpackError{imageWithoutFilesMessage(pkg_url)};
        uint64_t bytes = treeFileBytes(tree);
        // Written aside, the folder shares the file system with the earlier one it replaces.
        std::string landing = parentPath(support_dir);
        checkRoomForFiles(landing, pkg_url, bytes, finalPath(landing));
        if (target.before_writing) target.before_writing(tree);
        RemovedUnlessKept folder{support_dir};
        createDirectories(support_dir);
        status("Writing the files of the disk image (" + megabytes(bytes) + ") to " + target.shown + "...");
        WrittenTree written = writeVolumeTree(tree, support_dir, sys);
        disk.verify();
        reportLeftOutLinks(written.symlinks_left_out);
        status("Wrote " + std::to_string(written.files) + " files in " + std::to_string(written.directories) +
               " folders, " + std::to_string(written.bytes) + " bytes.");
        folder.kept = true;
    } catch (const ArchiveError& e) {
        throw UnpackError{"Could not unpack " + layer + ": " + e.message + "."};
    } catch (const DecompressError& e) {
        throw UnpackError{"Could not unpack " + layer + ": " + e.message + "."};
    }
}

}  // namespace

void announceSupportFolder(const std::string& support_dir) {
    status("Windows support files are in " + finalPath(support_dir) + ".");
}

void checkRoomForFiles(const std::string& dir, const std::string& pkg_url, uint64_t needed,
                       const std::string& earlier) {
    checkFreeSpace(dir, "the files of " + pkg_url, needed, earlier);
}

DriversOutcome extractDriversInto(const HostSystem& sys, const std::string& pkg_url, const std::string& pkg_dl_path,
                                  const std::string& arc_workdir, const SupportTarget& target) {
    // The image stays in the scratch directory only beside the folder written
    // from it: a tool that takes over starts again from the package.
    RemovedUnlessKept image{joinPath(arc_workdir, IMAGE_NAME)};
    try {
        imageFromPayload(sys, pkg_url, pkg_dl_path, image.path);
        writeSupportFolder(sys, pkg_url, image.path, target);
    } catch (const UnsupportedLayer& e) {
        return DriversOutcome{e.found};
    }
    image.kept = true;
    return DriversOutcome{};
}

DriversOutcome extractDrivers(const HostSystem& sys, const std::string& pkg_url, const std::string& pkg_dl_path,
                              const std::string& arc_workdir, const std::string& landing_dir) {
    std::string support_dir = joinPath(landing_dir, WINDOWS_SUPPORT_DIR);
    DriversOutcome outcome =
        extractDriversInto(sys, pkg_url, pkg_dl_path, arc_workdir, SupportTarget{support_dir, support_dir, {}});
    if (!outcome.needs_tool_for) announceSupportFolder(support_dir);
    return outcome;
}

}  // namespace dromlin
