#include "platform/digest.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "platform/signals.h"

namespace dromlin {

struct Sha1Worker::State {
    struct Batch {
        std::vector<char> bytes;
        size_t size;
    };

    std::mutex mutex;
    std::condition_variable queued;  // a batch, or the end, for the worker
    std::condition_variable spent;   // a buffer back for the caller
    std::deque<Batch> queue;
    std::vector<std::vector<char>> spares;
    size_t depth;
    size_t allocated = 0;  // buffers made here, beside the caller's first one
    bool closing = false;  // hash what is queued, then end
    bool abandon = false;  // end now
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    std::thread thread;

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            queued.wait(lock, [&] { return abandon || closing || !queue.empty(); });
            if (abandon || queue.empty()) return;
            Batch batch = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            EVP_DigestUpdate(ctx.get(), batch.bytes.data(), batch.size);
            lock.lock();
            spares.push_back(std::move(batch.bytes));
            spent.notify_one();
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

Sha1Worker::Sha1Worker(size_t depth) : state(std::make_unique<State>()) {
    if (!state->ctx || EVP_DigestInit_ex(state->ctx.get(), EVP_sha1(), nullptr) != 1) throw std::bad_alloc();
    state->depth = depth < 1 ? 1 : depth;
    State* s = state.get();
    s->thread = startHelperThread([s] { s->run(); });
}

Sha1Worker::~Sha1Worker() {
    if (state) state->stop(false);
}

std::vector<char> Sha1Worker::add(std::vector<char> batch, size_t size) {
    State& s = *state;
    size_t length = batch.size();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.queue.push_back({std::move(batch), size});
    s.queued.notify_one();
    if (s.spares.empty() && s.allocated < s.depth) {
        ++s.allocated;
        lock.unlock();
        return std::vector<char>(length);
    }
    s.spent.wait(lock, [&] { return !s.spares.empty(); });
    std::vector<char> next = std::move(s.spares.back());
    s.spares.pop_back();
    lock.unlock();
    next.resize(length);
    return next;
}

std::string Sha1Worker::finish() {
    state->stop(true);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(state->ctx.get(), md, &len);
    std::string hex;
    char byte[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", md[i]);
        hex += byte;
    }
    return hex;
}

}  // namespace dromlin
