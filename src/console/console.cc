#include "console/console.h"

#include <cstdio>

#include "platform/system.h"

namespace dromlin {

namespace {

bool status_to_error_stream = false;

void writeOut(const std::string& text) {
    // Flushed every time so a log holding both streams keeps the order of events.
    writeText(status_to_error_stream ? stderr : stdout, text);
}

}  // namespace

void setStatusToErrorStream(bool on) { status_to_error_stream = on; }

void writeDocument(const std::string& text) { writeText(stdout, text); }

void status(const std::string& msg) { writeOut(msg + "\n\n"); }

void plainLine(const std::string& msg) { writeOut(msg + "\n"); }

void writeError(const std::string& text) {
    writeText(stderr, text);
}

void exitWithError(const std::string& msg) { throw FatalError{msg, 1}; }

}  // namespace dromlin
