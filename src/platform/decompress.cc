#include "platform/decompress.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/bzip2-parallel.h"

namespace dromlin {

namespace {

// What an xz stream may ask of memory: xz -9 needs 65 MiB; a header naming a
// dictionary of gigabytes is refused rather than reserved.
constexpr uint64_t XZ_MEMORY_LIMIT = uint64_t{256} << 20;
// Past this the multi-threaded xz decoder takes fewer threads rather than more memory.
constexpr uint64_t XZ_THREADS_MEMORY = uint64_t{128} << 20;

// The libraries count in unsigned int; larger pieces are handed over in parts.
constexpr size_t MAX_PIECE = UINT_MAX / 2;

unsigned piece(size_t n) { return static_cast<unsigned>(std::min(n, MAX_PIECE)); }

[[noreturn]] void fail(Compression c, const std::string& what) {
    throw DecompressError{std::string("corrupt ") + compressionName(c) + " data: " + what};
}

}  // namespace

const char* compressionName(Compression c) {
    switch (c) {
        case Compression::None: return "none";
        case Compression::Zlib: return "zlib";
        case Compression::Gzip: return "gzip";
        case Compression::Bzip2: return "bzip2";
        case Compression::Xz: return "xz";
    }
    return "unknown";
}

struct Decompressor::State {
    z_stream z{};
    bz_stream bz{};
    lzma_stream xz = LZMA_STREAM_INIT;
    std::unique_ptr<ParallelBzip2> parallel;
    bool ended = false;
};

Decompressor::Decompressor(Compression c, unsigned threads) : kind(c), state(std::make_unique<State>()) {
    if (kind == Compression::Bzip2 && threads > 1) {
        state->parallel = std::make_unique<ParallelBzip2>(threads);
        return;
    }
    bool ok = true;
    switch (kind) {
        case Compression::None: break;
        case Compression::Zlib: ok = inflateInit(&state->z) == Z_OK; break;
        case Compression::Gzip: ok = inflateInit2(&state->z, 16 + MAX_WBITS) == Z_OK; break;
        case Compression::Bzip2: ok = BZ2_bzDecompressInit(&state->bz, 0, 0) == BZ_OK; break;
        case Compression::Xz: {
            if (threads <= 1) {
                ok = lzma_stream_decoder(&state->xz, XZ_MEMORY_LIMIT, 0) == LZMA_OK;
                break;
            }
            // A stream of several blocks is shared among the threads; one block is decoded on one.
            lzma_mt mt{};
            mt.threads = threads;
            mt.memlimit_threading = XZ_THREADS_MEMORY;
            mt.memlimit_stop = XZ_MEMORY_LIMIT;
            ok = lzma_stream_decoder_mt(&state->xz, &mt) == LZMA_OK;
            break;
        }
    }
    if (!ok) throw DecompressError{std::string("cannot start the ") + compressionName(kind) + " decoder"};
}

Decompressor::~Decompressor() {
    if (state->parallel) return;
    switch (kind) {
        case Compression::None: break;
        case Compression::Zlib:
        case Compression::Gzip: inflateEnd(&state->z); break;
        case Compression::Bzip2: BZ2_bzDecompressEnd(&state->bz); break;
        case Compression::Xz: lzma_end(&state->xz); break;
    }
}

Decompressor::Step Decompressor::run(const char* in, size_t in_size, char* out, size_t out_size) {
    State& s = *state;
    if (s.parallel) return s.parallel->run(in, in_size, out, out_size);
    Step step;
    // After the end of a stream only another gzip or bzip2 member may follow.
    if (s.ended) {
        if (in_size == 0) {
            step.ended = true;
            return step;
        }
        if (kind == Compression::Gzip) {
            inflateReset(&s.z);
        } else if (kind == Compression::Bzip2) {
            BZ2_bzDecompressEnd(&s.bz);
            s.bz = bz_stream{};
            if (BZ2_bzDecompressInit(&s.bz, 0, 0) != BZ_OK) throw DecompressError{"cannot start the bzip2 decoder"};
        } else {
            fail(kind, "data after the end of the stream");
        }
        s.ended = false;
    }
    switch (kind) {
        case Compression::None: {
            size_t n = std::min(in_size, out_size);
            if (n) std::memcpy(out, in, n);
            step.consumed = step.produced = n;
            return step;
        }
        case Compression::Zlib:
        case Compression::Gzip: {
            s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
            s.z.avail_in = piece(in_size);
            s.z.next_out = reinterpret_cast<Bytef*>(out);
            s.z.avail_out = piece(out_size);
            unsigned in_given = s.z.avail_in, out_given = s.z.avail_out;
            int rc = inflate(&s.z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) fail(kind, s.z.msg ? s.z.msg : "bad stream");
            step.consumed = in_given - s.z.avail_in;
            step.produced = out_given - s.z.avail_out;
            step.ended = rc == Z_STREAM_END;
            break;
        }
        case Compression::Bzip2: {
            s.bz.next_in = const_cast<char*>(in);
            s.bz.avail_in = piece(in_size);
            s.bz.next_out = out;
            s.bz.avail_out = piece(out_size);
            unsigned in_given = s.bz.avail_in, out_given = s.bz.avail_out;
            int rc = BZ2_bzDecompress(&s.bz);
            if (rc != BZ_OK && rc != BZ_STREAM_END) fail(kind, "bad block (error " + std::to_string(rc) + ")");
            step.consumed = in_given - s.bz.avail_in;
            step.produced = out_given - s.bz.avail_out;
            step.ended = rc == BZ_STREAM_END;
            break;
        }
        case Compression::Xz: {
            s.xz.next_in = reinterpret_cast<const uint8_t*>(in);
            s.xz.avail_in = in_size;
            s.xz.next_out = reinterpret_cast<uint8_t*>(out);
            s.xz.avail_out = out_size;
            lzma_ret rc = lzma_code(&s.xz, LZMA_RUN);
            if (rc != LZMA_OK && rc != LZMA_STREAM_END && rc != LZMA_BUF_ERROR)
                fail(kind, rc == LZMA_MEMLIMIT_ERROR ? "needs too much memory" : "bad stream (error " +
                                                                                      std::to_string(rc) + ")");
            step.consumed = in_size - s.xz.avail_in;
            step.produced = out_size - s.xz.avail_out;
            step.ended = rc == LZMA_STREAM_END;
            break;
        }
    }
    s.ended = step.ended;
    return step;
}

namespace {

// A whole zlib stream of known size in one call, several times zlib's speed;
// false for anything but a stream that decodes to exactly `size` bytes with
// nothing after it, which zlib then decodes again to word the fault.
bool inflateWhole(std::string_view in, std::string& out) {
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d{libdeflate_alloc_decompressor(),
                                                                                  libdeflate_free_decompressor};
    if (!d) return false;
    size_t used = 0;
    libdeflate_result rc =
        libdeflate_zlib_decompress_ex(d.get(), in.data(), in.size(), out.data(), out.size(), &used, nullptr);
    return rc == LIBDEFLATE_SUCCESS && used == in.size();
}

}  // namespace

std::string decompressExactly(Compression c, std::string_view in, size_t size) {
    std::string out(size, '\0');
    decompressInto(c, in, out);
    return out;
}

void decompressInto(Compression c, std::string_view in, std::string& out) {
    size_t size = out.size();
    if (c == Compression::None) {
        if (in.size() != size)
            fail(c, std::to_string(in.size()) + " bytes where " + std::to_string(size) + " are declared");
        out.assign(in);
        return;
    }
    if (c == Compression::Zlib && inflateWhole(in, out)) return;
    Decompressor d(c);
    size_t at_in = 0, at_out = 0;
    bool ended = false;
    for (;;) {
        // One spare byte of room shows output beyond the declared size.
        char spare;
        bool full = at_out == size;
        Decompressor::Step step = full ? d.run(in.data() + at_in, in.size() - at_in, &spare, 1)
                                       : d.run(in.data() + at_in, in.size() - at_in, out.data() + at_out, size - at_out);
        at_in += step.consumed;
        if (full && step.produced) fail(c, "more than the " + std::to_string(size) + " bytes declared");
        at_out += step.produced;
        if (step.ended) {
            ended = true;
            break;
        }
        if (step.consumed == 0 && step.produced == 0) break;
    }
    if (!ended) fail(c, "the stream ends early");
    if (at_out != size)
        fail(c, std::to_string(at_out) + " bytes where " + std::to_string(size) + " are declared");
    if (at_in != in.size()) fail(c, "data after the end of the stream");
}

unsigned decodingThreads(uint64_t compressed_size) {
    // Below a few blocks' worth the threads would have nothing to share; each
    // bzip2 thread costs about 7 MB (libbz2's 3.6 MB and the blocks in flight),
    // xz threads are held to XZ_THREADS_MEMORY together.
    constexpr unsigned MOST = 8;
    if (compressed_size < (4u << 20)) return 1;
    return std::clamp(std::thread::hardware_concurrency(), 1u, MOST);
}

uint32_t crc32Update(uint32_t crc, const char* data, size_t size) {
    // libdeflate's CRC-32 uses the processor's carry-less multiply where it has one.
    return libdeflate_crc32(crc, data, size);
}

uint32_t crc32Combine(uint32_t a, uint32_t b, uint64_t b_size) {
    // zlib's lengths are 32 bits on Windows. Combining is linear: a CRC moved on
    // by n bytes is its combination with 0 over n, so long lengths go in parts.
    constexpr uint64_t PART = 1u << 30;
    uLong c = a;
    for (; b_size > PART; b_size -= PART) c = crc32_combine(c, 0, static_cast<z_off_t>(PART));
    return static_cast<uint32_t>(crc32_combine(c, b, static_cast<z_off_t>(b_size)));
}

}  // namespace dromlin
