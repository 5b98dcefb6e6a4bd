// Bytes this process has read through read calls so far, as the kernel
// counts them (/proc/self/io, rchar): what a step cost, whatever the
// machine's load. -1 when the count cannot be read.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace testing_board {

inline int64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t v = 0;
    while (io >> key >> v)
        if (key == "rchar:") return v;
    return -1;
}

}  // namespace testing_board
