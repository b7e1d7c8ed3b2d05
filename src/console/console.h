#pragma once

#include <string>

#include "platform/fatal.h"

namespace dromlin {

// A status message: the text, a line end and an empty line on standard output.
void status(const std::string& msg);

// A plain line: the text and one line end on standard output.
void plainLine(const std::string& msg);

// Writes to the error stream at once, in one write.
void writeError(const std::string& text);

[[noreturn]] void exitWithError(const std::string& msg);

}  // namespace dromlin
