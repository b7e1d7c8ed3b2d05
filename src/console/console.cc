/*
 * Routes output to its streams: status messages and plain lines follow one shared flag to standard
 * output or the error stream, documents always go to standard output, and errors and progress
 * lines go to the error stream.
 */
#include "console/console.h"

#include <algorithm>
#include <cstdio>

#include "platform/system.h"

namespace dromlin {

namespace {

// Read on every status message and plain line; false until setStatusToErrorStream turns it on.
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

void appendProgressLine(std::string& out, double percent, uint64_t done, uint64_t total, bool aligned,
                        const char* what) {
    char buf[160];
    // snprintf with no buffer returns how many digits the total has, e.g. 16384 gives width 5, so
    // done pads to five columns; width 0 means no padding.
    int width = aligned ? std::snprintf(nullptr, 0, "%llu", static_cast<unsigned long long>(total)) : 0;
    int n = std::snprintf(buf, sizeof buf, "\r%5.1f%% %*llu / %llu bytes%s%s", percent, width,
                          static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                          what ? " " : "", what ? what : "");
    // snprintf returns the length it wanted, which can exceed buf, so the append is clipped to the
    // buffer's text, and a negative error return appends nothing.
    out.append(buf, std::min(static_cast<size_t>(std::max(n, 0)), sizeof buf - 1));
}

void ProgressLine::update(uint64_t done, uint64_t total) {
    if (!shown || total == 0) return;
    // E.g. 8192 of 16384 gives 500, drawn as 50.0%; the same value as last time skips the redraw.
    int64_t tenths = static_cast<int64_t>(done * 1000 / total);
    if (tenths == last) return;
    last = tenths;
    std::string line;
    appendProgressLine(line, static_cast<double>(tenths) / 10.0, done, total, false, what);
    writeError(line + (done >= total ? "\n" : ""));
}

}  // namespace dromlin
