// Downloads one URL the way the program does, progress reports included; with
// a digest, the bytes are checked against it as a package's are.
// Usage: download_bench URL FILE [SHA1]
#include <cstdio>

#include "console/console.h"
#include "platform/http.h"
#include "retrieval/retrieval.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s URL FILE [SHA1]\n", argv[0]);
        return 2;
    }
    try {
        dromlin::HttpClient http;
        std::optional<std::string> digest;
        if (argc == 4) digest = argv[3];
        dromlin::downloadPackage(http, argv[1], argv[2], digest);
    } catch (const dromlin::FatalError& e) {
        std::fprintf(stderr, "%s\n", e.message.c_str());
        return e.exit_status;
    }
    return 0;
}
