/*
 * Names a fatal signal on a descriptor and installs handlers for a list of signals. The writing
 * side may run inside a handler, so it uses only a stack buffer and write(), with no allocation or
 * stdio.
 */
#include "frontend/core/FatalSignals.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

const char* fatalSignalName(int sig) {
    switch (sig) {
        case SIGBUS: return "SIGBUS \n";
        case SIGINT: return "SIGINT \n";
        case SIGSEGV: return "SIGSEGV\n";
        case SIGABRT: return "SIGABRT\n";
        case SIGTERM: return "SIGTERM\n";
        case SIGQUIT: return "SIGQUIT\n";
        default: return nullptr;
    }
}

void writeFatalSignalName(int fd, int sig) {
    const char* name = fatalSignalName(sig);
    if (!name) return;
    static constexpr char kGreen[] = "\033[22;32m";
    static constexpr char kPlain[] = "\033[0m";
    // The longest line is 8 bytes of colour, 8 of name and 4 of reset, 20 in all; a longer name
    // must still fit in 32.
    char line[32];
    size_t len = 0;
    const char* const parts[] = {kGreen, name, kPlain};
    for (const char* part : parts) {
        size_t n = std::strlen(part);
        std::memcpy(line + len, part, n);
        len += n;
    }
    size_t off = 0;
    while (off < len) {
        ssize_t n = ::write(fd, line + off, len - off);
        // An interrupted write is tried again; any other failure gives up.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
}

void setSignalAction(const int* signals, size_t count, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (size_t i = 0; i < count; ++i) sigaction(signals[i], &sa, nullptr);
}
