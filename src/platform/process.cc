/*
 * Runs each program through the platform's runCaptured or runInherited and turns its outcome into
 * a ToolResult or a ToolError. A StartError becomes a ToolError with started false, and a status
 * outside 0 to highest_passing becomes one with started true. missingProgram words the not-found
 * case the same way without starting anything.
 */
#include "platform/process.h"

#include "platform/fs.h"
#include "platform/text.h"

namespace dromlin {

namespace {

ToolError startFailure(const ToolRun& run, const std::string& error) {
    std::string program = run.argv.empty() ? "" : run.argv.front();
    std::string what = run.start_failure.empty() ? "Could not start " + program : run.start_failure;
    return ToolError{what + ": " + error + run.start_advice, false};
}

}  // namespace

ToolResult runTool(const ToolRun& run) {
    ToolResult result;
    try {
        if (run.capture) result.status = runCaptured(run.argv, result.output);
        else result.status = runInherited(run.argv);
    } catch (const StartError& e) {
        throw startFailure(run, e.error);
    }
    // A negative status always fails when a limit is set; the POSIX waitFor returns -1 when it
    // cannot tell how the child ended.
    if (run.highest_passing && (result.status < 0 || result.status > *run.highest_passing))
        throw ToolError{run.failure + ": " + joinWords(run.argv) + " exited " + std::to_string(result.status) + ".", true};
    return result;
}

std::optional<ToolError> missingProgram(const ToolRun& run) {
    const std::string& program = run.argv.front();
    // A name with a slash or backslash is taken as a path and checked directly; any other name is
    // looked up on the search path.
    bool there = program.find_first_of("/\\") == std::string::npos ? findProgram(program).has_value()
                                                                     : isRegularFile(program);
    if (there) return std::nullopt;
    return startFailure(run, programNotFoundText());
}

}  // namespace dromlin
