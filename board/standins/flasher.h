// The firmware flasher's stand-in (a mode of board-standin).
#pragma once

#include "board/scenario/board_scenario.h"

#include <string>
#include <vector>

namespace board_standin {

struct FlasherRun {
    int status = 0;
    double seconds = 1.0;
};

// How a run for the target goes at board time now_s, from the scenario's
// "flasher" events.
FlasherRun flasher_plan(const std::vector<board_scenario::Event>& events, const std::string& target, double now_s);

// Appends "<board seconds> <line>" to a log file of the board.
void stamped_log(const char* board_log, const std::string& line);

// The flasher's main: its arguments after the program name. Exit status.
int flasher(const std::vector<std::string>& args);

}  // namespace board_standin
