// Reading the files a test and the board's programs leave behind.
#pragma once

#include <map>
#include <string>

namespace testing_board {

// The whole content of a host file; "" when it cannot be read.
std::string slurp(const std::string& host_path);

// The "key=value" lines of a host file (state dumps, reports), by key.
std::map<std::string, std::string> read_keys(const std::string& host_path);

}  // namespace testing_board
