/*
 * Runs the audio HAL on ALSA with a sound card configuration written under a temporary board root.
 * Tests first install a configuration, then open, start and read the input, or open, play and
 * drain the output. Captured samples are measured with sox and a single-frequency detector, while
 * played samples are read back from the card's files and compared. ALSA finds the configuration
 * through an environment variable, so it has to be set before a stream or the mixer is opened.
 */
#include "hal/korin/audio/hal_audio.h"

#include "board/sound/board_sound.h"
#include "board/sound/board_sound_controls.h"
#include "tests/hal/audio/sound_measure.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using sound_test::sox_stat;
using sound_test::tone_share;

class HalAudio : public ::testing::Test {
protected:
    void install(board_sound::Options o = {}) {
        std::string conf = board_sound::install(root_.path(), o);
        ASSERT_FALSE(conf.empty());
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    }
    // Closes both directions whether or not the test opened or already closed them, while the
    // configuration is still in the environment.
    void TearDown() override {
        hal_audio_input_close();
        hal_audio_output_close();
        unsetenv("ALSA_CONFIG_PATH");
    }
    // Reads whole periods, one per call. A failed read is recorded with its index but does not
    // stop the loop, so the result has the requested length either way.
    std::vector<int16_t> capture(int periods) {
        std::vector<int16_t> all;
        std::vector<int16_t> p(HAL_AUDIO_PERIOD_FRAMES);
        for (int i = 0; i < periods; ++i) {
            EXPECT_EQ(hal_audio_input_read(p.data()), 0) << i;
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }
    // Joins the card's playback files in the order they are listed, so sound split over several
    // files compares as one run.
    std::vector<int16_t> played() {
        std::vector<int16_t> out;
        for (const auto& f : board_sound::playback_files(root_.path())) {
            auto s = sound_test::read_raw(f);
            out.insert(out.end(), s.begin(), s.end());
        }
        return out;
    }

    testing_board::BoardRoot root_;
};

TEST_F(HalAudio, FormatRecord) {
    const hal_audio_format& f = hal_audio_get_format();
    EXPECT_EQ(f.format, 2);
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.rate, 22050);
    EXPECT_EQ(f.bytesPerSample, 2);
    EXPECT_STREQ(f.ctlName, "default");
    EXPECT_EQ(hal_audio_get_packet_size(), 2048);
}

TEST_F(HalAudio, CapturesTheBoardsTestTone) {
    board_sound::Options o;
    o.toneHz = 1000;
    o.level = 0.5;
    install(o);
    ASSERT_EQ(hal_audio_input_open(), 1);
    ASSERT_EQ(hal_audio_input_start(), 0);
    auto t0 = std::chrono::steady_clock::now();
    // 22 periods of 1024 frames are 22,528 samples, or 1.02 seconds at 22,050 Hz.
    auto s = capture(22);  // about one second
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The card keeps the stream's pace: a second of sound takes its time
    // (how much longer a busy machine makes it is no fault of the card).
    EXPECT_GT(secs, 0.7);
    std::string raw = root_.path() + "/captured.raw";
    sound_test::write_raw(raw, s);
    auto st = sox_stat(raw);
    EXPECT_NEAR(st["Rough frequency"], 1000, 30);
    EXPECT_NEAR(st["Maximum amplitude"], 0.5, 0.05);
    // A pure tone scores about 1: amplitude A over n samples gives power A²n²/4 and total A²n/2,
    // and 2 * power / (n * total) is then 1.
    EXPECT_GT(tone_share(s.data(), s.size(), 1000), 0.9);
}

TEST_F(HalAudio, MicrophoneGainFollowsTheMixer) {
    install();
    // The gain is set to zero before the stream opens, so the quiet recording holds no periods
    // taken at another gain.
    EXPECT_EQ(SetAlsaADCPCMVolume(0), 0);
    EXPECT_EQ(board_sound::read_control(board_sound::controls_file(root_.path()), "ADC PCM", -1), 0);
    ASSERT_EQ(hal_audio_input_open(), 1);
    ASSERT_EQ(hal_audio_input_start(), 0);
    auto quiet = capture(4);
    std::string raw = root_.path() + "/quiet.raw";
    sound_test::write_raw(raw, quiet);
    EXPECT_LT(sox_stat(raw)["RMS amplitude"], 0.001);

    hal_audio_input_unmute();
    EXPECT_EQ(hal_audio_input_get_enable(), 1);
    EXPECT_EQ(board_sound::read_control(board_sound::controls_file(root_.path()), "ADC PCM", -1), 127);
    capture(1);  // periods already buffered
    auto loud = capture(4);
    raw = root_.path() + "/loud.raw";
    sound_test::write_raw(raw, loud);
    EXPECT_GT(sox_stat(raw)["RMS amplitude"], 0.2);

    hal_audio_input_mute();
    EXPECT_EQ(hal_audio_input_get_enable(), 0);
    EXPECT_EQ(board_sound::read_control(board_sound::controls_file(root_.path()), "ADC PCM", -1), 0);
}

TEST_F(HalAudio, MissingMixerChangesNothing) {
    root_.write("/etc/empty.conf", "# no sound card\n");
    setenv("ALSA_CONFIG_PATH", root_.host("/etc/empty.conf").c_str(), 1);
    EXPECT_EQ(SetAlsaADCPCMVolume(50), -1);
    EXPECT_EQ(hal_audio_input_open(), 0);
    EXPECT_EQ(hal_audio_output_open(), 0);
    // Without streams every operation is harmless.
    std::vector<int16_t> p(HAL_AUDIO_PERIOD_FRAMES, 7);
    // The buffer was filled with 7, so a zero afterwards proves that the failed read wrote to it.
    EXPECT_EQ(hal_audio_input_read(p.data()), -1);
    EXPECT_EQ(p[0], 0);  // silence, not the buffer's old contents
    EXPECT_EQ(hal_audio_input_start(), -1);
    EXPECT_EQ(hal_audio_output_play(p.data(), 2048), 0);
    hal_audio_output_drain();
    hal_audio_output_drop();
}

TEST_F(HalAudio, PlaysEveryByteOfABuffer) {
    install();
    ASSERT_EQ(hal_audio_output_open(), 1);
    // 5000 bytes: two whole periods and a 904-byte tail.
    std::vector<int16_t> in(2500);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 22050.0));
    EXPECT_EQ(hal_audio_output_play(in.data(), 5000), 0);
    hal_audio_output_drain();
    hal_audio_output_close();
    auto out = played();
    // The tail is padded to a full period: 3 * 1024 = 3072 samples, of which 2500 are the input
    // and the last 572 must be zero.
    ASSERT_GE(out.size(), 3u * HAL_AUDIO_PERIOD_FRAMES);
    EXPECT_EQ(std::memcmp(out.data(), in.data(), 5000), 0);
    for (size_t i = 2500; i < 3 * HAL_AUDIO_PERIOD_FRAMES; ++i) ASSERT_EQ(out[i], 0) << i;
    std::string raw = root_.path() + "/out.raw";
    sound_test::write_raw(raw, out);
    auto st = sox_stat(raw);
    EXPECT_NEAR(st["Rough frequency"], 440, 20);
}

TEST_F(HalAudio, PlaybackGoesOnAfterAPause) {
    install();
    ASSERT_EQ(hal_audio_output_open(), 1);
    // 8 periods last about 372 ms, well under the pause that follows. The constant value 1000 lets
    // the clip's samples be counted apart from zero padding.
    std::vector<int16_t> clip(HAL_AUDIO_PERIOD_FRAMES * 8, 1000);
    hal_audio_output_play(clip.data(), clip.size() * 2);
    // Long enough for the stream to run dry.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    hal_audio_output_play(clip.data(), clip.size() * 2);
    hal_audio_output_drain();
    hal_audio_output_close();
    auto out = played();
    size_t nonzero = 0;
    for (int16_t v : out) nonzero += v == 1000;
    // The first period after the underrun is played too.
    EXPECT_EQ(nonzero, 2 * clip.size());
}

TEST_F(HalAudio, CaptureRecoversFromAnOverrun) {
    install();
    ASSERT_EQ(hal_audio_input_open(), 1);
    ASSERT_EQ(hal_audio_input_start(), 0);
    capture(2);
    // Far longer than the 256-ms buffer: the stream overruns.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Three reads must succeed right after the overrun, and the tone must still dominate them, so
    // recovery may not return silence or broken sound.
    auto s = capture(3);
    EXPECT_GT(tone_share(s.data(), s.size(), 1000), 0.9);
}

TEST_F(HalAudio, CapturesSpeechFromAFile) {
    std::string file = root_.path() + "/speech.raw";
    ASSERT_EQ(board_sound::make_speech_file("lane warning test", file), 0);
    board_sound::Options o;
    o.captureSource = "file";
    o.captureFile = file;
    install(o);
    ASSERT_EQ(hal_audio_input_open(), 1);
    ASSERT_EQ(hal_audio_input_start(), 0);
    auto s = capture(16);
    auto ref = sound_test::read_raw(file);
    // Guards the comparison below, which reads as many samples from the file as were captured: 16
    // * 1024 = 16,384.
    ASSERT_GE(ref.size(), s.size());
    // The file's samples, in order.
    EXPECT_EQ(std::memcmp(s.data(), ref.data(), s.size() * 2), 0);
}

}  // namespace
