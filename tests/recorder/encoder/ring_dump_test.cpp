// ring-dump against the simulated encoder: the tool, as its own process,
// reads the ring of a running board and writes raw H.264 that ffprobe decodes.
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/hal/korin/media_board.h"
#include "tests/recorder/encoder/program_output.h"

namespace {

using testing_ring::run_program;

class RingDump : public media_test::MediaBoard {
protected:
    // Brings up the encoder and then capture on all four channels straight from a small table, so
    // the ring is being filled before the tool starts. The ASSERTs keep a test from running on a
    // board that did not start.
    void SetUp() override {
        MediaBoard::SetUp();
        table = media_test::small_table();
        ASSERT_GT(hal_encoder_set_config(2, table.data()), 0);
        ASSERT_EQ(hal_encoder_start(), 1);
        hal_capture_init(2, table.data());
        for (int ch = 0; ch < 4; ++ch) hal_capture_start(ch);
    }
    void TearDown() override {
        // Reverses SetUp(): capture stops before the encoder it feeds, and the board goes last.
        hal_capture_stop_all();
        hal_encoder_stop();
        MediaBoard::TearDown();
    }
    std::array<hal_encoder_param, 4> table;
};

TEST_F(RingDump, WritesOneChannelThatFfprobeDecodesFrameByFrame) {
    const std::string tool = RING_DUMP_TOOL;
    for (int ch : {0, 1}) {
        SCOPED_TRACE(ch);
        const std::string out = root().path() + "/dump" + std::to_string(ch) + ".h264";
        std::string log;
        // The tool gets the ring by device name and must exit with 0; its own output is shown if
        // it does not.
        ASSERT_EQ(run_program({tool, "--ring", "/dev/vpu_enc.ring", "--channel", std::to_string(ch), "--seconds", "3", out},
                      &log),
                  0)
            << log;
        std::string probe;
        ASSERT_EQ(run_program({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                       "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", out},
                      &probe),
                  0)
            << probe;
        unsigned w = 0, h = 0, frames = 0;
        char codec[16] = {};
        ASSERT_EQ(std::sscanf(probe.c_str(), "%15[^,],%u,%u,%u", codec, &w, &h, &frames), 4) << probe;
        EXPECT_STREQ(codec, "h264");
        EXPECT_EQ(w, table[ch].width);
        EXPECT_EQ(h, table[ch].height);
        // Three seconds at the stream's rate, less the wait for the first I frame.
        EXPECT_GE(frames, table[ch].fps * 3 / 2) << probe;
        EXPECT_LE(frames, table[ch].fps * 3 + 5) << probe;
        EXPECT_EQ(probe.find("rror"), std::string::npos) << probe;
    }
}

TEST_F(RingDump, RefusesBadArgumentsAndMissingRing) {
    const std::string tool = RING_DUMP_TOOL;
    std::string log;
    // Status 2 means the command line was refused: channel 4 lies outside 0 to 3, a word is no
    // number of seconds, and the output file is missing. Status 1 means the arguments were fine
    // but the ring could not be opened.
    EXPECT_EQ(run_program({tool, "--channel", "4", root().path() + "/x.h264"}, &log), 2) << log;
    EXPECT_EQ(run_program({tool, "--seconds", "zero", root().path() + "/x.h264"}, &log), 2) << log;
    EXPECT_EQ(run_program({tool}, &log), 2) << log;
    EXPECT_EQ(run_program({tool, "--ring", "/dev/no_such_ring", root().path() + "/x.h264"}, &log), 1) << log;
}

}  // namespace
