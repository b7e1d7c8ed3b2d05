#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "console/console.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "test_support.h"

namespace dromlin {
namespace {

// The child signals dromlin the moment it starts, so the interrupt lands before or
// while the wait begins; the marker appears only if the child is left to finish.
const char* const SIGNAL_THEN_LINGER =
    "kill -HUP $PPID; i=0; while [ $i -lt 100 ]; do i=$((i+1)); sleep 0.1; done; : > \"$1\"";

// Each case runs in a child process of its own: the interrupt flag, once set, stays set.
int interruptedRun(bool captured, const std::string& marker) {
    installInterruptHandlers();
    std::vector<std::string> cmd = {"sh", "-c", SIGNAL_THEN_LINGER, "sh", marker};
    try {
        if (captured) runCaptured(cmd);
        else runInherited(cmd);
    } catch (const Interrupted& e) {
        return std::filesystem::exists(marker) ? 200 : 128 + e.signal;
    }
    return 0;
}

TEST(ProcessInterrupt, SignalRightAfterTheStartStopsTheChild) {
    for (bool captured : {false, true}) {
        SCOPED_TRACE(captured ? "captured" : "inherited");
        testing_support::TempDir dir;
        std::string marker = dir.path + "/finished";
        EXPECT_EXIT(std::_Exit(interruptedRun(captured, marker)), ::testing::ExitedWithCode(129), "");
        EXPECT_FALSE(std::filesystem::exists(marker)) << "the child ran to its end";
    }
}

TEST(ProcessInterrupt, ChildStartedAfterTheInterruptIsLetFinish) {
    // A clean-up step on the way out, such as detaching a disk image.
    testing_support::TempDir dir;
    std::string marker = dir.path + "/finished";
    auto run = [&] {
        installInterruptHandlers();
        std::raise(SIGTERM);
        try {
            runInherited({"sh", "-c", ": > \"$1\"", "sh", marker});
        } catch (const Interrupted& e) {
            std::_Exit(std::filesystem::exists(marker) ? 128 + e.signal : 200);
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(143), "");
}

}  // namespace
}  // namespace dromlin
