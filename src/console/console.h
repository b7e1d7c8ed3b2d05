#pragma once

#include <string>

#include "platform/fatal.h"

namespace dromlin {

// A status message: the text, a line end and an empty line on standard output.
void status(const std::string& msg);

// A plain line: the text and one line end on standard output.
void plainLine(const std::string& msg);

// While on, status messages and plain lines go to the error stream, leaving
// standard output to a document.
void setStatusToErrorStream(bool on);

// A document (the JSON listing) on standard output, in one write.
void writeDocument(const std::string& text);

// Writes to the error stream at once, in one write.
void writeError(const std::string& text);

[[noreturn]] void exitWithError(const std::string& msg);

}  // namespace dromlin
