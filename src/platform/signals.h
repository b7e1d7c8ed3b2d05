#pragma once

#include <functional>
#include <thread>

namespace dromlin {

// SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and closing the
// console, all counted as SIGINT) only set a flag; long waits check it and
// unwind, so scratch directories get removed.
void installInterruptHandlers();

// The signal number received, or 0.
int pendingInterrupt();

// Throws FatalError with status 128+N when signal N has arrived.
void throwIfInterrupted();

// A thread that never takes the interrupt signals, so they keep breaking the
// waits of the thread that checks the flag.
std::thread startHelperThread(std::function<void()> body);

}  // namespace dromlin
