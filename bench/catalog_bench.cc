// Times one parse and Boot Camp filter of a catalog file.
// Usage: catalog_bench FILE [--phases]
// Prints "seconds S" and "bootcamp N"; with --phases, the time of each way of
// reading instead: pugixml's load of the XML form, the one pass that checks
// the whole document and builds nothing, and the whole tree that
// parsePropertyList builds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "catalog/catalog.h"
#include "console/console.h"
#include "platform/plist.h"

#include <pugixml.hpp>

namespace {

// Exactly the file's size, so the peak memory is not inflated by string growth.
bool readWhole(const char* path, std::string& out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = read(fd, out.data() + done, out.size() - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

using Clock = std::chrono::steady_clock;

// Each on a private copy: pugixml's load on its own, the one-pass check, and
// the building of the whole tree with its teardown.
void phases(const std::string& bytes) {
    if (bytes.compare(0, 8, "bplist00") != 0) {
        std::string copy = bytes;
        auto t0 = Clock::now();
        {
            pugi::xml_document doc;
            doc.load_buffer_inplace(copy.data(), copy.size(),
                                    pugi::parse_default | pugi::parse_embed_pcdata | pugi::parse_ws_pcdata_single,
                                    pugi::encoding_auto);
            std::printf("pugixml_load %.6f\n", since(t0));
            t0 = Clock::now();
        }
        std::printf("pugixml_free %.6f\n", since(t0));
    }
    {
        std::string copy = bytes;
        auto t0 = Clock::now();
        dromlin::streamPropertyList(std::move(copy), [](dromlin::PlistStream&) {});
        std::printf("one_pass_check %.6f\n", since(t0));
    }
    std::string copy = bytes;
    auto t0 = Clock::now();
    auto* root = new dromlin::PlistValue(dromlin::parsePropertyList(std::move(copy)));
    std::printf("parsePropertyList %.6f\n", since(t0));
    t0 = Clock::now();
    delete root;
    std::printf("tree_teardown %.6f\n", since(t0));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--phases") != 0)) {
        std::fprintf(stderr, "usage: %s CATALOG_FILE [--phases]\n", argv[0]);
        return 2;
    }
    std::string bytes;
    if (!readWhole(argv[1], bytes)) {
        std::perror(argv[1]);
        return 1;
    }
    try {
        if (argc == 3) {
            phases(bytes);
            return 0;
        }
        auto t0 = Clock::now();
        std::vector<dromlin::BootCampProduct> found = dromlin::bootCampProducts(std::move(bytes));
        double elapsed = since(t0);
        std::printf("seconds %.6f\nbootcamp %zu\n", elapsed, found.size());
    } catch (const dromlin::CatalogError& e) {
        std::fprintf(stderr, "%s\n", e.message.c_str());
        return 1;
    } catch (const dromlin::PlistError& e) {
        std::fprintf(stderr, "%s\n", e.message.c_str());
        return 1;
    }
    return 0;
}
