// Console logging of the programs.
//
// The recorder writes "[%s:%d] " (function, line) and "%s::%d >> " lines and
// frames important lines in colour; the UI programs write
// "\033[22;35m[<<%8d>> %s:%s:%d] text\r\n\033[0m". Lines go to standard error.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#define LOG_RED "\033[1;31m"
#define LOG_GREEN "\033[1;32m"
#define LOG_CYAN "\033[1;36m"
#define LOG_END "\033[0m"

namespace dlog {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3 };

// The level below which lines are printed (DASHCAM_LOG_LEVEL, default Info).
Level level();
void set_level(Level l);

void printf(Level l, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vprintf(Level l, const char* fmt, va_list ap);

// "[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n"
void thread_start(const char* source, const char* thread_name);
// The framed banner a thread creator prints.
void thread_banner(const char* thread_name);

// (seconds modulo 1000) * 1000 + milliseconds of the board clock.
int32_t ui_stamp();

// One UI line: "\033[22;35m[<<%8d>> class:func:line] text\r\n\033[0m".
void ui_printf(const char* cls, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// A text from outside the program (a file name or a line of a card file)
// as it can stand inside a log line: control characters and backslashes as
// C escapes (\n, \x1b, \\), so it can neither end the line nor
// recolour the console.
std::string escaped(std::string_view text);

// Standard output written line by line, as it is printed, also into a pipe
// or a file (stdio buffers whole blocks there and loses them when the
// program is killed). Standard error stays unbuffered. First thing in main.
void line_buffered_output();

}  // namespace dlog

// Recorder line with the "[function:line] " prefix.
#define VLOG(fmt, ...) ::dlog::printf(::dlog::Level::Info, "[%s:%d] " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_ERR(fmt, ...) \
    ::dlog::printf(::dlog::Level::Error, LOG_RED "[%s:%d] " fmt LOG_END, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_DBG(fmt, ...) ::dlog::printf(::dlog::Level::Debug, "[%s:%d] " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// A line exactly as given (the program's own fixed formats).
#define VPRINT(fmt, ...) ::dlog::printf(::dlog::Level::Info, fmt __VA_OPT__(, ) __VA_ARGS__)
#define VPRINT_ERR(fmt, ...) ::dlog::printf(::dlog::Level::Error, fmt __VA_OPT__(, ) __VA_ARGS__)

// UI line; the class name comes from the caller.
#define ULOG(cls, fmt, ...) ::dlog::ui_printf(cls, __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
