// Downloads one URL the way the program does, progress reports included; with
// a digest, the bytes are checked against it as a package's are. With --cache,
// through the download cache as --download-cache does, a cut resumed.
// Usage: download_bench URL FILE [SHA1]
//        download_bench --cache DIR URL SHA1 SIZE
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/http.h"
#include "retrieval/transfer.h"
#include "retrieval/errors.h"

int main(int argc, char** argv) {
    bool cache = argc == 6 && std::strcmp(argv[1], "--cache") == 0;
    if (!cache && argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s URL FILE [SHA1]\n       %s --cache DIR URL SHA1 SIZE\n", argv[0], argv[0]);
        return 2;
    }
    auto fail = [](const std::string& message) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    };
    try {
        dromlin::HttpClient http;
        if (cache) {
            dromlin::CatalogPackage facts{argv[3], std::strtoll(argv[5], nullptr, 10), std::string(argv[4])};
            dromlin::cachedDownload(http, argv[2], "bench", "package", facts);
            return 0;
        }
        std::optional<std::string> digest;
        if (argc == 4) digest = argv[3];
        dromlin::downloadPackage(http, dromlin::CatalogPackage{argv[1], std::nullopt, digest}, argv[2]);
    } catch (const dromlin::DownloadError& e) {
        return fail(e.message);
    } catch (const dromlin::FsError& e) {
        return fail(e.message);
    } catch (const dromlin::Interrupted& e) {
        return 128 + e.signal;
    }
    return 0;
}
