/*
 * Compresses a string in one call with zlib, gzip, bzip2 or xz so decoder tests have real encoded
 * input; Compression::None hands the input back unchanged. Each case encodes into one output
 * buffer sized in advance, then cuts it to the length the encoder reports.
 */
#pragma once

// Compressed data for the tests of the decoders and of what they read, made
// by the libraries' own encoders.
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <string>

#include "platform/decompress.h"

namespace dromlin::testing_support {

inline std::string compress(Compression c, const std::string& in) {
    // Room is the input plus half again plus 1024 bytes; for example, 1000 input bytes give 1000 +
    // 500 + 1024 = 2524 bytes.
    std::string out(in.size() + in.size() / 2 + 1024, '\0');
    switch (c) {
        case Compression::None: return in;
        case Compression::Zlib:
        case Compression::Gzip: {
            z_stream z{};
            // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of
            // the zlib wrapper.
            deflateInit2(&z, 6, Z_DEFLATED, c == Compression::Gzip ? 16 + MAX_WBITS : MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
            z.avail_in = static_cast<uInt>(in.size());
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            // A single Z_FINISH call encodes all the input at once, so total_out afterwards is the
            // whole compressed length.
            deflate(&z, Z_FINISH);
            out.resize(z.total_out);
            deflateEnd(&z);
            return out;
        }
        case Compression::Bzip2: {
            unsigned n = static_cast<unsigned>(out.size());
            // n goes in as the room available and comes back as the number of bytes written; 9 is
            // the largest block size.
            BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(in.data()), static_cast<unsigned>(in.size()),
                                     9, 0, 0);
            out.resize(n);
            return out;
        }
        case Compression::Xz: {
            size_t pos = 0;
            // pos starts at 0, and the encoder moves it to the end of what it wrote.
            lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(in.data()),
                                    in.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
            out.resize(pos);
            return out;
        }
    }
    return out;
}

}  // namespace dromlin::testing_support
