// What both UI programs do alike on a fatal signal: the signal's name on the
// console in green, and the handler installed for their list of signals.
// Everything here is async-signal-safe.
#pragma once

#include <cstddef>

// The console text of a handled signal ("SIGSEGV\n"); nullptr for others.
const char* fatalSignalName(int sig);
// Writes the name, in green, to fd in one write; nothing for other signals.
void writeFatalSignalName(int fd, int sig);
// Installs handler (or SIG_DFL) for each signal, with an empty mask and no flags.
void setSignalAction(const int* signals, size_t count, void (*handler)(int));

template <size_t N>
void setSignalAction(const int (&signals)[N], void (*handler)(int)) {
    setSignalAction(signals, N, handler);
}
