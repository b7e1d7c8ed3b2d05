// Downloads one URL the way the program does, progress reports included.
// Usage: download_bench URL FILE
#include <cstdio>

#include "console/console.h"
#include "platform/http.h"
#include "retrieval/retrieval.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL FILE\n", argv[0]);
        return 2;
    }
    try {
        dromlin::HttpClient http;
        dromlin::downloadFile(http, argv[1], argv[2]);
    } catch (const dromlin::FatalError& e) {
        std::fprintf(stderr, "%s\n", e.message.c_str());
        return e.exit_status;
    }
    return 0;
}
