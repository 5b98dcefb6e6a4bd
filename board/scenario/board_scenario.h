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
//
// "<seconds> wait <text...>" holds the scenario: its clock stops at <seconds>
// until the device's output (what the board's programs print; the launcher
// keeps it in BOARD_ROOT/log/device.log) holds the text, as written from its
// first to its last character; the later lines count on from the moment it was printed
// (at once when it was printed before). So "0 wait EVT FILES =" followed by
// "5 touch 181 238" taps five seconds after the first drive, however slowly
// the device comes up. The launcher writes the moments the holds ended to
// BOARD_ROOT/var/scenario_resumed, one "<line> <board seconds>" each; every
// program of the board reads the scenario's time from there.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace board_scenario {

struct Event {
    double at_s = 0;             // seconds since the board started
    std::string subject;
    std::vector<std::string> args;
    std::string rest;            // the arguments as written, spaces inside kept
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

// The scenario's time: the board's time less the holds of its "wait" lines
// so far. Without wait lines it is elapsed_s(). The lines of every subject
// but "wait" are due when this reaches their time.
double scenario_s();
// Sleeps until the scenario's time reaches at_s (held meanwhile by a wait
// line that has not ended), waking every 50 ms to look at stop. Returns false
// when stop was set first.
bool sleep_until_scenario(double at_s, const std::atomic<bool>* stop = nullptr);

// The board time at which the scenario's time reaches at_s, as far as the
// holds before it have ended; -1 while one of them still holds.
double board_time_of(double at_s);

// The scenario's time at board time board_s, for holds at the given
// scenario times (in order) of which the first resumed.size() ended at the
// given board times.
double scenario_time(double board_s, const std::vector<double>& holds, const std::vector<double>& resumed);
// The text a wait line waits for: the rest of its line as written.
std::string wait_text(const Event& e);

// Ends the holds of a scenario's wait lines from the device's output (the
// launcher feeds it every line the board's programs print) and writes the
// moments they ended for the board's other programs. Thread-safe.
class HoldWatch {
public:
    // The wait lines of events (others are left out).
    explicit HoldWatch(const std::vector<Event>& events);
    bool empty() const { return waits_.empty(); }
    // A line the device printed, at the board's time now. True when it
    // ended a hold.
    bool saw(std::string_view line);
    // What changed since the last call, for the launcher's own log: wait
    // lines the scenario has reached and still holds at, and those that
    // ended (with the board time they ended).
    struct Change {
        int line;
        std::string text;
        bool ended;
        double board_s;
    };
    std::vector<Change> changes();
    // The board time of the next change that changes() is to report (a
    // hold that the scenario comes to, or one that ended), or infinity while
    // the scenario holds at a line whose text has not been printed yet.
    double next_change_s();

private:
    void resolve_locked();
    // The board time at which the scenario comes to wait line k (the holds
    // before it ended).
    double reach_locked(size_t k) const;

    std::mutex mutex_;
    std::vector<Event> waits_;
    std::vector<double> seen_;      // board time each text was first printed, or -1
    std::vector<double> resumed_;   // board time each hold ended, for the first of them
    std::vector<bool> holding_reported_;
    size_t ended_reported_ = 0;
};

// Writes BOARD_ROOT/var/board_start with the current monotonic time (the
// launcher does this once per board). Returns 0 or -1.
int mark_board_start();

}  // namespace board_scenario
