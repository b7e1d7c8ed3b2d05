#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/system.h"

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

// Appends one drawing of a progress line to `out`, "\r 50.0% 8192 / 16384 bytes"
// and " " `what` when there is one; with `aligned`, the count takes the
// total's width, so that the line keeps its length as it is redrawn.
void appendProgressLine(std::string& out, double percent, uint64_t done, uint64_t total, bool aligned,
                        const char* what = nullptr);

// Bytes done of a known total ("... bytes read"), drawn on the error stream
// while it is a terminal, redrawn when the tenth of a percent changes, the
// line ended at the total.
struct ProgressLine {
    const char* what;
    bool shown = isTerminal(stderr);
    int64_t last = -1;  // tenths of a percent drawn

    void update(uint64_t done, uint64_t total);
};

}  // namespace dromlin
