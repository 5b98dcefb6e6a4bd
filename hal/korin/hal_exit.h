// Ending the program from the platform layer when a device it cannot run
// without fails. Other threads (encoder, multiplexer) are still running, so
// the process ends without running static destructors under them.
#pragma once

#include <cstdio>
#include <unistd.h>

[[noreturn]] inline void hal_fatal_exit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}
