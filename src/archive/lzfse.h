#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dromlin {

// Decodes an LZFSE stream (stored, LZVN and LZFSE blocks up to its end
// marker; what follows the marker is ignored) that must yield exactly `size`
// bytes. A damaged or hostile stream is an ArchiveError: more or less output,
// a block cut off, a table or state out of range, a copy from before the start.
std::string decodeLzfse(std::string_view in, size_t size);

// Decodes a bare LZVN instruction stream, ended by its end-of-stream code and
// nothing after it, that must yield exactly `size` bytes; ArchiveError as above.
std::string decodeLzvn(std::string_view in, size_t size);

}  // namespace dromlin
