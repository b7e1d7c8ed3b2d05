#include "platform/signals.h"

#include <csignal>

#include "console/console.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace dromlin {

namespace {

volatile std::sig_atomic_t received_signal = 0;

#ifdef _WIN32
BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        received_signal = event == CTRL_C_EVENT ? SIGINT : SIGBREAK;
        return TRUE;
    }
    return FALSE;
}
#else
void onSignal(int sig) { received_signal = sig; }
#endif

}  // namespace

void installInterruptHandlers() {
#ifdef _WIN32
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
    if (int sig = received_signal) throw FatalError{"", 128 + sig};
}

}  // namespace dromlin
