#include "catalog/fetch_ahead.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "catalog/catalog.h"
#include "console/console.h"
#include "platform/signals.h"

namespace dromlin {

namespace {

// At most this many requests in flight, each on a connection of its own worker.
constexpr size_t MAX_FETCHES_AHEAD = 8;

// How often a wait for the next file looks at the interrupt flag, which no worker thread takes.
constexpr std::chrono::milliseconds INTERRUPT_CHECK{100};

// Every fetch ahead goes through here; `say` keeps a status line for the file's turn.
FetchResult fetchFile(HttpClient& http, const NetworkPolicy& network, const std::string& url,
                      const std::function<void(std::string)>& say) {
    return fetchBodyRetrying(http, url, network, [&say](const std::string& u, const std::string& reason, int pause) {
        say(retryMessage(u, reason, pause));
    });
}

struct Slot {
    bool done = false;
    FetchResult fetched;
    std::vector<std::string> messages;
    std::exception_ptr error;
};

struct Pool {
    const std::vector<std::string>& urls;
    const NetworkPolicy& network;
    FetchWorkers& clients;
    std::vector<Slot> slots;
    std::mutex mutex;
    std::condition_variable finished;
    size_t next = 0;  // the first file no worker has taken
    bool stopping = false;
    std::vector<std::thread> threads;

    Pool(const std::vector<std::string>& u, const NetworkPolicy& n, FetchWorkers& c)
        : urls(u), network(n), clients(c), slots(u.size()) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Never leaves a request behind, however the caller's loop ends.
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        for (std::unique_ptr<HttpClient>& c : clients) c->abandoned = true;
        for (std::thread& t : threads) t.join();
        for (std::unique_ptr<HttpClient>& c : clients) c->abandoned = false;
    }

    // The next file for a worker, or false when there is none or the run is ending.
    bool take(size_t& index) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping || pendingInterrupt() || next == urls.size()) return false;
        index = next++;
        return true;
    }

    void fetchInto(HttpClient& http, size_t index) {
        Slot slot;
        try {
            slot.fetched = fetchFile(http, network, urls[index], [&slot](std::string line) {
                slot.messages.push_back(std::move(line));
            });
        } catch (...) {
            slot.error = std::current_exception();
        }
        slot.done = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            slots[index] = std::move(slot);
        }
        finished.notify_all();
    }

    void work(HttpClient& http) {
        for (size_t index; take(index);) fetchInto(http, index);
    }

    Slot awaitTurn(size_t index) {
        // Without a worker (none could start) the files are fetched here, one after another.
        size_t taken;
        if (threads.empty() && take(taken)) fetchInto(*clients.front(), taken);
        std::unique_lock<std::mutex> lock(mutex);
        while (!slots[index].done) {
            finished.wait_for(lock, INTERRUPT_CHECK);
            throwIfInterrupted();
        }
        return std::move(slots[index]);
    }
};

}  // namespace

void fetchAhead(FetchWorkers& workers, const NetworkPolicy& network, const std::vector<std::string>& urls,
                const std::function<void(size_t index, FetchResult& fetched)>& use) {
    if (urls.empty()) return;
    size_t count = std::min(urls.size(), MAX_FETCHES_AHEAD);
    // Made here: libcurl's global setup is not safe to run on several threads at once.
    while (workers.size() < count)
        workers.push_back(std::make_unique<HttpClient>(workers.empty() ? nullptr : workers.front().get()));
    Pool pool(urls, network, workers);
    // One file has nothing to overlap: the calling thread fetches it.
    try {
        for (size_t i = 0; i < count && urls.size() > 1; ++i)
            pool.threads.push_back(startHelperThread([&pool, &http = *workers[i]] { pool.work(http); }));
    } catch (const std::system_error&) {
        // As many as the system gives; with none, the calling thread fetches.
    }
    for (size_t i = 0; i < urls.size(); ++i) {
        Slot slot = pool.awaitTurn(i);
        if (slot.error) std::rethrow_exception(slot.error);
        for (const std::string& line : slot.messages) status(line);
        use(i, slot.fetched);
    }
}

}  // namespace dromlin
