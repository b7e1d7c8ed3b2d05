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
    std::condition_variable spent;   // a spare buffer for the caller
    std::deque<Batch> queue;
    std::vector<std::vector<char>> spares;
    // Each side is woken only while it waits: a system call per batch saved.
    bool worker_waits = false;
    bool caller_waits = false;
    bool closing = false;  // hash what is queued, then end
    bool abandon = false;  // end now
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    std::thread thread;

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            while (!abandon && !closing && queue.empty()) {
                worker_waits = true;
                queued.wait(lock);
                worker_waits = false;
            }
            if (abandon || queue.empty()) return;
            Batch batch = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            EVP_DigestUpdate(ctx.get(), batch.bytes.data(), batch.size);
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
    if (!state->ctx || EVP_DigestInit_ex(state->ctx.get(), EVP_sha1(), nullptr) != 1) throw std::bad_alloc();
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
