#pragma once

namespace dromlin {

// SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and closing the
// console, all counted as SIGINT) only set a flag; long waits check it and
// unwind, so scratch directories get removed.
void installInterruptHandlers();

// The signal number received, or 0.
int pendingInterrupt();

// Throws FatalError with status 128+N when signal N has arrived.
void throwIfInterrupted();

}  // namespace dromlin
