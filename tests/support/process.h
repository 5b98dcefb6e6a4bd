// Running the programs and tools a test needs, always with a bound.
#pragma once

#include <string>
#include <vector>

namespace testing_board {

// Runs a program (argv[0] a path or a name on PATH) to its end and returns
// its exit status, or -1 when it did not start, ended by a signal or had not
// ended after timeout_ms (it is then killed). Standard output goes to
// out_file and standard error to err_file: "" keeps the test's own, the
// same path for both puts them into one file.
int run_program(const std::vector<std::string>& argv, const std::string& out_file, const std::string& err_file,
                int timeout_ms = 300000);

// Runs a command line of the test's own tools (ffprobe, ffmpeg, gst-launch,
// sox) on host paths it built itself and returns its standard output.
// status gets the exit status, -1 when it did not end normally.
std::string run_capture(const std::string& command, int* status = nullptr);

// s without its trailing line ends.
std::string trimmed(std::string s);

}  // namespace testing_board
