#pragma once
// Crash recovery on signals, one instance per process (the library's and
// the helper's): SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV and SIGTERM get a
// handler that hands the signal to a recovery thread, waits for it at most
// 30 s, puts the kept handler back and raises the signal again; when that
// handler returns, the process ends with exit code 1.
using KTRecoveryCallback = void (*)(int signal);

// Switches recovery on (installing the handlers, keeping the previous ones,
// starting the recovery thread that runs callback) or off (putting the kept
// handlers back, ending the thread). The current setting again does
// nothing. Not from a signal handler.
void KTSwitchSignalRecovery(bool enabled, KTRecoveryCallback callback);
bool KTSignalRecoveryOn();
