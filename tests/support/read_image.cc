// Runs one of the package and disk-image readers on a file, for the tests
// that compare what they read with what 7z, bsdtar or xorriso make of it:
//   dromlin-read-image LAYER FILE OUTDIR
// A volume's files go into OUTDIR as they are named on it (no name checks:
// the tests make the images); a failure prints the reader's message and exits 1.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/payload.h"
#include "archive/filesystems.h"
#include "archive/source.h"
#include "archive/xar.h"
#include "archive/partitions.h"
#include "archive/udif.h"
#include "platform/decompress.h"
#include "platform/fs.h"
#include "retrieval/bootcamp.h"

namespace {

using namespace dromlin;

void copyTo(const ByteSource& source, const std::string& path) {
    OutputFile out(path);
    std::string buf(1 << 20, '\0');
    for (uint64_t at = 0; at < source.size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), source.size - at));
        source.read(at, buf.data(), n);
        out.write(buf.data(), n);
        at += n;
    }
    out.close();
}

// One line per volume (kind, offset, size, description), each volume's bytes
// in OUTDIR/volume-N, then the one chosen.
void dumpVolumes(const ByteSource& disk, const std::string& outdir) {
    std::vector<Volume> volumes = findVolumes(disk);
    for (size_t i = 0; i < volumes.size(); ++i) {
        const Volume& v = volumes[i];
        std::printf("%s %llu %llu %s\n", v.file_system ? v.file_system->id : "other", static_cast<unsigned long long>(v.offset),
                    static_cast<unsigned long long>(v.source.size), v.description.c_str());
        copyTo(v.source, joinPath(outdir, "volume-" + std::to_string(i)));
    }
    std::printf("chosen: %s\n", chooseVolume(volumes).description.c_str());
}

void dumpTree(const VolumeTree& tree, const std::string& outdir) {
    std::printf("%s\n", tree.description.c_str());
    for (const ImageEntry& e : tree.entries) {
        std::string path = outdir;
        for (const std::string& part : e.path) path = joinPath(path, part);
        if (e.kind == ImageEntry::Directory) {
            createDirectories(path);
        } else if (e.kind == ImageEntry::File) {
            OutputFile out(path);
            std::string buf(1 << 20, '\0');
            for (uint64_t at = 0; at < e.size;) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), e.size - at));
                e.content.read(at, buf.data(), n);
                out.write(buf.data(), n);
                at += n;
            }
            out.close();
        } else {
            std::printf("symlink %s\n", path.c_str());
            continue;
        }
        if (e.mtime) setModificationTime(path, *e.mtime);
    }
}

// Lists a flat package's members and writes those with data under `outdir`.
int readXarLayer(const ByteSource& package, const std::string& outdir) {
    XarArchive xar = readXar(package);
    std::printf("xar, table checksum %s\n", xar.toc_checksum.empty() ? "none" : xar.toc_checksum.c_str());
    for (const XarMember& m : xar.members) {
        std::string path = outdir;
        for (const std::string& part : m.path) path = joinPath(path, part);
        if (m.kind == XarMember::Directory) {
            createDirectories(path);
        } else if (m.has_data) {
            std::printf("%s: %s, %llu bytes\n", path.c_str(), compressionName(xarEncoding(m)),
                        static_cast<unsigned long long>(m.size));
            OutputFile out(path);
            ByteStream in = xarMemberStream(package, xar, m);
            std::string buf(STREAM_PIECE, '\0');
            while (size_t n = in.read(buf.data(), buf.size())) out.write(buf.data(), n);
            out.close();
        }
    }
    return 0;
}

// Writes the Boot Camp disk image of a flat package's payload to `outdir`.
int readPayloadLayer(const ByteSource& package, const std::string& outdir) {
    OutputFile out(joinPath(outdir, "WindowsSupport.dmg"));
    PackageSearch found = findInPackage(package, IMAGE_IN_PAYLOAD,
                                        [&out](const char* data, size_t n) { out.write(data, n); });
    out.close();
    if (found.outcome == PackageSearch::NoPayloadMember) {
        std::printf("no Payload member\n");
        return 0;
    }
    std::printf("member %s, payload %s, cpio %s\n", compressionName(found.member_encoding),
                compressionName(found.payload.compression), cpioFormatName(found.payload.cpio_format));
    if (found.outcome == PackageSearch::NoSuchEntry)
        std::printf("no such entry in the payload\n");
    else
        std::printf("image of %llu bytes\n", static_cast<unsigned long long>(found.payload.size));
    return 0;
}

int readLayer(const std::string& layer, const std::string& file, const std::string& outdir) {
    ByteSource source = fileSource(file);
    if (layer == "udif") {
        // The assembled disk in OUTDIR/disk, then the CRC-32s that need all of it.
        DiskImage image = openDiskImage(source);
        std::printf("%s\n", image.description.c_str());
        copyTo(image.disk, joinPath(outdir, "disk"));
        image.verify();
        return 0;
    }
    if (layer == "partitions") {
        dumpVolumes(openDiskImage(source).disk, outdir);
        return 0;
    }
    if (layer == "xar") return readXarLayer(source, outdir);
    if (layer == "payload") return readPayloadLayer(source, outdir);
    for (const FileSystem& fs : FILE_SYSTEMS)
        if (layer == fs.id) {
            dumpTree(fs.read(source), outdir);
            return 0;
        }
    std::fprintf(stderr, "unknown layer %s\n", layer.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: dromlin-read-image LAYER FILE OUTDIR\n");
        return 2;
    }
    try {
        return readLayer(argv[1], argv[2], argv[3]);
    } catch (const ArchiveError& e) {
        std::fprintf(stderr, "%s\n", e.message.c_str());
    } catch (const UnsupportedLayer& e) {
        std::fprintf(stderr, "unsupported: %s\n", e.found.c_str());
    } catch (const DecompressError& e) {
        std::fprintf(stderr, "%s\n", e.message.c_str());
    } catch (const FsError& e) {
        std::fprintf(stderr, "%s\n", e.message.c_str());
    }
    return 1;
}
