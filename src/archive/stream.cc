/*
 * Helpers over ByteStream: reading until a count is met, reading to the end, and a decoding
 * stream. Decoding pulls input in STREAM_PIECE pieces into its own buffer and feeds it to a
 * Decompressor until some output appears. It tracks both the input's end and the decoder's end
 * marker, so a truncated stream, bytes after the end, or a decoder that stops taking input become
 * ArchiveError naming `what`.
 */
#include "archive/stream.h"

#include <memory>

namespace dromlin {

size_t readFully(const ByteStream& in, char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        size_t step = in.read(out + got, n - got);
        // A 0 is taken as the end, so fewer than `n` bytes come back only when the stream ended.
        if (step == 0) break;
        got += step;
    }
    return got;
}

void drain(const ByteStream& in) {
    std::unique_ptr<char[]> scratch = pieceBuffer();
    while (in.read(scratch.get(), STREAM_PIECE) > 0) {
    }
}

namespace {

struct Decoding {
    Decoding(Compression c, ByteStream in, std::string what, unsigned threads)
        : decoder(c, threads), in(std::move(in)), what(std::move(what)), buffer(pieceBuffer()) {}

    Decompressor decoder;
    ByteStream in;
    std::string what;
    std::unique_ptr<char[]> buffer;
    size_t at = 0, filled = 0;
    bool in_ended = false;
    bool stream_ended = false;  // the decoder's end marker, with nothing read after it yet

    [[noreturn]] void fail(const std::string& message) { throw ArchiveError{what + ": " + message}; }

    void refill() {
        at = 0;
        filled = in.read(buffer.get(), STREAM_PIECE);
        in_ended = filled == 0;
    }

    // Loops until the decoder produces something; 0 comes back only after the end marker with the
    // input used up.
    size_t read(char* out, size_t n) {
        if (n == 0) return 0;
        for (;;) {
            // Refills only once the buffer is used; after the input's end, `filled` stays 0.
            if (at == filled && !in_ended) refill();
            if (stream_ended) {
                if (at == filled) return 0;  // the input ends with the stream
                // Input after the end marker is handed to the decoder again: a further gzip or
                // bzip2 member decodes, and anything else fails in the checks below.
                stream_ended = false;        // another member, or data the decoder refuses
            }
            Decompressor::Step step;
            try {
                step = decoder.run(buffer.get() + at, filled - at, out, n);
            } catch (const DecompressError& e) {
                fail(e.message);
            }
            at += step.consumed;
            stream_ended = step.ended;
            if (step.produced) return step.produced;
            // No progress and no input left: the data stops before its end marker.
            if (!step.consumed && !step.ended && at == filled && in_ended)
                fail(std::string("the ") + compressionName(decoder.kind) + " data ends early");
            // No progress although input remains: the decoder refuses what follows.
            if (!step.consumed && !step.ended && at < filled)
                fail(std::string("the ") + compressionName(decoder.kind) + " decoder takes no more input");
        }
    }
};

}  // namespace

ByteStream decodedStream(Compression c, ByteStream in, const std::string& what, unsigned threads) {
    // No decoder is made: the same stream comes back.
    if (c == Compression::None) return in;
    std::shared_ptr<Decoding> state;
    try {
        state = std::make_shared<Decoding>(c, std::move(in), what, threads);
    } catch (const DecompressError& e) {
        throw ArchiveError{what + ": " + e.message};
    }
    return ByteStream{[state](char* out, size_t n) { return state->read(out, n); }};
}

}  // namespace dromlin
