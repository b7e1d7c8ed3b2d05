/*
 * Tests the tool runner: how an interrupt that comes while a child runs, or before one starts,
 * ends the run; which exit statuses pass and how failures are worded; how a start failure is
 * worded; and that capture keeps standard output and the status. Each interrupt case runs inside
 * EXPECT_EXIT, so it gets a process of its own. The exit code carries the outcome: 128 plus the
 * signal when the run behaved as expected, 200 when the marker file says otherwise.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <tuple>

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
    // Without the handlers, the HUP the child sends would take SIGHUP's default action and end
    // this process instead of surfacing as Interrupted.
    installInterruptHandlers();
    // After the script, "sh" becomes $0 and the marker becomes $1, the file that `: > "$1"`
    // creates only at the script's end.
    ToolRun tool = anyStatus({"sh", "-c", SIGNAL_THEN_LINGER, "sh", marker});
    tool.capture = captured;
    try {
        runTool(tool);
    } catch (const Interrupted& e) {
        // SIGHUP is 1, so a child that was stopped gives 129; 200 marks an interrupt that still
        // let the child run to its end.
        return std::filesystem::exists(marker) ? 200 : 128 + e.signal;
    }
    // Reaching here means runTool returned without reporting the interrupt, and the test,
    // expecting 129, fails.
    return 0;
}

TEST(ProcessInterrupt, SignalRightAfterTheStartStopsTheChild) {
    // The same case runs with output captured and with inherited streams; in both, the child must
    // be stopped.
    for (bool captured : {false, true}) {
        SCOPED_TRACE(captured ? "captured" : "inherited");
        testing_support::TempDir dir;
        std::string marker = dir.path + "/finished";
        // std::_Exit ends the death-test process without destructors or atexit handlers, so only
        // the exit code reports back; 129 = 128 + SIGHUP.
        EXPECT_EXIT(std::_Exit(interruptedRun(captured, marker)), ::testing::ExitedWithCode(129), "");
        // The parent checks the same path after the death-test process has ended.
        EXPECT_FALSE(std::filesystem::exists(marker)) << "the child ran to its end";
    }
}

TEST(ProcessInterrupt, ChildStartedAfterTheInterruptIsLetFinish) {
    // A clean-up step on the way out, such as detaching a disk image.
    testing_support::TempDir dir;
    std::string marker = dir.path + "/finished";
    auto run = [&] {
        installInterruptHandlers();
        // SIGTERM (15) is raised before runTool, so the interrupt is already pending when the
        // child starts; the expected 143 is 128 + 15.
        std::raise(SIGTERM);
        try {
            runTool(anyStatus({"sh", "-c", ": > \"$1\"", "sh", marker}));
        } catch (const Interrupted& e) {
            // Here the encoding is reversed: 128 + signal only when the marker exists, meaning the
            // child was let finish, and 200 when it was stopped first.
            std::_Exit(std::filesystem::exists(marker) ? 128 + e.signal : 200);
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(143), "");
}

// The statuses a run lets pass, and how each failure reads.
TEST(RunTool, PassesTheStatusesItIsToldAndWordsTheRest) {
    struct Case {
        const char* what;
        int status;
        // std::nullopt lets any status pass; otherwise statuses up to this value pass.
        std::optional<int> highest_passing;
        std::string message;  // "" when it passes
    };
    const Case cases[] = {
        {"zero passes by default", 0, 0, ""},
        {"one fails by default", 1, 0, "Copy failed: sh -c exit $0 1 exited 1."},
        {"one passes when it is a warning", 1, 1, ""},
        {"two fails when one is the highest", 2, 1, "Copy failed: sh -c exit $0 2 exited 2."},
        {"a killed child fails", 137, 1, "Copy failed: sh -c exit $0 137 exited 137."},
        {"any status, when the caller looks", 9, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        ToolRun tool;
        // The status is passed as $0, which the script exits with; the expected messages show argv
        // joined with spaces.
        tool.argv = {"sh", "-c", "exit $0", std::to_string(c.status)};
        tool.highest_passing = c.highest_passing;
        tool.failure = "Copy failed";
        std::string message;
        // -1 stays distinct from every status a case expects, so a missed assignment shows.
        int status = -1;
        try {
            status = runTool(tool).status;
        } catch (const ToolError& e) {
            message = e.message;
            // A status that fails still counts as started, unlike the start failures tested below.
            EXPECT_TRUE(e.started) << c.what;
        }
        EXPECT_EQ(message, c.message) << c.what;
        // The status is only checked for cases where runTool returned.
        if (c.message.empty()) {
            EXPECT_EQ(status, c.status) << c.what;
        }
    }
}

TEST(RunTool, StartFailureIsWordedAsTheRunSays) {
    // Each expected message carries this error text, placed between the prefix and any advice.
    const std::string error = ": [Errno 2] No such file or directory";
    // (start_failure, start_advice, message)
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"", ". Install it.", "Could not start /nonexistent/7z" + error + ". Install it."},
        {"Error executing command '/nonexistent/7z x'", "", "Error executing command '/nonexistent/7z x'" + error},
    };
    // An empty start_failure gives the default prefix "Could not start" plus the program path; a
    // given one replaces that prefix, and the advice always comes last.
    for (const auto& [start_failure, advice, expected] : cases) {
        ToolRun tool;
        tool.argv = {"/nonexistent/7z", "x"};
        tool.start_failure = start_failure;
        tool.start_advice = advice;
        try {
            runTool(tool);
            // Reaching here means runTool returned although the program does not exist.
            ADD_FAILURE() << "started";
        } catch (const ToolError& e) {
            EXPECT_EQ(e.message, expected);
            EXPECT_FALSE(e.started);
        }
    }
}

TEST(RunTool, CaptureKeepsStandardOutputAndTheStatus) {
    // Status 3 comes back in the result instead of as a ToolError.
    ToolRun tool = anyStatus({"sh", "-c", "echo out; echo err >&2; exit 3"});
    tool.capture = true;
    ToolResult r = runTool(tool);
    // Only standard output is kept: "err" went to the error stream and is absent.
    EXPECT_EQ(r.output, "out\n");
    EXPECT_EQ(r.status, 3);
}

}  // namespace
}  // namespace dromlin
