// The launcher's command line and the check of a scenario before a board
// starts.
#pragma once

#include <string>
#include <vector>

namespace board_launch {

struct Options {
    std::string install;      // the install folder the device runs in
    std::string root;         // a board folder to use (or reuse); empty: a fresh one
    std::string scenario;     // the scenario file
    double duration = 0;      // seconds; 0: until Ctrl-C
    bool rear_camera = true;
    bool recorder_only = false;
    bool power_cut = false;   // the end of the run cuts the power
    std::string screenshot;
    bool window = false;
    std::string program = "frontend";  // the program of the install folder that runs: frontend or updater
    bool help = false;
};

// Parses the arguments. Returns true, or false with the problem in err.
bool parse_options(const std::vector<std::string>& args, Options& o, std::string& err);
// The --help text. install_given: the command that runs the launcher
// (program) gives --install itself, so the text leaves it out.
std::string help_text(const std::string& program, bool install_given = false);

// The problems of a scenario text, one line each ("<origin>:<line>: ...");
// empty when every line is one the board understands.
std::vector<std::string> check_scenario(const std::string& text, const std::string& origin);

}  // namespace board_launch
