// A payload as a package's member hands it over: compression told by its first
// bytes, then the cpio walk to the disk image.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/payload.h"
#include "retrieval/bootcamp.h"

namespace {

using namespace dromlin;

// The harness's own bound on what it takes of the image: the walk stops only at the size an entry declares.
constexpr uint64_t LIMIT = uint64_t{64} << 20;
struct Enough {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto input = std::make_shared<std::string>(reinterpret_cast<const char*>(data), size);
    // Odd pieces, so that the readers meet every boundary.
    auto at = std::make_shared<size_t>(0);
    ByteStream payload{[input, at](char* out, size_t n) {
        size_t k = std::min({n, input->size() - *at, size_t{1} + *at % 4093});
        input->copy(out, k, *at);
        *at += k;
        return k;
    }};
    uint64_t written = 0;
    try {
        PayloadSearch found = findInPayload(payload, IMAGE_IN_PAYLOAD, [&written](const char*, size_t n) {
            if (n == 0 || n > STREAM_PIECE) __builtin_trap();
            if ((written += n) > LIMIT) throw Enough{};
        });
        if (written != (found.found ? found.size : 0)) __builtin_trap();
        if (*at != input->size()) __builtin_trap();  // read to its end
    } catch (const ArchiveError& e) {
        if (e.message.empty()) __builtin_trap();
    } catch (const UnsupportedLayer& e) {
        if (e.found.empty()) __builtin_trap();
    } catch (const Enough&) {
    }
    return 0;
}
