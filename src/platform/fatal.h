#pragma once

#include <string>

namespace dromlin {

// The one error type that ends a run; main catches it. A message goes to the
// error stream; `exit_status` is 1 for fatal messages, 128+N after signal N.
// It lives this low so that a wait deep in the platform can end the run for an
// interrupt without the platform depending on the layers above it.
struct FatalError {
    std::string message;
    int exit_status = 1;
};

}  // namespace dromlin
