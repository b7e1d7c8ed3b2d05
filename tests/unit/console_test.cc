#include "console/console.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace dromlin {
namespace {

TEST(ProgressLine, RedrawnAtEachTenthOfAPercentAndEndedAtTheTotal) {
    using Updates = std::vector<std::pair<uint64_t, uint64_t>>;
    const struct {
        const char* what;
        Updates updates;  // (done, total)
        std::string drawn;
    } cases[] = {
        {"read",
         {{0, 2000}, {1, 2000}, {2, 2000}, {1000, 2000}, {2000, 2000}},
         "\r  0.0% 0 / 2000 bytes read\r  0.1% 2 / 2000 bytes read\r 50.0% 1000 / 2000 bytes read"
         "\r100.0% 2000 / 2000 bytes read\n"},
        // The tenth is cut, not rounded: 99.95% stays 99.9 until the last byte.
        {"written", {{1999, 2000}, {2000, 2000}}, "\r 99.9% 1999 / 2000 bytes written\r100.0% 2000 / 2000 bytes written\n"},
        // The count is not padded to the total's width.
        {"read", {{7, 1000000}}, "\r  0.0% 7 / 1000000 bytes read"},
        // Past the total (a file that grew), each tenth is drawn and ends the line.
        {"read", {{11, 10}}, "\r110.0% 11 / 10 bytes read\n"},
        // Nothing to show of nothing.
        {"written", {{0, 0}, {5, 0}}, ""},
        // Counts past 32 bits are written whole.
        {"read", {{uint64_t{1} << 40, uint64_t{1} << 41}}, "\r 50.0% 1099511627776 / 2199023255552 bytes read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drawn);
        ProgressLine line{c.what, true};
        testing::internal::CaptureStderr();
        for (auto [done, total] : c.updates) line.update(done, total);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.drawn);
    }
}

TEST(ProgressLine, DrawsNothingOffATerminal) {
    ProgressLine line{"read", false};
    testing::internal::CaptureStderr();
    line.update(0, 10);
    line.update(10, 10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace dromlin
