/*
 * Provides the shared digest helpers and the threaded SHA-1 worker. Sha1Worker's caller and its
 * helper thread share one mutex-guarded state. add pushes a filled batch and takes back a spare
 * buffer, waiting when none is free. The thread pops batches, hashes them outside the lock and
 * returns their buffers to the spares. The wait flags let each side skip a notify when the other
 * is not blocked. stop sets closing to drain the queue or abandon to quit at once, then joins the
 * thread.
 */
#include "platform/digest.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/signals.h"

namespace dromlin {

const char* digestName(DigestAlgorithm algorithm) { return algorithm == DigestAlgorithm::Md5 ? "MD5" : "SHA-1"; }

size_t digestSize(DigestAlgorithm algorithm) { return algorithm == DigestAlgorithm::Md5 ? 16 : 20; }

std::string Digest::hexDigest() {
    // Twenty bytes holds the larger digest, SHA-1; MD5 fills only sixteen.
    unsigned char md[20];
    finish(md);
    std::string hex;
    for (size_t i = 0; i < digestSize(algorithm); ++i) {
        hex += "0123456789abcdef"[md[i] >> 4];
        hex += "0123456789abcdef"[md[i] & 15];
    }
    return hex;
}

struct Sha1Worker::State {
    struct Batch {
        std::vector<char> bytes;
        size_t size;
    };

    std::mutex mutex;
    std::condition_variable queued;  // a batch, or the end, for the worker
    std::condition_variable spent;   // a spare buffer for the caller
    std::deque<Batch> queue;
    std::vector<std::vector<char>> spares;
    // Each side is woken only while it waits: a system call per batch saved.
    bool worker_waits = false;
    bool caller_waits = false;
    bool closing = false;  // hash what is queued, then end
    bool abandon = false;  // end now
    Digest sha1{DigestAlgorithm::Sha1};
    std::thread thread;

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            while (!abandon && !closing && queue.empty()) {
                worker_waits = true;
                queued.wait(lock);
                worker_waits = false;
            }
            // With closing set, the thread returns only once the queue is empty, so every queued
            // batch is hashed.
            if (abandon || queue.empty()) return;
            Batch batch = std::move(queue.front());
            queue.pop_front();
            // The lock is released while hashing so the caller can queue the next batch at the
            // same time.
            lock.unlock();
            sha1.update(batch.bytes.data(), batch.size);
            lock.lock();
            spares.push_back(std::move(batch.bytes));
            if (caller_waits) spent.notify_one();
        }
    }

    void stop(bool drain) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            (drain ? closing : abandon) = true;
        }
        queued.notify_one();
        if (thread.joinable()) thread.join();
    }
};

Sha1Worker::Sha1Worker(size_t batch_size, size_t depth) : state(std::make_unique<State>()) {
    // At least one spare is made, so a depth of 0 behaves like 1 and add always has a buffer to
    // return eventually.
    state->spares.resize(depth < 1 ? 1 : depth, std::vector<char>(batch_size));
    State* s = state.get();
    s->thread = startHelperThread([s] { s->run(); });
}

Sha1Worker::~Sha1Worker() {
    if (state) state->stop(false);
}

std::vector<char> Sha1Worker::add(std::vector<char> batch, size_t size) {
    State& s = *state;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.queue.push_back({std::move(batch), size});
    if (s.worker_waits) s.queued.notify_one();
    while (s.spares.empty()) {
        s.caller_waits = true;
        s.spent.wait(lock);
        s.caller_waits = false;
    }
    std::vector<char> next = std::move(s.spares.back());
    s.spares.pop_back();
    return next;
}

std::string Sha1Worker::finish() {
    // The draining stop joins the thread first, so the digest is read after all hashing has
    // finished.
    state->stop(true);
    return state->sha1.hexDigest();
}

bool isSha1Hex(std::string_view text) {
    if (text.size() != 40) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace dromlin
