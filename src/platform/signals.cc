#include "platform/signals.h"

#include <chrono>
#include <csignal>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#endif

namespace dromlin {

namespace {

volatile std::sig_atomic_t received_signal = 0;

#ifdef _WIN32
// Set with the flag, so that a pause ends at once.
HANDLE interrupt_event = nullptr;

// Every console event ends the run as Ctrl-C does, with status 130. For a
// closing console the system ends the process once the handler returns, so
// the handler waits instead: the run unwinds, removes its scratch directory
// and exits, which ends this thread too (the system allows it 5 seconds).
BOOL WINAPI onConsoleEvent(DWORD event) {
    received_signal = SIGINT;
    if (interrupt_event) SetEvent(interrupt_event);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
    return TRUE;
}
#else
void onSignal(int sig) { received_signal = sig; }

// Only there so that a child's end wakes a wait that lets SIGCHLD through.
void onChildEnded(int) {}

sigset_t heldSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
    return set;
}
#endif

}  // namespace

void installInterruptHandlers() {
#ifdef _WIN32
    if (!interrupt_event) interrupt_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking waits return and look at the flag
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
#endif
}

int pendingInterrupt() { return received_signal; }

void throwIfInterrupted() {
    if (int sig = received_signal) throw Interrupted{sig};
}

void pauseUnlessInterrupted(int ms) {
#ifdef _WIN32
    if (received_signal) return;
    if (interrupt_event) WaitForSingleObject(interrupt_event, static_cast<DWORD>(ms));
    else Sleep(static_cast<DWORD>(ms));
#else
    HeldSignals held;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!received_signal) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        sleepUntilSignal(held, static_cast<int>(left.count()));  // SIGCHLD wakes it too: look again
    }
#endif
}

std::thread startHelperThread(std::function<void()> body) {
#ifdef _WIN32
    // Console events arrive on a thread of the system's own.
    return std::thread(std::move(body));
#else
    // The new thread inherits the mask in force while it is created.
    sigset_t interrupts, previous;
    sigemptyset(&interrupts);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&interrupts, sig);
    pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
    struct Restore {
        sigset_t* mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } restore{&previous};
    return std::thread(std::move(body));
#endif
}

#ifndef _WIN32
HeldSignals::HeldSignals() {
    struct sigaction current {};
    sigaction(SIGCHLD, nullptr, &current);
    if (current.sa_handler == SIG_DFL) {
        struct sigaction child {};
        child.sa_handler = onChildEnded;
        sigemptyset(&child.sa_mask);
        child.sa_flags = SA_RESTART | SA_NOCLDSTOP;  // other system calls carry on
        sigaction(SIGCHLD, &child, nullptr);
    }
    sigset_t held = heldSet();
    pthread_sigmask(SIG_BLOCK, &held, &previous);
    open = previous;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigdelset(&open, sig);
}

HeldSignals::~HeldSignals() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

void sleepUntilSignal(const HeldSignals& held, int timeout_ms) {
    timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    ppoll(nullptr, 0, &timeout, &held.open);
}
#endif

}  // namespace dromlin
