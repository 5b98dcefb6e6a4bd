// Fuzz harness of the player's header reader: the input is taken as the bytes
// of a recording on the card. Built as a libFuzzer target with clang
// (avi_parse_fuzzer) and run on mutated recordings by frontend_avi_parse_tests.
#include "frontend/screens/AviParseCtrl.h"

#include "common/board_fs.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const std::string& work_file() {
    static std::string file = [] {
        if (!bfs::simulated()) {
            char tmpl[] = "/tmp/avi_parse_fuzz.XXXXXX";
            const char* d = mkdtemp(tmpl);
            if (!d) std::abort();
            setenv("BOARD_ROOT", d, 1);
            bfs::reload_root();
        }
        bfs::mkdirs("/mnt/SD0/NORMAL");
        return std::string("/mnt/SD0/NORMAL/parse.avi");
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = work_file();
    FILE* f = bfs::fopen(path.c_str(), "wb");
    if (!f) return 0;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !ok) return 0;
    {
        AviParseCtrl a(path);
        a.Open();
        if (a.getMoviChunk()) {
            // Past the main header the walk goes on to the movie list.
            a.getMoviChunk();
        }
        a.getIdx1Chunk();
        for (const auto& e : a.getVideoIndex()) {
            if (e.size > (1u << 31)) std::abort();  // never: sizes are the stored ones
        }
        a.close();
    }
    {
        AviParseCtrl b(path);
        b.Open();
        b.getRiffChunk();
        b.getMoviChunk();
    }
    return 0;
}
