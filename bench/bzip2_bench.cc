// Decodes a bzip2 file as the payload reader does: read 1 MiB at a time, fed
// to a Decompressor, the output written to standard output.
// Usage: bzip2_bench FILE THREADS   (THREADS 0: decodingThreads' choice for the file)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/decompress.h"

// Returns 2 on usage, open or write failures, 1 on damaged or cut data, and 0 only when the stream
// ends exactly where the file does.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE THREADS\n", argv[0]);
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (!in) {
        std::perror(argv[1]);
        return 2;
    }
    unsigned threads = static_cast<unsigned>(std::atoi(argv[2]));
    // Zero, which atoi also gives for text that is not a number, leaves the thread count to
    // decodingThreads from the file's size.
    if (threads == 0) threads = dromlin::decodingThreads(std::filesystem::file_size(argv[1]));
    try {
        dromlin::Decompressor d(dromlin::Compression::Bzip2, threads);
        std::vector<char> input(1 << 20), output(1 << 20);
        size_t have = 0, at = 0;
        bool ended = false, eof = false;
        for (;;) {
            // A new 1 MiB block is read only once the previous one is wholly consumed; a short
            // read marks the end of the file.
            if (at == have && !eof) {
                have = std::fread(input.data(), 1, input.size(), in);
                at = 0;
                eof = have < input.size();
            }
            dromlin::Decompressor::Step s = d.run(input.data() + at, have - at, output.data(), output.size());
            at += s.consumed;
            if (s.produced && std::fwrite(output.data(), 1, s.produced, stdout) != s.produced) {
                std::perror("write");
                return 2;
            }
            ended = s.ended;
            // No progress while input is still pending, or at end of file, means the decoder can
            // go no further; the check below tells a clean end from a cut one.
            if (!s.consumed && !s.produced && (at < have || eof)) break;
            // Stops once the decoder reports its end and every byte read has been consumed.
            if (ended && at == have && eof) break;
        }
        // Bytes left after the stream's end are reported the same way as a stream that never
        // ended.
        if (!ended || at != have) {
            std::fprintf(stderr, "bzip2 data ends early\n");
            return 1;
        }
    } catch (const dromlin::DecompressError& e) {
        std::fprintf(stderr, "%s\n", e.message.c_str());
        return 1;
    }
    std::fprintf(stderr, "%u threads\n", threads);
    return 0;
}
