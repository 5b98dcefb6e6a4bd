// Fuzz harness of the player's header reader: the input is taken as the bytes
// of a recording on the card. Built as a libFuzzer target with clang
// (avi_parse_fuzzer) and run on mutated recordings by frontend_avi_parse_tests.
#include "frontend/screens/AviParseCtrl.h"

#include "common/board_fs.h"
#include "tests/support/fuzz_card_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = testing_board::fuzzCardFile("avi_parse_fuzz", "parse.avi");
    if (!testing_board::writeFuzzInput(path, data, size)) return 0;
    {
        AviParseCtrl a(path);
        a.Open();
        if (a.getMoviChunk()) {
            // Past the main header the walk goes on to the movie list.
            a.getMoviChunk();
        }
        a.getIdx1Chunk();
        // The entries are the stored ones, sizes and all; never more of them
        // than 16-byte entries the file has room for.
        if (a.getVideoIndex().size() + a.getAudioIndex().size() > size / 16) std::abort();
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
