#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace dromlin {

void adviseHugePages(void* data, size_t size) {
#ifdef MADV_HUGEPAGE
    // Only whole huge pages inside the buffer can be advised; the rest keeps small pages.
    constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(HUGE_PAGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace dromlin
