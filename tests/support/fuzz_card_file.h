// The card file a fuzz harness hands each input to, as a recording on the
// card: in the test's board root, or, run alone as a libFuzzer target, in a
// board root of its own made once under /tmp. Header-only: the harnesses
// are built both into the tests and as stand-alone fuzzers.
#pragma once

#include "common/board_fs.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace testing_board {

// "/mnt/SD0/NORMAL/<name>", its folder made; tmpPrefix names the board
// root made when no board is simulated ("/tmp/<tmpPrefix>.XXXXXX").
inline std::string fuzzCardFile(const char* tmpPrefix, const char* name) {
    static const bool rooted = [tmpPrefix] {
        if (!bfs::simulated()) {
            std::string tmpl = std::string("/tmp/") + tmpPrefix + ".XXXXXX";
            const char* d = mkdtemp(tmpl.data());
            if (!d) std::abort();
            setenv("BOARD_ROOT", d, 1);
            bfs::reload_root();
        }
        bfs::mkdirs("/mnt/SD0/NORMAL");
        return true;
    }();
    (void)rooted;
    return std::string("/mnt/SD0/NORMAL/") + name;
}

// Writes the input as the whole file; false when it could not be written.
inline bool writeFuzzInput(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = bfs::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace testing_board
