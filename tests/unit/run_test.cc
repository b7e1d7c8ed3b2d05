// How a run ends when a stage fails: the message once on the error stream, and the status.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "cli/run.h"

namespace dromlin {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

// Bytes of address space the process has mapped now.
size_t mappedBytes() {
    size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// An argument far larger than the room left: copying it while the options are read runs out of memory.
TEST(RunDromlin, OutOfMemoryEndsTheRunWithItsMessage) {
    if (ADDRESS_SANITIZER) GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
    auto run = [] {
        std::vector<std::string> args = {"-l", "-m", std::string(256u << 20, 'M')};
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = mappedBytes() + (64u << 20);
        setrlimit(RLIMIT_AS, &limit);
        std::_Exit(runDromlin(args, HostSystem{"Linux", "x86_64"}));
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "^Out of memory\\.\n$");
}

}  // namespace
}  // namespace dromlin
