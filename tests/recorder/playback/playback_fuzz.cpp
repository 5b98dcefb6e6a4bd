// Fuzz harness of the player's readers: the input is taken as the bytes of a
// recording on the card, probed, its header walked, and its video (both
// streams) and sound read to the end as the reader threads would, with the
// frame-rate and key-frame lookups. Built as a libFuzzer target with clang
// (playback_fuzzer) and run on mutated recordings by the playback tests.
#include "common/board_fs.h"
#include "tests/support/fuzz_card_file.h"
#include "recorder/playback/playback_internal.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = testing_board::fuzzCardFile("playback_fuzz", "fuzz.avi");
    if (!testing_board::writeFuzzInput(path, data, size)) return 0;

    playback_state& s = pb();
    play_manager pm;
    pm.file_type = 1;
    pm.running = 1;
    pm.state = PLAY_STATE_PLAY;
    s.pm = &pm;
    avi_probe(data, size);
    if (playback_open_streams(path.c_str(), 0) == 0 || pb_video_open()) {
        std::vector<uint8_t> buf(PLAYBACK_BUFFER);
        for (int d = 0; d < 2; ++d) {
            int stream = 0, key = 0, skipped = 0;
            for (int i = 0; i < 200 && playback_read_avi_video(d, buf.data(), buf.size(), &stream, &key, &skipped) > 0;
                 ++i) {
            }
            playback_find_key_offset(50, d);
            __get_fps_of_decoderfile(path.c_str(), d);
            if (pb_video_open()) fseeko(s.pf[0].fpv, 0, SEEK_SET);
        }
        for (int i = 0; i < 400 && playback_read_avi_audio(buf.data(), buf.size()) > 0; ++i) {
        }
    }
    close_playback_files();
    s.pm = nullptr;
    return 0;
}
