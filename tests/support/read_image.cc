// Runs one of the package and disk-image readers on a file, for the tests
// that compare what they read with what 7z, bsdtar or xorriso make of it:
//   dromlin-read-image LAYER FILE OUTDIR
// A volume's files go into OUTDIR as they are named on it (no name checks:
// the tests make the images); a failure prints the reader's message and exits 1.
#include <cstdio>
#include <string>

#include "archive/hfsplus.h"
#include "archive/source.h"
#include "platform/decompress.h"
#include "platform/fs.h"

namespace {

using namespace dromlin;

[[maybe_unused]] void dumpTree(const VolumeTree& tree, const std::string& outdir) {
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

int readLayer(const std::string& layer, const std::string& file, const std::string& outdir) {
    ByteSource source = fileSource(file);
    if (layer == "hfsplus") {
        dumpTree(readHfsPlus(source), outdir);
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
