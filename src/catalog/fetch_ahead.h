#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http.h"

namespace dromlin {

// The clients of the workers, kept between calls so that their connections stay open;
// those made here share the name lookups and TLS sessions of the first.
using FetchWorkers = std::vector<std::unique_ptr<HttpClient>>;

// Fetches the bodies of `urls` on worker threads, several at once, and hands
// each to `use` on the calling thread in the order of `urls`, after the status
// lines its fetch had to say (its retries under `network`): the run reads as
// if they were fetched one after another. When `use` throws or an interrupt arrives, the fetches still under
// way are abandoned and the workers joined before the exception goes on.
void fetchAhead(FetchWorkers& workers, const NetworkPolicy& network, const std::vector<std::string>& urls,
                const std::function<void(size_t index, FetchResult& fetched)>& use);

}  // namespace dromlin
