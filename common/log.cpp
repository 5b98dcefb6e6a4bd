/*
 * Formats log lines into stack buffers and writes them to standard error, dropping those whose
 * level number is above a process-wide threshold. The threshold is read from the environment on
 * first use unless set_level came earlier. Printing goes through vprintf, whose mutex keeps lines
 * of different threads from mixing.
 */
#include "log.h"

#include "board_clock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace dlog {
namespace {

std::atomic<int> g_level{-1};
std::mutex g_mutex;

}  // namespace

Level level() {
    int l = g_level.load();
    if (l < 0) {
        const char* e = std::getenv("DASHCAM_LOG_LEVEL");
        // Text that is not a number makes atoi return 0, which is Error; an unset variable gives
        // Info.
        l = e ? std::atoi(e) : static_cast<int>(Level::Info);
        g_level.store(l);
    }
    return static_cast<Level>(l);
}

void set_level(Level l) { g_level.store(static_cast<int>(l)); }

void vprintf(Level l, const char* fmt, va_list ap) {
    // With the threshold at Info (2), Debug (3) is dropped while Info itself is still printed.
    if (static_cast<int>(l) > static_cast<int>(level())) return;
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard lock(g_mutex);
    std::fputs(buf, stderr);
}

void printf(Level l, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(l, fmt, ap);
    va_end(ap);
}

// Must run on the thread being named, because prctl and gettid act on the calling thread.
void thread_start(const char* source, const char* thread_name) {
    // The kernel's name of the thread (its first 15 characters), so that
    // top, perf and /proc tell the threads apart.
    char comm[16] = {};
    std::snprintf(comm, sizeof comm, "%s", thread_name);
    ::prctl(PR_SET_NAME, comm, 0, 0, 0);
    printf(Level::Info, "[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", source, thread_name,
           static_cast<long>(::syscall(SYS_gettid)));
}

void thread_banner(const char* thread_name) {
    printf(Level::Info,
           LOG_CYAN "\n##################################################\n"
                    "###  create thread : %s\n"
                    "##################################################\n" LOG_END,
           thread_name);
}

int32_t ui_stamp() {
    timespec ts = bclock::realtime();
    // 1234567 s and 89 ms give 567 * 1000 + 89 = 567089; the stamp starts again at 0 every 1000
    // seconds.
    return static_cast<int32_t>((ts.tv_sec % 1000) * 1000 + ts.tv_nsec / 1000000);
}

void ui_printf(const char* cls, const char* func, int line, const char* fmt, ...) {
    // This size leaves 248 of the 2048 bytes in vprintf for the prefix and the closing colour
    // reset.
    char text[1800];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    printf(Level::Info, "\033[22;35m[<<%8d>> %s:%s:%d] %s\r\n\033[0m", ui_stamp(), cls, func, line, text);
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Read as unsigned, bytes from 0x80 up (UTF-8 text) stay clear of the c < 0x20 test and pass
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

void line_buffered_output() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

}  // namespace dlog
