#pragma once

#include <cstddef>
#include <memory>

#include "platform/decompress.h"

namespace dromlin {

// A bzip2 decoder for large inputs that decodes on several threads: the blocks
// of a stream are independent, so the input is cut at its block markers and
// each block is decoded by libbz2 on a worker as a stream of its own; the
// output leaves in order. Streams may follow one another. The contract is
// Decompressor::run's: `ended` once the streams taken so far are complete and
// nothing follows them yet; no progress and no end means the input stops early.
// Memory stays bounded: one block per worker and two more are in flight at
// most, with 1 MiB of input read ahead for each beyond one largest block.
struct ParallelBzip2 {
    explicit ParallelBzip2(unsigned threads);  // at least one worker
    ~ParallelBzip2();
    ParallelBzip2(const ParallelBzip2&) = delete;
    ParallelBzip2& operator=(const ParallelBzip2&) = delete;

    // Takes what input fits and writes what output is ready; waits for the
    // workers only when it could otherwise make no progress. Throws DecompressError.
    Decompressor::Step run(const char* in, size_t in_size, char* out, size_t out_size);

    struct State;
    std::unique_ptr<State> state;
};

}  // namespace dromlin
