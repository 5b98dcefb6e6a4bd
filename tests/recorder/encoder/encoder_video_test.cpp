/*
 * Exercises the recorder's video encoder at three depths. Table tests call the lookup functions
 * directly, parameter tests fill a four-entry table from the configuration without starting
 * anything, and board tests start the encoder on simulated hardware and read units back through
 * the pop queue. Configuration and device info are shared state behind free functions, so settings
 * must be in place before EncoderVideoLoadConfig or init_encoder reads them. In the parameter and
 * board tests configure() therefore runs first and single settings are changed after it.
 */
#include "recorder/encoder/encoder.video.h"

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <sys/mman.h>
#include <thread>
#include <cstdio>
#include <tuple>
#include <vector>

#include "common/device.h"
#include "recorder/encoder/encoder.data_queue.h"
#include "recorder/system/hooks.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system.device.h"
#include "tests/hal/korin/media_board.h"
#include "tests/recorder/encoder/program_output.h"
#include "tests/support/board_root.h"

namespace {

// The configuration a start-up would have: small streams.
void configure(int cams = 2) {
    // Defaults go in first so that the overrides below win over what an earlier test left behind.
    config_load_default();
    system_store_camera_count(cams);
    device_config* dev = device_get_info();
    *dev = device_config{};
    // With two cameras, type 1 on both goes with all four channels streaming; a rear type of 5
    // leaves channel 3 idle, as the channel test near the end shows.
    dev->frontCamera.sensorType = 1;
    dev->rearCamera.sensorType = 1;
    // The sizes differ, so a table entry tells which camera it was filled from: 160 x 120 must
    // turn up in entry 2 and 176 x 144 in entry 3.
    dev->frontCamera.subWidth = 160;
    dev->frontCamera.subHeight = 120;
    dev->rearCamera.subWidth = 176;
    dev->rearCamera.subHeight = 144;
    for (int ch = 0; ch < 4; ++ch) {
        config_set_resolution(ch, 4);  // 360 x 360
        config_set_quality(ch, 1);
        config_set_fps(ch, 15);
        config_set_park_fps(ch, 5);
        config_set_park_resolution(ch, 4);
        config_set_park_quality(ch, 0);
    }
    // Code 4 means 360 x 360 only while this flag is 0; with 1 the same code gives 360 x 288.
    config_get_record()->System.bPAL = 0;
    // At 0 a main stream at 15 frames a second keeps its full bit rate, as on a first start-up.
    config_set_loop_running(0);
}

// ------------------------------------------------------------- tables

TEST(EncoderTables, ResolutionCodes) {
    // In rows with ok 0 the expected size is -5 by -6, the values the loop stores beforehand: a
    // refused code has to leave both outputs untouched.
    struct Case {
        int code, pal, ok, w, h;
    };
    const Case cases[] = {
        {0, 0, 1, 1920, 1080}, {1, 1, 1, 1280, 720}, {2, 0, 1, 720, 480}, {2, 1, 1, 720, 576},
        {3, 0, 1, 720, 240},   {3, 1, 1, 720, 288},  {4, 0, 1, 360, 360}, {4, 1, 1, 360, 288},
        {5, 1, 1, 800, 480},   {6, 0, 1, 640, 480},  {7, 0, 0, -5, -6},   {-1, 0, 0, -5, -6},
        {255, 1, 0, -5, -6},
    };
    for (const Case& c : cases) {
        int w = -5, h = -6;
        EXPECT_EQ(encoder_resolution_size(c.code, c.pal, &w, &h), c.ok) << c.code;
        EXPECT_EQ(w, c.w) << c.code << "/" << c.pal;
        EXPECT_EQ(h, c.h) << c.code << "/" << c.pal;
    }
}

TEST(EncoderTables, BitRatesAreLookedUpOnlyInsideTheTable) {
    EXPECT_EQ(encoder_bitrate(0, 0), 8192);
    EXPECT_EQ(encoder_bitrate(0, 2), 12288);
    EXPECT_EQ(encoder_bitrate(1, 2), 9216);
    EXPECT_EQ(encoder_bitrate(2, 2), 4096);
    EXPECT_EQ(encoder_bitrate(3, 2), 1024);
    EXPECT_EQ(encoder_bitrate(6, 2), 2048);
    // Resolution x 3 + quality would run off the table for these.
    const std::pair<int, int> outside[] = {{7, 0}, {6, 3}, {0, -1}, {-1, 2}, {255, 2}, {2, 255}};
    // The last valid pair, {6, 2}, sits at index 20. {6, 3} and {7, 0} would both read index 21,
    // while {0, -1} and {-1, 2} would read -1.
    for (auto [code, quality] : outside) EXPECT_EQ(encoder_bitrate(code, quality), -1) << code << "/" << quality;
}

TEST(EncoderTables, QuantisersByResolution) {
    uint32_t i = 0, lo = 0, hi = 0;
    // The outputs are the starting, lowest and highest quantiser. For the codes tested the start
    // equals the lowest and the highest stays at 50.
    encoder_quantisers(0, &i, &lo, &hi);
    EXPECT_EQ(std::tuple(i, lo, hi), std::tuple(24u, 24u, 50u));
    encoder_quantisers(1, &i, &lo, &hi);
    EXPECT_EQ(std::tuple(i, lo, hi), std::tuple(10u, 10u, 50u));
    encoder_quantisers(5, &i, &lo, &hi);
    EXPECT_EQ(std::tuple(i, lo, hi), std::tuple(20u, 20u, 50u));
}

// ---------------------------------------------------------- parameters

class EncoderParams : public ::testing::Test {
protected:
    void SetUp() override { configure(); }
    testing_board::BoardRoot board;
    // Zeroed for every test, since gtest builds a new fixture each time. Entries 0 and 1 are the
    // main streams, 2 and 3 the sub-streams.
    hal_encoder_param table[4] = {};
};

TEST_F(EncoderParams, MainAndSubStreamEntriesFromTheConfiguration) {
    config_set_resolution(0, 2);
    config_set_quality(0, 2);
    config_set_resolution(1, 1);
    config_set_fps(1, 30);
    config_set_fps(3, 10);
    config_set_resolution(3, 5);
    config_set_sub_stream(1);
    // Overrides the 0 from configure() before the load, so code 2 comes out 576 lines high instead
    // of 480.
    config_get_record()->System.bPAL = 1;
    EncoderVideoLoadConfig(table);

    EXPECT_EQ(table[0].width, 720);
    EXPECT_EQ(table[0].height, 576);
    EXPECT_EQ(table[0].width2, 720);
    EXPECT_EQ(table[0].height2, 576);
    EXPECT_EQ(table[0].mode, 1u);  // PAL with code 2
    EXPECT_EQ(table[0].pal, 1u);
    // The table value for code 2 with quality 2, not halved, because the loop flag is still 0.
    EXPECT_EQ(table[0].bitrate, 4096u);
    EXPECT_EQ(table[0].fps, 15u);
    EXPECT_EQ(table[0].fps2, 15u);
    EXPECT_EQ(table[0].substream, 1u);
    EXPECT_EQ(table[0].init_quant, 20u);

    EXPECT_EQ(table[1].width, 1280);
    EXPECT_EQ(table[1].mode, 0u);
    // Channel 1 kept quality 1 from configure(), so this lies below the 9216 that quality 2 gives
    // for the same code.
    EXPECT_EQ(table[1].bitrate, 5120u);
    EXPECT_EQ(table[1].fps, 30u);
    EXPECT_EQ(table[1].init_quant, 10u);
    EXPECT_EQ(table[1].min_quant, 10u);
    EXPECT_EQ(table[1].max_quant, 50u);

    // Sub-streams: the device file's sizes, 1024, their own slots.
    EXPECT_EQ(table[2].width, 160);
    EXPECT_EQ(table[2].height, 120);
    EXPECT_EQ(table[2].bitrate, 1024u);
    EXPECT_EQ(table[2].resolution, 4u);
    EXPECT_EQ(table[3].width, 176);
    EXPECT_EQ(table[3].height2, 144);
    EXPECT_EQ(table[3].fps, 10u);
    // The code is carried along but does not size a sub-stream: code 5 would be 800 x 480, yet the
    // entry is 176 x 144 at 1024.
    EXPECT_EQ(table[3].resolution, 5u);
    EXPECT_EQ(table[3].bitrate, 1024u);
}

// Code 2 gave mode 1 under PAL in the test above, and code 1 gave 0 there, so the mode word
// depends on both the code and the standard.
TEST_F(EncoderParams, NtscCode2HasModeWordZero) {
    config_set_resolution(0, 2);
    EncoderVideoLoadConfig(table);
    EXPECT_EQ(table[0].width, 720);
    EXPECT_EQ(table[0].height, 480);
    EXPECT_EQ(table[0].mode, 0u);
}

TEST_F(EncoderParams, FifteenFramesHalveTheBitRateOnlyOnceTheLoopRuns) {
    config_set_resolution(0, 1);
    config_set_quality(0, 2);
    config_set_resolution(1, 1);
    config_set_quality(1, 2);
    // Only the front runs at 15, so once the loop flag is set channel 0 falls from 9216 to 9216 /
    // 2 = 4608. The rear keeps 9216 until 15 is stored for it too.
    ASSERT_EQ(config_store_front_fps(15), 0);
    ASSERT_EQ(config_store_rear_fps(30), 0);
    EncoderVideoLoadConfig(table);
    EXPECT_EQ(table[0].bitrate, 9216u);  // first start-up: full rate
    config_set_loop_running(1);
    EncoderVideoLoadConfig(table);
    EXPECT_EQ(table[0].bitrate, 4608u);
    EXPECT_EQ(table[1].bitrate, 9216u);
    ASSERT_EQ(config_store_rear_fps(15), 0);
    EncoderVideoLoadConfig(table);
    EXPECT_EQ(table[1].bitrate, 4608u);
}

TEST_F(EncoderParams, UnlistedCodeOrQualityKeepsThePreviousValues) {
    EncoderVideoLoadConfig(table);
    ASSERT_EQ(table[0].width, 360);
    ASSERT_EQ(table[0].bitrate, 1024u);
    // The second load goes into the same table, so fields it cannot look up must still hold the
    // first load's 360 x 360 and 1024. Without that first load they would be zero and the test
    // would prove nothing.
    config_set_resolution(0, 9);
    config_set_quality(1, 7);
    EncoderVideoLoadConfig(table);
    EXPECT_EQ(table[0].width, 360);
    EXPECT_EQ(table[0].height, 360);
    EXPECT_EQ(table[0].bitrate, 1024u);
    EXPECT_EQ(table[1].bitrate, 1024u);
}

// Only the registrations are checked; none of the four functions is called, so no board is needed.
TEST(EncoderHooks, StartAndStopEntryPointsAreRegistered) {
    EXPECT_TRUE(VEXTOR_HAS_HOOK(init_encoder));
    EXPECT_TRUE(VEXTOR_HAS_HOOK(EncoderVideoStopAll));
    EXPECT_TRUE(VEXTOR_HAS_HOOK(EncoderVideoChangeMode));
    EXPECT_TRUE(VEXTOR_HAS_HOOK(EncoderVideoLoadConfig));
}

// ------------------------------------------------ on the simulated board

class EncoderBoard : public media_test::MediaBoard {
protected:
    // The encoder stops before the queue it feeds is destroyed, and the board goes last. gtest
    // calls this after a failed ASSERT as well, so a test that returns early does not leave the
    // encoder running.
    void TearDown() override {
        EncoderVideoStopAll();
        data_queue_destroy();
        MediaBoard::TearDown();
    }

    // Video units of each channel seen within the given time.
    std::map<uint32_t, std::vector<FSH>> collect(int ms) {
        std::map<uint32_t, std::vector<FSH>> seen;
        // One bit per channel: 0xF takes channels 0 to 3, while the ten-second test passes 0x3 for
        // the main streams alone.
        int id = pop_queue_open(0xF);
        EXPECT_EQ(id, POP_QUEUE_NORMAL);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        const FSH* h = nullptr;
        // Runs for the whole time even if units arrive early. The header is copied because h
        // changes with the next pop; the copy does not include the payload behind it.
        while (std::chrono::steady_clock::now() < end)
            if (pop_queue_pop(id, &h) && h->vl() > 0) seen[h->channel()].push_back(*h);
        pop_queue_close(id);
        return seen;
    }
};

TEST_F(EncoderBoard, StartUpEncodesBothCamerasIntoTheRingAndStopAllEnds) {
    configure(2);
    ASSERT_EQ(init_encoder(), 1);
    EXPECT_EQ(EncoderVideoIsRunning(), 1);
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(hal_capture_state(ch), HAL_CAPTURE_STREAMING) << ch;
    auto mux = board_media::MuxHub::current();
    ASSERT_TRUE(mux);
    EXPECT_EQ(mux->state().output_on, 1u);
    EXPECT_EQ(mux->state().lcd.width, 160);  // the front sub-stream's size
    EXPECT_EQ(board_media::EncoderHub::current()->audio_size(), 4096u);

    auto seen = collect(3000);
    for (uint32_t ch : {0u, 1u}) {
        ASSERT_FALSE(seen[ch].empty()) << ch;
        EXPECT_EQ(seen[ch].front().res(), 4u) << ch;
        EXPECT_EQ(seen[ch].back().fps(), 15u) << ch;
        bool has_i = false;
        for (const FSH& f : seen[ch]) has_i |= f.vop() == 1;
        EXPECT_TRUE(has_i) << ch;
    }

    // Parking rates: 5 frames a second once the switch has been made.
    EXPECT_EQ(EncoderVideoChangeMode(0), 0);
    seen = collect(1500);
    ASSERT_FALSE(seen[0].empty());
    // The last unit is checked, not the first, because units encoded before the switch may still
    // come out ahead of the new ones.
    EXPECT_EQ(seen[0].back().fps(), 5u);
    EXPECT_EQ(EncoderVideoChangeMode(1), 0);
    seen = collect(1500);
    ASSERT_FALSE(seen[0].empty());
    EXPECT_EQ(seen[0].back().fps(), 15u);

    // TearDown() stops again after this, so a second stop has to be tolerated.
    EXPECT_EQ(EncoderVideoStopAll(), 1);
    EXPECT_EQ(EncoderVideoIsRunning(), 0);
    for (int ch = 0; ch < 4; ++ch) EXPECT_NE(hal_capture_state(ch), HAL_CAPTURE_STREAMING) << ch;
    EXPECT_FALSE(board_media::EncoderHub::current()->running());
}

TEST_F(EncoderBoard, TenSecondsOfBothMainStreamsDecodeAtTheirSizeAndRate) {
    configure(2);
    config_set_resolution(0, 6);  // front 640 x 480 at 30
    config_set_fps(0, 30);
    config_set_resolution(1, 4);  // rear 360 x 360 at 15
    config_set_fps(1, 15);
    ASSERT_EQ(init_encoder(), 1);

    const std::string files[2] = {root().path() + "/front.h264", root().path() + "/rear.h264"};
    FILE* out[2] = {std::fopen(files[0].c_str(), "wb"), std::fopen(files[1].c_str(), "wb")};
    ASSERT_TRUE(out[0] && out[1]);
    int id = pop_queue_open(0x3);
    ASSERT_EQ(id, POP_QUEUE_NORMAL);
    // Ten seconds of each stream counted in its own frames, from its first I
    // frame: a loaded machine encodes more slowly, so the wall clock only bounds
    // the wait.
    const int want[2] = {30 * 10, 15 * 10};
    int written[2] = {0, 0};
    bool started[2] = {false, false};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    const FSH* h = nullptr;
    // Ends when 300 front and 150 rear frames are written or the 90 seconds are over. A timeout is
    // reported further down, where written is compared with want.
    while ((written[0] < want[0] || written[1] < want[1]) && std::chrono::steady_clock::now() < end) {
        // The pop result is tested first, since h is null until a pop has succeeded.
        if (!pop_queue_pop(id, &h) || h->vl() == 0 || h->waited_audio()) continue;
        const uint32_t ch = h->channel();
        ASSERT_LT(ch, 2u);
        if (!started[ch] && h->vop() != 1) continue;
        // A stream that has reached its count is still drained but no longer written, so both
        // files hold exact counts while the slower one catches up.
        if (written[ch] >= want[ch]) continue;
        started[ch] = true;
        ASSERT_EQ(std::fwrite(reinterpret_cast<const uint8_t*>(h) + FSH_SIZE, 1, h->vl(), out[ch]), h->vl());
        ++written[ch];
    }
    pop_queue_close(id);
    // Closing flushes stdio's buffers; ffprobe opens the files by name next and would otherwise
    // miss the end.
    std::fclose(out[0]);
    std::fclose(out[1]);

    struct Expect {
        int w, h, fps;
    };
    const Expect expect[2] = {{640, 480, 30}, {360, 360, 15}};
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        std::string probe;
        // With -count_frames ffprobe decodes the stream to fill nb_read_frames, so the number
        // compared below counts decoded frames.
        const int status = testing_ring::run_program({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                       "-show_entries", "stream=codec_name,width,height,r_frame_rate,nb_read_frames",
                                       "-of", "csv=p=0", files[ch]},
                                      &probe);
        ASSERT_EQ(status, 0) << probe;
        char codec[16] = {};
        int w = 0, hgt = 0, num = 0, den = 0, frames = 0;
        // A front line would read h264,640,480,30/1,300, which makes six conversions. The limit of
        // 15 characters leaves room for the terminator in codec.
        ASSERT_EQ(std::sscanf(probe.c_str(), "%15[^,],%d,%d,%d/%d,%d", codec, &w, &hgt, &num, &den, &frames), 6)
            << probe;
        EXPECT_STREQ(codec, "h264");
        EXPECT_EQ(w, expect[ch].w);
        EXPECT_EQ(hgt, expect[ch].h);
        ASSERT_GT(den, 0);
        EXPECT_EQ(num / den, expect[ch].fps) << probe;
        // Every unit taken from the ring decodes as one frame.
        ASSERT_EQ(written[ch], want[ch]);
        EXPECT_EQ(frames, written[ch]) << probe;
        // run_program puts standard error into the same string, so decoder messages end up here.
        // Leaving off the first letter matches both Error and error.
        EXPECT_EQ(probe.find("rror"), std::string::npos) << probe;
    }
}

TEST_F(EncoderBoard, CaptureChannelsFollowCameraCountAndRearSensor) {
    // Rear type 5 idles only channel 3, the rear sub-stream; a single camera idles both rear
    // channels, 1 and 3.
    struct Case {
        int cams;
        int rear_type;
        int live_display;
        bool streaming[4];
    };
    const Case cases[] = {
        {2, 5, 0, {true, true, true, false}},
        {1, 1, 4, {true, false, true, false}},
    };
    for (const Case& c : cases) {
        configure(c.cams);
        // configure() resets the device info, so these two values have to be set after it and
        // before init_encoder().
        device_get_info()->rearCamera.sensorType = static_cast<uint8_t>(c.rear_type);
        device_get_info()->liveDisplay = static_cast<uint8_t>(c.live_display);
        ASSERT_EQ(init_encoder(), 1);
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_EQ(hal_capture_state(ch) == HAL_CAPTURE_STREAMING, c.streaming[ch]) << c.cams << "/" << ch;
        if (c.live_display == 4) {
            // No LCD size request: the multiplexer keeps its initial window.
            EXPECT_EQ(board_media::MuxHub::current()->state().lcd.width, 0);
        }
        // TearDown() runs once per test, not per round, so the loop itself has to take everything
        // down before the next init_encoder().
        EncoderVideoStopAll();
        data_queue_destroy();
        hal_capture_teardown();
        hal_encoder_close();
    }
}

// A ring that cannot be mapped ends the program with a failure status.
struct UnmappableEncoder : dev::Driver {
    // Requests succeed, so that mapping the ring is the step that fails.
    int ioctl(unsigned long, void*) override { return 0; }
    void* mmap(size_t, int, int, off_t) override {
        errno = ENODEV;
        return MAP_FAILED;
    }
};

TEST_F(EncoderBoard, FrameRingFailureExitsNonZero) {
    // This style starts the test binary afresh for the child instead of continuing from a bare
    // fork, which matters when threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so neither the replaced driver nor the exit affects this
    // one. The driver must be registered before init_encoder() opens the device.
    EXPECT_EXIT(
        {
            configure(1);
            dev::register_driver("/dev/vpu_enc",
                                 [](const std::string&, int) { return std::make_unique<UnmappableEncoder>(); });
            init_encoder();
        },
        ::testing::ExitedWithCode(ENCODER_EXIT_DATA_QUEUE), "ERROR: Init data queue.");
}

}  // namespace
