/*
 * Reads host files whole, and splits key=value text on top of that.
 */
#include "files.h"

#include <fstream>
#include <sstream>

namespace testing_board {

std::string slurp(const std::string& host_path) {
    std::ifstream in(host_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::map<std::string, std::string> read_keys(const std::string& host_path) {
    std::map<std::string, std::string> out;
    std::istringstream in(slurp(host_path));
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=', so "a=b=c" gives "a" the value "b=c"; a repeated key keeps its
        // last value.
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

}  // namespace testing_board
