#include "platform/memory.h"

namespace dromlin {

// Large pages on Windows need a privilege that users do not hold; the buffer keeps small pages.
void adviseHugePages(void*, size_t) {}

}  // namespace dromlin
