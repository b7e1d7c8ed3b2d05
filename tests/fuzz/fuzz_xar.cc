// A flat package: its table of contents, every member decoded and checked, and
// the search for the disk image through its payload. An input that does not
// start as a package is a table of contents in plain text, a NUL, then the
// heap: the harness compresses the table and puts the header before it, so
// that mutations reach the table's elements.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/payload.h"
#include "archive/xar.h"
#include "retrieval/bootcamp.h"

namespace {

using namespace dromlin;

// The harness's own bound on what it decodes: the readers stop only at the sizes a package declares.
constexpr uint64_t LIMIT = uint64_t{64} << 20;
struct Enough {};

template <typename F>
void expectCleanEnd(F f) {
    try {
        f();
    } catch (const ArchiveError& e) {
        if (e.message.empty()) __builtin_trap();
    } catch (const UnsupportedLayer& e) {
        if (e.found.empty()) __builtin_trap();
    } catch (const Enough&) {
    }
}

std::string bigEndian(uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}

std::string asPackage(std::string input) {
    if (input.compare(0, 4, "xar!") == 0) return input;
    size_t cut = std::min(input.find('\0'), input.size());
    uLongf packed_size = compressBound(static_cast<uLong>(cut));
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(input.data()),
              static_cast<uLong>(cut), 6);
    packed.resize(packed_size);
    std::string heap = cut < input.size() ? input.substr(cut + 1) : std::string();
    return "xar!" + bigEndian(28, 2) + bigEndian(1, 2) + bigEndian(packed.size(), 8) + bigEndian(cut, 8) +
           bigEndian(0, 4) + packed + heap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteSource package = memorySource(asPackage(std::string(reinterpret_cast<const char*>(data), size)));
    expectCleanEnd([&] {
        XarArchive xar = readXar(package);
        if (xar.heap_offset + xar.heap_size != package.size) __builtin_trap();
        for (const XarMember& m : xar.members) {
            if (m.path.empty() || (m.has_data && !fitsWithin(xar.heap_size, m.offset, m.length))) __builtin_trap();
            if (!m.has_data) continue;
            expectCleanEnd([&] {
                ByteStream in = xarMemberStream(package, xar, m);
                std::unique_ptr<char[]> buf = pieceBuffer();
                uint64_t total = 0;
                while (size_t n = in.read(buf.get(), STREAM_PIECE))
                    if ((total += n) > LIMIT) throw Enough{};
                if (total != m.size) __builtin_trap();
            });
        }
    });
    expectCleanEnd([&] {
        uint64_t written = 0;
        PackageSearch found = findInPackage(package, IMAGE_IN_PAYLOAD, [&written](const char*, size_t n) {
            if ((written += n) > LIMIT) throw Enough{};
        });
        if (found.outcome == PackageSearch::Found && written != found.payload.size) __builtin_trap();
        if (found.outcome != PackageSearch::Found && written != 0) __builtin_trap();
    });
    return 0;
}
