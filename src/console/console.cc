#include "console/console.h"

#include <cstdio>

namespace dromlin {

namespace {

void writeOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed every time so a log holding both streams keeps the order of events.
    std::fflush(stdout);
}

}  // namespace

void status(const std::string& msg) { writeOut(msg + "\n\n"); }

void plainLine(const std::string& msg) { writeOut(msg + "\n"); }

void writeError(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void exitWithError(const std::string& msg) { throw FatalError{msg, 1}; }

}  // namespace dromlin
