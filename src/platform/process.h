#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace dromlin {

// A program to start, what of its ending counts as success, and how a
// failure is worded. Every program dromlin starts goes through runTool.
struct ToolRun {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no directory part
    // Exit statuses 0 to this one pass; nothing: every status passes and the caller looks at it.
    std::optional<int> highest_passing = 0;
    // A failing status: "<failure>: <the command> exited N."
    std::string failure = "Command failure";
    // A start failure: "<start_failure>: <the system's text><start_advice>";
    // "" for "Could not start <argv[0]>".
    std::string start_failure;
    std::string start_advice;
    // Standard output captured into ToolResult::output, standard error drained
    // and dropped; otherwise the console is inherited.
    bool capture = false;
};

// A run whose every status passes: the caller looks at it.
inline ToolRun anyStatus(std::vector<std::string> argv) {
    ToolRun run;
    run.argv = std::move(argv);
    run.highest_passing.reset();
    return run;
}

struct ToolResult {
    int status = 0;
    std::string output;  // with `capture`
};

// A program that could not be started, or ended with a failing status, worded as its ToolRun says.
struct ToolError : Error {
    ToolError(std::string message, bool started) : Error(std::move(message), "program"), started(started) {}
    bool started;  // false: it could not be started
};

// Runs the program without a shell and waits; an interrupt stops it and then
// throws Interrupted. Throws ToolError.
ToolResult runTool(const ToolRun& run);

// Where a program named without a directory would be started from (the search
// path, as the system looks it up), or nothing.
std::optional<std::string> findProgram(const std::string& name);

// The ToolError that runTool would throw because the program of `run` is not
// there, found without starting anything; nothing when it is there.
std::optional<ToolError> missingProgram(const ToolRun& run);

// The system's halves of runTool. A program that could not be started is a
// StartError, whose `error` reads like "[Errno 2] No such file or directory".
struct StartError {
    std::string error;
};
int runCaptured(const std::vector<std::string>& argv, std::string& captured);
int runInherited(const std::vector<std::string>& argv);
// The system's text for a program that is not there, as a StartError gives it.
std::string programNotFoundText();

}  // namespace dromlin
