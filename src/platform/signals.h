#pragma once

#include <functional>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#endif

namespace dromlin {

// An interrupt signal that ends the run: thrown by the waits and checks below,
// from deep in the platform, and unwound to the run driver, whose exit status
// is then 128 + `signal`.
struct Interrupted {
    int signal;
};

// SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and closing the
// console, all counted as SIGINT) only set a flag; long waits check it and
// unwind, so scratch directories get removed.
void installInterruptHandlers();

// The signal number received, or 0.
int pendingInterrupt();

// Throws Interrupted once an interrupt signal has arrived.
void throwIfInterrupted();

// Waits `ms` milliseconds, or less when an interrupt signal arrives (then or
// already); the caller looks at the flag afterwards.
void pauseUnlessInterrupted(int ms);

// A thread that never takes the interrupt signals, so they keep breaking the
// waits of the thread that checks the flag.
std::thread startHelperThread(std::function<void()> body);

#ifndef _WIN32
// While it lives, the interrupt signals and SIGCHLD are held back on this thread,
// so a wait can look at the flag and then sleep with no signal slipping in between:
// it sleeps with `open` (ppoll, sigsuspend), which lets them through.
struct HeldSignals {
    HeldSignals();
    ~HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    sigset_t previous;
    sigset_t open;
};

// Sleeps until a held signal arrives, at most `timeout_ms` (a signal taken by
// another thread does not wake this one).
void sleepUntilSignal(const HeldSignals& held, int timeout_ms);
#endif

}  // namespace dromlin
