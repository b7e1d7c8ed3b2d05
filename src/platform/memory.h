#pragma once

#include <cstddef>

namespace dromlin {

// Asks the system to back a large buffer that is about to be filled with huge
// pages, where it offers them: a 45 MB catalog written into fresh 4 KiB pages
// costs some 11,000 page faults. A hint only; nothing happens where there is
// no such thing, and the buffer works the same either way.
void adviseHugePages(void* data, size_t size);

}  // namespace dromlin
