/*
 * Table tests for the HTTP response helpers: the reason phrase on a status line, the pause before
 * a retry, the Retry-After value and the Content-Range header. Each test runs an array of cases
 * through one function and compares every field, so a new case is one more row.
 */
#include <gtest/gtest.h>

#include "platform/http.h"

namespace dromlin {
namespace {

TEST(StatusLine, ReasonFromTheServerOrElseTheStandardOne) {
    struct Case {
        const char* line;
        long status;
        const char* reason;
    };
    // Where the line carries no phrase, the expected text is the standard one for the code, with
    // the newer names for 413 and 422. Codes that have no standard phrase, such as 599, 418 and
    // 306, expect an empty reason. A line without any code gives status 0.
    const Case cases[] = {
        // HTTP/1.x: the server's own phrase, whatever it says.
        {"HTTP/1.1 404 Not Found\r\n", 404, "Not Found"},
        {"HTTP/1.1 404 Gone Fishing\r\n", 404, "Gone Fishing"},
        {"HTTP/1.0 200 OK\r\n", 200, "OK"},
        // HTTP/2 and HTTP/3 have none, as has an HTTP/1.1 line that leaves it out.
        {"HTTP/2 404 \r\n", 404, "Not Found"},
        {"HTTP/2 500\r\n", 500, "Internal Server Error"},
        {"HTTP/3 503 \r\n", 503, "Service Unavailable"},
        {"HTTP/2 302 \r\n", 302, "Found"},
        {"HTTP/2 413 \r\n", 413, "Content Too Large"},
        {"HTTP/2 422 \r\n", 422, "Unprocessable Content"},
        {"HTTP/1.1 403 \r\n", 403, "Forbidden"},
        {"HTTP/1.1 407\r\n", 407, "Proxy Authentication Required"},
        // No standard phrase: nothing is made up.
        {"HTTP/2 599 \r\n", 599, ""},
        {"HTTP/2 418 \r\n", 418, ""},
        {"HTTP/1.1 306 \r\n", 306, ""},
        // Not a status line at all.
        {"HTTP/1.1\r\n", 0, ""},
    };
    for (const Case& c : cases) {
        // The loop alone cannot show which row failed, so the line is printed with any failed
        // expectation.
        SCOPED_TRACE(c.line);
        StatusLine sl = parseStatusLine(c.line);
        EXPECT_EQ(sl.status, c.status);
        EXPECT_EQ(sl.reason, c.reason);
    }
}

TEST(RetryPause, DoublesUpToHalfAMinuteAndAServerMayNameItsOwnUpToAMinute) {
    struct Case {
        int retry, retry_after, pause;
    };
    // A retry_after of -1 means no Retry-After value. The pause then doubles from 1 second (retry
    // 3 waits 4, retry 5 waits 16) and stops at 30, so retry 6 gets 30 rather than 32. A value
    // from the server, even 0, replaces the doubling and is cut to 60, as 61 and 999999999 show.
    const Case cases[] = {
        {1, -1, 1}, {2, -1, 2}, {3, -1, 4}, {4, -1, 8}, {5, -1, 16}, {6, -1, 30}, {20, -1, 30},
        {1, 0, 0},  {1, 7, 7},  {6, 7, 7},  {1, 60, 60}, {1, 61, 60}, {3, 999999999, 60},
    };
    for (const Case& c : cases)
        EXPECT_EQ(retryPauseSeconds(c.retry, c.retry_after), c.pause) << c.retry << " " << c.retry_after;
}

TEST(RetryPause, RetryAfterInDeltaSecondsOnly) {
    // Only plain decimal digits count, and leading zeros are allowed ("0060" is 60). A sign, a
    // fraction, trailing space, hex, an HTTP date or an empty value gives -1. 999999999 is
    // accepted but 1000000000 is refused, so the upper bound lies between them.
    const std::pair<const char*, int> cases[] = {
        {"0", 0},           {"7", 7},      {"0060", 60},   {"999999999", 999999999},
        {"1000000000", -1}, {"", -1},      {"-1", -1},     {"+5", -1},
        {"1.5", -1},        {"5 ", -1},    {"0x10", -1},   {"Wed, 21 Oct 2026 07:28:00 GMT", -1},
        {"99999999999999999999999999", -1},
    };
    for (const auto& [value, seconds] : cases) EXPECT_EQ(parseRetryAfter(value), seconds) << value;
}

TEST(ContentRange, OnlyWellFormedRangesWhoseNumbersHoldTogether) {
    struct Case {
        const char* value;
        bool ok;
        int64_t first, last, complete;
    };
    const Case cases[] = {
        {"bytes 100-199/200", true, 100, 199, 200},
        {"bytes 0-0/1", true, 0, 0, 1},
        {"bytes 5-9/*", true, 5, 9, -1},
        {"bytes */1000", true, -1, -1, 1000},
        {"bytes */0", true, -1, -1, 0},
        {"bytes 0-9223372036854775806/9223372036854775807", true, 0, 9223372036854775806, 9223372036854775807},
        // Not a range of bytes, or not written as one.
        {"", false, 0, 0, 0},
        {"bytes", false, 0, 0, 0},
        {"bytes ", false, 0, 0, 0},
        {"items 0-9/10", false, 0, 0, 0},
        {"Bytes 0-9/10", false, 0, 0, 0},
        {"bytes=0-9/10", false, 0, 0, 0},
        {"bytes 0-9", false, 0, 0, 0},
        {"bytes -9/10", false, 0, 0, 0},
        {"bytes 0-/10", false, 0, 0, 0},
        {"bytes 0 - 9/10", false, 0, 0, 0},
        {"bytes +0-9/10", false, 0, 0, 0},
        {"bytes 0-9/10 ", false, 0, 0, 0},
        {"bytes 0-9/-10", false, 0, 0, 0},
        {"bytes */*", false, 0, 0, 0},
        {"bytes 0-9,20-29/30", false, 0, 0, 0},
        // Numbers that contradict each other or overflow.
        {"bytes 10-9/100", false, 0, 0, 0},
        {"bytes 0-9/9", false, 0, 0, 0},
        {"bytes 0-9/5", false, 0, 0, 0},
        {"bytes 0-9/99999999999999999999", false, 0, 0, 0},
        {"bytes 99999999999999999999-1/2", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::optional<ContentRange> r = parseContentRange(c.value);
        // A mismatch here ends the whole test, so later rows go unchecked until it passes.
        ASSERT_EQ(r.has_value(), c.ok);
        if (r) {
            // std::tie compares the three fields together, and a failure prints both tuples.
            EXPECT_EQ(std::tie(r->first, r->last, r->complete), std::tie(c.first, c.last, c.complete));
        }
    }
}

}  // namespace
}  // namespace dromlin
