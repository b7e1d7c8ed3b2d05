#include "platform/process.h"

#include "platform/text.h"

namespace dromlin {

ToolResult runTool(const ToolRun& run) {
    ToolResult result;
    try {
        if (run.capture) result.status = runCaptured(run.argv, result.output);
        else result.status = runInherited(run.argv);
    } catch (const StartError& e) {
        std::string program = run.argv.empty() ? "" : run.argv.front();
        std::string what = run.start_failure.empty() ? "Could not start " + program : run.start_failure;
        throw ToolError{what + ": " + e.error + run.start_advice, false};
    }
    if (run.highest_passing && (result.status < 0 || result.status > *run.highest_passing))
        throw ToolError{run.failure + ": " + joinWords(run.argv) + " exited " + std::to_string(result.status) + ".", true};
    return result;
}

}  // namespace dromlin
