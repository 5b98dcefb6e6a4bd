// Scenario of the simulated board: the events of the world in time order.
//
// The launcher copies a scenario file to BOARD_ROOT/scenario. Each line is
// "<seconds> <subject> <args...>": the time since the board started (decimal,
// fractions allowed), the subject that reacts (for example "gps", "acc",
// "rearcam", "gsensor"), and its arguments. "#" starts a comment; blank lines
// are ignored; a malformed line is reported on standard error and skipped.
//
// The board's start is the monotonic time in nanoseconds that the launcher
// writes to BOARD_ROOT/var/board_start; without that file the first call of
// elapsed_s() in a process starts the count.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace board_scenario {

struct Event {
    double at_s = 0;             // seconds since the board started
    std::string subject;
    std::vector<std::string> args;
    int line = 0;                // line number in the scenario file
};

// Parses scenario text; events come out in file order. A malformed line is
// reported on standard error, or, with problems given, added there as
// "<origin>:<line>: ..." instead.
std::vector<Event> parse(std::string_view text, const char* origin = "scenario",
                         std::vector<std::string>* problems = nullptr);
// The events of one subject from BOARD_ROOT/scenario, ordered by time (events
// of equal time keep their file order). No file: no events.
std::vector<Event> events_of(std::string_view subject);
// Every event of the board's scenario, ordered by time.
std::vector<Event> all_events();

// Monotonic time of the board's start (ns, bclock::mono_ns base).
int64_t board_start_ns();
// Seconds since the board started.
double elapsed_s();
// Sleeps until the board's clock reaches at_s, waking every 50 ms to look at
// stop. Returns false when stop was set first.
bool sleep_until(double at_s, const std::atomic<bool>* stop = nullptr);

// Writes BOARD_ROOT/var/board_start with the current monotonic time (the
// launcher does this once per board). Returns 0 or -1.
int mark_board_start();

}  // namespace board_scenario
