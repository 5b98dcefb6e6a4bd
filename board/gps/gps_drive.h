// The GPS receiver of the simulated board: what it says each second.
//
// By default it reports a scripted drive (a loop of legs at changing speeds
// and headings); given an NMEA log it plays the log's sentences instead, one
// cycle (up to and including an RMC) per second, from the start again at the
// end. The board's scenario switches the receiver between fix, loss and
// silence:
//   <t> gps fix       sentences with a valid fix (the default)
//   <t> gps loss      the receiver talks but has no fix (RMC status V,
//                     GGA quality 0, GSA mode 1)
//   <t> gps silence   nothing at all
#pragma once

#include "board/scenario/board_scenario.h"

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace board_gps {

enum class State { fix, loss, silence };

// The state at t seconds since the board started; fix before any event.
State state_at(const std::vector<board_scenario::Event>& events, double t);
const char* state_name(State s);

struct DrivePoint {
    double latitude;   // degrees, north positive
    double longitude;  // degrees, east positive
    double speed_kmh;
    double track;      // degrees from north
};

// The scripted drive, advanced one second at a time.
class Drive {
public:
    Drive();
    const DrivePoint& point() const { return point_; }
    void step();

private:
    DrivePoint point_;
    size_t leg_ = 0;
    int leg_elapsed_ = 0;
};

// "$...*hh\r\n" for a sentence body without "$".
std::string sentence(const std::string& body);

// RMC, GGA and GSA of one second with a fix at the given UTC time.
std::vector<std::string> fix_cycle(const DrivePoint& p, time_t utc);
// The same second without a fix.
std::vector<std::string> loss_cycle(time_t utc);

// Plays the sentences of a log (comment and blank lines left out).
class LogPlayer {
public:
    explicit LogPlayer(const std::string& text);
    bool empty() const { return lines_.empty(); }
    // The next cycle: sentences up to and including the next RMC.
    std::vector<std::string> next_cycle();

private:
    std::vector<std::string> lines_;
    size_t next_ = 0;
};

}  // namespace board_gps
