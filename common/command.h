// Commands: the typed form of every shell line the programs would run.
//
// Nothing is handed to /bin/sh. Writing a value to an attribute is a write
// through the board files; removing, copying or renaming a file is the system
// call; a program is started with an argument vector.
//
// Under the simulated board a program is resolved to its stand-in under the
// board root's bin/ or sbin/ (by its path, then by its name). A program with
// no stand-in is refused: the refusal is printed, recorded in
// BOARD_ROOT/log/refused.log (which the tests check) and reported as failure,
// so nothing can reboot, mount, format, flash or tune the host. Every command
// is logged to BOARD_ROOT/log/commands.log as the shell line it stands for.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace cmd {

// "/bin/echo %d > %s". Returns 0 or -1.
int write_attr(const char* path, long value);
// "/bin/echo %s > %s".
int write_attr_text(const char* path, std::string_view text);
// An attribute with a driver behind it on the simulated board: given what
// was written, the text the driver then shows (without the newline). The
// board's stand-ins register these; on the device the driver itself answers.
using AttributeDriver = std::string (*)(std::string_view written);
void register_attribute_driver(const char* path, AttributeDriver driver);
// Reads an attribute's first line (without the newline). Returns 0 or -1.
int read_attr(const char* path, std::string& out);
int read_attr_int(const char* path, long& out);

// rm -f, cp, mv: the system calls on board paths.
int remove_file(const char* path);
int copy_file(const char* from, const char* to);
// sync.
int sync_all();

// Runs a program and waits. Returns its exit status, or -1 when it could not
// be started (refused, missing) or ended by a signal.
int run(const std::vector<std::string>& argv);
// Runs a program and hands each line of its standard output (without the
// newline) to on_line as it comes. Returns its exit status, or -1 when it
// could not be started or ended by a signal.
int run_lines(const std::vector<std::string>& argv, const std::function<void(const std::string&)>& on_line);
// Starts a program without waiting. Returns the child's pid or -1.
pid_t spawn(const std::vector<std::string>& argv);

// The host path of the program that run() would start, or "" when refused.
std::string resolve(const std::string& program);

// Appends one line to the board's command log (no-op on the device).
void log_command(std::string_view line);

}  // namespace cmd
