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
        SCOPED_TRACE(c.line);
        StatusLine sl = parseStatusLine(c.line);
        EXPECT_EQ(sl.status, c.status);
        EXPECT_EQ(sl.reason, c.reason);
    }
}

}  // namespace
}  // namespace dromlin
