/*
 * Tests the digest code: Digest for SHA-1 and MD5 fed in pieces, Sha1Worker, and the signal mask
 * of startHelperThread. Sha1Worker takes filled buffers and hands back buffers for reuse. Known
 * answers are checked across piece and batch sizes, and buffer reuse is measured by counting
 * distinct buffer addresses. On Linux, the thread count under /proc/self/task shows whether the
 * worker's thread ends when it is destroyed without finish.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/signals.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

namespace dromlin {
namespace {

// Feeds `text` to a worker in batches of `batch` bytes from buffers of `buffer` bytes.
std::string sha1InBatches(const std::string& text, size_t batch, size_t buffer, size_t depth) {
    // add takes the filled buffer and its count of used bytes and returns a buffer to fill next,
    // which must again be `buffer` bytes long.
    Sha1Worker worker(buffer, depth);
    std::vector<char> current(buffer);
    for (size_t at = 0; at < text.size(); at += batch) {
        // The last batch may be short; for example, 1000000 bytes in batches of 262144 leave a
        // final batch of 213568 bytes. batch must not exceed buffer, or the copy runs past the end
        // of current.
        size_t n = std::min(batch, text.size() - at);
        std::copy(text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(at + n),
                  current.begin());
        current = worker.add(std::move(current), n);
        EXPECT_EQ(current.size(), buffer);
    }
    return worker.finish();
}

TEST(Digest, KnownSha1AndMd5DigestsWhateverThePieces) {
    const std::string million(1000000, 'a');
    struct Case {
        DigestAlgorithm algorithm;
        std::string text;
        const char* hex;
    };
    const Case cases[] = {
        {DigestAlgorithm::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {DigestAlgorithm::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestAlgorithm::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {DigestAlgorithm::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {DigestAlgorithm::Md5, million, "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const Case& c : cases) {
        // The pieces are 1 byte, 4096 bytes, and one byte more than the text, which sends it in a
        // single update; empty text gets no update at all.
        for (size_t piece : {size_t{1}, size_t{4096}, c.text.size() + 1}) {
            SCOPED_TRACE(std::string(digestName(c.algorithm)) + " of " + std::to_string(c.text.size()) +
                         " bytes in pieces of " + std::to_string(piece));
            Digest d(c.algorithm);
            for (size_t at = 0; at < c.text.size(); at += piece)
                d.update(c.text.data() + at, std::min(piece, c.text.size() - at));
            EXPECT_EQ(d.hexDigest(), c.hex);
            // The hex length is twice digestSize: 40 characters for SHA-1's 20 bytes and 32 for
            // MD5's 16.
            EXPECT_EQ(std::string(c.hex).size(), 2 * digestSize(c.algorithm));
        }
    }
}

TEST(Sha1Worker, KnownDigestsWhateverTheBatches) {
    const std::string million(1000000, 'a');
    struct Case {
        const char* name;
        std::string text;
        size_t batch, buffer, depth;
        const char* sha1;
    };
    const Case cases[] = {
        {"empty", "", 1, 1, 4, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc, one batch", "abc", 3, 3, 4, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abc, a byte at a time", "abc", 1, 1, 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"million, one batch", million, 1000000, 1000000, 4, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"million, download batches", million, 262144, 262144, 4, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        // Batches that fill only part of their buffer, and a queue of one.
        {"million, part-filled buffers", million, 999, 4096, 1, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"million, odd batches, deep queue", million, 12345, 12345, 16, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sha1InBatches(c.text, c.batch, c.buffer, c.depth), c.sha1);
    }
}

TEST(Sha1Worker, BuffersAreReusedSoMemoryStaysFlat) {
    for (size_t depth : {1, 2, 4}) {
        SCOPED_TRACE(depth);
        Sha1Worker worker(65536, depth);
        std::vector<char> current(65536, 'x');
        std::set<const char*> seen{current.data()};
        for (int i = 0; i < 500; ++i) {
            // The returned buffer's data pointer shows which of the worker's buffers came back.
            current = worker.add(std::move(current), current.size());
            seen.insert(current.data());
        }
        // The caller's buffer and at most `depth` more, however long the stream.
        EXPECT_LE(seen.size(), depth + 1);
        // At least one buffer other than the caller's first must have come back.
        EXPECT_GE(seen.size(), 2u);
        // This test calls finish before destruction, unlike the test below.
        worker.finish();
    }
}

#ifdef __linux__
size_t threadCount() {
    size_t n = 0;
    // Each thread of the process appears as a directory under /proc/self/task.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
    return n;
}

// Polls until the count is back; bounded, so a thread left running fails rather than hangs.
bool threadCountReturnsTo(size_t expected) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (threadCount() != expected) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(Sha1Worker, DestructorEndsTheThreadWithBatchesStillQueued) {
    // The way out of a failed download: no finish, the queue full.
    size_t before = threadCount();
    for (int round = 0; round < 20; ++round) {
        {
            Sha1Worker worker(1 << 20, 8);
            // The worker adds exactly one thread while it lives.
            EXPECT_EQ(threadCount(), before + 1);
            std::vector<char> current(1 << 20, 'y');
            // Eight 1 MiB batches match the depth of 8, so the destructor runs while work may
            // still be waiting.
            for (int i = 0; i < 8; ++i) current = worker.add(std::move(current), current.size());
        }
        // The count is polled rather than read once, and the 20 rounds repeat destruction with a
        // full queue.
        ASSERT_TRUE(threadCountReturnsTo(before)) << "round " << round;
    }
}
#endif

#ifndef _WIN32
bool blocked(int sig) {
    sigset_t mask;
    // With a null set, SIG_BLOCK changes nothing and only reads the calling thread's mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
}

TEST(HelperThread, TakesNoInterruptsAndLeavesTheCallersMaskAlone) {
    std::vector<int> blocked_there;
    std::thread t = startHelperThread([&] {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) blocked_there.push_back(blocked(sig) ? sig : 0);
    });
    t.join();
    // Inside the helper all three signals are blocked, yet on the caller's thread none of them
    // are.
    EXPECT_EQ(blocked_there, (std::vector<int>{SIGINT, SIGTERM, SIGHUP}));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_FALSE(blocked(sig)) << sig;
}
#endif

}  // namespace
}  // namespace dromlin
