/*
 * Tests the retrieval code: the text progressWrites produces for each block and reporthook's
 * writing of it to stderr, the file name packageFileName takes from a package URL on each host
 * system, and downloadProduct's refusals. The downloadProduct tests use a loopback URL. They check
 * that each refusal is a DownloadError thrown before anything is written, and that a size too
 * large for the disk keeps the folder of an earlier run.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text.h"
#include "retrieval/download.h"
#include "retrieval/errors.h"
#include "retrieval/transfer-internal.h"
#include "retrieval/transfer.h"
#include "test_support.h"

namespace dromlin {
namespace {

// Each write is wrapped in angle brackets with \r and \n spelled out, so a failing row shows where
// one write ends and the next begins.
std::string shown(const std::vector<std::string>& writes) {
    std::string out;
    for (const std::string& w : writes) {
        out += "<";
        for (char c : w) out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
        out += ">";
    }
    return out;
}

TEST(ProgressWrites, Table) {
    struct Case {
        int64_t blocknum, blocksize, totalsize;
        std::string writes;
    };
    // Bytes read are blocknum * blocksize, and the count is right-aligned to the total's width, so
    // 0 of 5000 is written as three spaces and a 0. The percentage is rounded, and the line end
    // comes only once the count reaches the total. For example, 100 * 8192 = 819200 of 819201
    // shows 100.0 with no line end, while 8192 of 5000 is 163.84%, shown as 163.8 with one. A
    // total of 0 or less gives "read N" and a line end on every call.
    const Case cases[] = {
        // A body shorter than one block.
        {0, 8192, 5000, "<\\r  0.0%    0 / 5000 bytes>"},
        {1, 8192, 5000, "<\\r163.8% 8192 / 5000 bytes><\\n>"},
        // An exact multiple of the block size ends at 100.0 with a line end.
        {0, 8192, 16384, "<\\r  0.0%     0 / 16384 bytes>"},
        {1, 8192, 16384, "<\\r 50.0%  8192 / 16384 bytes>"},
        {2, 8192, 16384, "<\\r100.0% 16384 / 16384 bytes><\\n>"},
        // Reads 100.0 but is one byte short: no line end yet.
        {100, 8192, 819201, "<\\r100.0% 819200 / 819201 bytes>"},
        {101, 8192, 819201, "<\\r101.0% 827392 / 819201 bytes><\\n>"},
        // Past the total by less than the rounding: 100.0 and a line end.
        {1000, 8192, 8191999, "<\\r100.0% 8192000 / 8191999 bytes><\\n>"},
        {1, 8192, 3000000, "<\\r  0.3%    8192 / 3000000 bytes>"},
        // No length, or a length of 0.
        {0, 8192, -1, "<read 0\\n>"},
        {3, 8192, -1, "<read 24576\\n>"},
        {0, 8192, 0, "<read 0\\n>"},
        {2, 8192, 0, "<read 16384\\n>"},
        {1, 8192, -5, "<read 8192\\n>"},
        // Numbers wider than their fields are written whole.
        {1, 8192, 1, "<\\r819200.0% 8192 / 1 bytes><\\n>"},
        {12, 8192, 99, "<\\r99297.0% 98304 / 99 bytes><\\n>"},
        {0, 8192, 1000000000000, "<\\r  0.0%             0 / 1000000000000 bytes>"},
        {122070313, 8192, 1000000000000, "<\\r100.0% 1000000004096 / 1000000000000 bytes><\\n>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(progressWrites(c.blocknum, c.blocksize, c.totalsize)), c.writes)
            << c.blocknum << " " << c.blocksize << " " << c.totalsize;
}

TEST(ProgressWrites, ReporthookWritesThemToTheErrorStream) {
    testing::internal::CaptureStderr();
    // The two calls repeat the first table row and a no-length row, and nothing appears between
    // their writes.
    reporthook(1, 8192, 5000);
    reporthook(2, 8192, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\r163.8% 8192 / 5000 bytes\nread 16384\n");
}

TEST(PackageFileName, Table) {
    const HostSystem windows{"Windows", "AMD64"}, linux_sys{"Linux", "x86_64"}, mac{"Darwin", "arm64"};
    struct Case {
        std::string url;
        const HostSystem* sys;
        std::optional<std::string> name;
    };
    // The name is everything after the last '/', query string included. An empty name, '.', '..'
    // and a NUL byte give no name. On Windows, a backslash, a drive prefix, a colon, '|', a
    // trailing dot or space, and device names such as CON, NUL, LPT1 or CONIN$ are also refused,
    // with or without an extension and in any letter case. CONSOLE and COM10 are kept.
    const Case cases[] = {
        {"https://x/content/041-1/BootCampESD.pkg", &linux_sys, "BootCampESD.pkg"},
        {"https://x/content/041-1/BootCampESD.pkg", &windows, "BootCampESD.pkg"},
        {"BootCampESD.pkg", &linux_sys, "BootCampESD.pkg"},
        {"https://x/p.pkg?token=abc&x=1", &linux_sys, "p.pkg?token=abc&x=1"},
        {"https://x/...", &linux_sys, "..."},
        {"https://x/.hidden", &mac, ".hidden"},
        {"", &linux_sys, std::nullopt},
        {"https://x/dir/", &linux_sys, std::nullopt},
        {"https://x/.", &linux_sys, std::nullopt},
        {"https://x/..", &linux_sys, std::nullopt},
        {"https://x/..", &windows, std::nullopt},
        {std::string("https://x/a\0b.pkg", 17), &linux_sys, std::nullopt},
        // The backslash and drive prefixes only mean something on Windows.
        {"https://x/a\\b.pkg", &windows, std::nullopt},
        {"https://x/..\\evil.pkg", &windows, std::nullopt},
        {"https://x/C:x.pkg", &windows, std::nullopt},
        {"https://x/z:x.pkg", &windows, std::nullopt},
        {"https://x/a\\b.pkg", &linux_sys, "a\\b.pkg"},
        {"https://x/C:x.pkg", &linux_sys, "C:x.pkg"},
        {"https://x/C:x.pkg", &mac, "C:x.pkg"},
        {"https://x/x:", &windows, std::nullopt},
        // Names Windows would not keep as an ordinary file in the scratch directory.
        {"https://x/ab:stream.pkg", &windows, std::nullopt},
        {"https://x/CON", &windows, std::nullopt},
        {"https://x/nul.pkg", &windows, std::nullopt},
        {"https://x/Lpt1.txt", &windows, std::nullopt},
        {"https://x/conin$.pkg", &windows, std::nullopt},
        {"https://x/pkg.", &windows, std::nullopt},
        {"https://x/pkg ", &windows, std::nullopt},
        {"https://x/a|b.pkg", &windows, std::nullopt},
        {"https://x/CONSOLE.pkg", &windows, "CONSOLE.pkg"},
        {"https://x/COM10.pkg", &windows, "COM10.pkg"},
        {"https://x/CON", &linux_sys, "CON"},
    };
    // A failing row prints the URL and the system's os name.
    for (const Case& c : cases)
        EXPECT_EQ(packageFileName(c.url, *c.sys), c.name) << c.url << " on " << c.sys->os;
}

// Nothing reaches the network here: each is refused before the first request
// (the port is the discard service on loopback, should one slip through).
const std::string UNUSED_SERVER = "http://127.0.0.1:9/content/";

// Only the product ID and the package URL are set; every other field keeps its default.
CandidateProduct candidate(const std::string& prod_id, const std::string& pkg_url) {
    CandidateProduct product;
    product.prod_id = prod_id;
    product.package.download.url = pkg_url;
    return product;
}

TEST(DownloadProduct, RefusalsBeforeAnyRequestAreDownloadErrorsThatWriteNothing) {
    const HostSystem windows{"Windows", "AMD64"}, linux_sys{"Linux", "x86_64"};
    const std::string pkg = UNUSED_SERVER + "041-1/BootCampESD.pkg";
    CandidateProduct refused = candidate("041-1", "");
    refused.package.refusal = "Product 041-1 has no package to download.";
    struct Case {
        CandidateProduct product;
        const HostSystem* sys;
        bool cache;
        std::string message;
    };
    // Each row fails on one check. Those checks are a separator in the product ID ('/' on Linux,
    // '\\' on Windows), a package already carrying a refusal, and a URL without a safe file name.
    // The last row checks an ID of '..' used as a cache directory, and only that row passes a
    // cache.
    const Case cases[] = {
        {candidate("041/1", pkg), &linux_sys, false,
         "Product ID 041/1 contains a directory separator; refusing to use it in a path."},
        {candidate("041\\1", pkg), &windows, false,
         "Product ID 041\\1 contains a directory separator; refusing to use it in a path."},
        {refused, &linux_sys, false, "Product 041-1 has no package to download."},
        {candidate("041-1", UNUSED_SERVER + "041-1/"), &linux_sys, false,
         "Package URL " + UNUSED_SERVER + "041-1/ does not end in a file name that can be saved safely."},
        {candidate("041-1", UNUSED_SERVER + "041-1/CON.pkg"), &windows, false,
         "Package URL " + UNUSED_SERVER + "041-1/CON.pkg does not end in a file name that can be saved safely."},
        {candidate("..", pkg), &linux_sys, true, "Product ID .. cannot name a directory in the download cache."},
    };
    for (const Case& c : cases) {
        // Fresh directories for every row mean the emptiness checks afterwards see only what this
        // row wrote.
        testing_support::TempDir out, cache;
        HttpClient http;
        std::string message;
        try {
            downloadProduct(http, c.product, out.path, *c.sys, true,
                            c.cache ? std::optional<std::string>(cache.path) : std::nullopt);
        } catch (const DownloadError& e) {
            message = e.message;
        }
        // message stays empty unless a DownloadError was thrown, so a call that goes through fails
        // here.
        EXPECT_EQ(message, c.message);
        EXPECT_TRUE(std::filesystem::is_empty(out.path)) << c.message;
        EXPECT_TRUE(std::filesystem::is_empty(cache.path)) << c.message;
    }
}

// -x asks for room for the folder before the download; the folder of an earlier run is put back.
TEST(DownloadProduct, NotEnoughRoomForTheFilesIsADownloadErrorThatKeepsTheEarlierFolder) {
    testing_support::TempDir out;
    std::string landing = out.path + "/BootCamp-041-1";
    testing_support::writeFile(landing + "/WindowsSupport/setup.exe", "earlier run");
    CandidateProduct product = candidate("041-1", UNUSED_SERVER + "041-1/BootCampESD.pkg");
    // The declared size is 2^60 bytes, and the free-space check is expected to refuse it before
    // any request.
    const int64_t size = int64_t{1} << 60;
    product.package.download.size = size;
    HttpClient http;
    std::string message;
    // stdout is captured and then thrown away, which keeps the run's printed lines out of the test
    // output.
    testing::internal::CaptureStdout();
    try {
        downloadProduct(http, product, out.path, HostSystem{"Linux", "x86_64"}, true);
    } catch (const DownloadError& e) {
        message = e.message;
    }
    testing::internal::GetCapturedStdout();
    // Only the start of the message is compared, because the free space after "needed, " depends
    // on the machine.
    std::string expected = "Not enough free space in " + out.path + " for the files of " +
                           product.package.download.url + ": " + megabytes(size) + " needed, ";
    EXPECT_EQ(message.rfind(expected, 0), 0u) << message;
    EXPECT_EQ(testing_support::readFile(landing + "/WindowsSupport/setup.exe"), "earlier run");
    // Nothing else is left beside the earlier folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace dromlin
