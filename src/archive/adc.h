#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dromlin {

// Decodes Apple Data Compression (the ADC chunks of old disk images) that must
// yield exactly `size` bytes. More output than that, less, input left over, a
// truncated code or a copy from before the start is an ArchiveError.
std::string decodeAdc(std::string_view in, size_t size);

}  // namespace dromlin
