/*
 * Drives the display side of the capture layer through its hal_ calls and checks the result from
 * outside: in the state that MuxHub and display_state() report, in frame memory, and in the files
 * under the board root. Most tests call init() first, because capture set-up opens what the later
 * calls work on; some act before it on purpose to pin down what happens then. Tests that need
 * pictures also start cameras after init() and take images by pairs of hold and release requests
 * on the multiplexer's descriptor.
 */
#include "tests/hal/korin/media_board.h"

#include "board/media/display_files.h"
#include "board/media/road_scene.h"
#include "common/board_clock.h"
#include "common/device.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace media_test;
using board_media::MuxHub;

namespace {

class HalDisplay : public MediaBoard {
protected:
    // The standard goes into entry 0 of the table only; the other entries stay as small_table()
    // gives them. A failed ASSERT here leaves just this helper, so the test body still runs on
    // after a failed set-up.
    void init(int pal = 0) {
        table_ = small_table();
        table_[0].pal = static_cast<uint32_t>(pal);
        ASSERT_EQ(hal_capture_init(2, table_.data()), 0);
    }
    std::array<hal_encoder_param, 4> table_{};
};

TEST_F(HalDisplay, OutputSwitchBeforeCaptureSetUpOpensTheMultiplexerFirst) {
    // With no descriptor beforehand, the one found after the switch can only have been opened by
    // the switch itself.
    ASSERT_EQ(hal_mux_fd(), -1);
    EXPECT_EQ(hal_mux_set_output(0), 0);
    ASSERT_GE(hal_mux_fd(), 0);
    auto hub = MuxHub::current();
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->state().output_on, 0u);
    const int fd = hal_mux_fd();
    init();
    EXPECT_EQ(hal_mux_fd(), fd);  // capture set-up keeps the same descriptor
    EXPECT_EQ(hal_mux_set_output(1), 0);
    EXPECT_EQ(hub->state().output_on, 1u);
}

TEST_F(HalDisplay, OutputSwitchWithoutAMultiplexerFails) {
    // The factory returns no driver, so opening the multiplexer fails. The switch has to pass that
    // on as -1 and must not keep a descriptor.
    dev::register_driver(korin::MUX_PATH, [](const std::string&, int) -> std::unique_ptr<dev::Driver> {
        errno = ENODEV;
        return nullptr;
    });
    EXPECT_EQ(hal_mux_set_output(1), -1);
    EXPECT_EQ(hal_mux_fd(), -1);
}

TEST_F(HalDisplay, ViewLayoutTypes) {
    init();
    auto hub = MuxHub::current();
    // Types 0 and 1 put 2 first, types 2 and 3 put 3 first, and the even ones of these show the
    // sub picture. Type 9 is outside that range, yet it is accepted and gives the layout of type
    // 3. The sizes are the same for every type.
    struct Case {
        int type;
        uint8_t flag, first, second;
    } cases[] = {{0, 1, 2, 3}, {1, 0, 2, 3}, {2, 1, 3, 2}, {3, 0, 3, 2}, {9, 0, 3, 2} /* as before */};
    for (const auto& c : cases) {
        EXPECT_EQ(hal_mux_set_view_mode(c.type), 0) << c.type;
        const auto l = hub->state().layout;
        EXPECT_EQ(l.show_sub, c.flag) << c.type;
        EXPECT_EQ(l.first, c.first) << c.type;
        EXPECT_EQ(l.second, c.second) << c.type;
        EXPECT_EQ(l.main_width, 480u);
        EXPECT_EQ(l.main_height, 240u);
        EXPECT_EQ(l.sub_width, 320u);
        EXPECT_EQ(l.sub_height, 240u);
    }
}

TEST_F(HalDisplay, LiveWindowSizesRotationAndSource) {
    init();
    auto hub = MuxHub::current();
    EXPECT_EQ(hal_mux_live_window_on(), 0);
    auto live = hub->state().live;
    // The window is centred on the 480 by 272 screen: 34 + 412 + 34 = 480 and 19 + 234 + 19 = 272.
    EXPECT_EQ(live.x, 34);
    EXPECT_EQ(live.y, 19);
    EXPECT_EQ(live.width, 412);
    EXPECT_EQ(live.height, 234);
    EXPECT_EQ(live.screen_width, 480);
    EXPECT_EQ(live.screen_height, 272);
    EXPECT_EQ(hal_mux_live_window_off(), 0);
    // live is a copy, so it has to be fetched again to see the change. Off is expressed as zero
    // sizes, not as a separate flag.
    live = hub->state().live;
    EXPECT_EQ(live.width, 0);
    EXPECT_EQ(live.screen_width, 0);

    EXPECT_EQ(hal_mux_set_lcd_size(400, 240), 0);
    EXPECT_EQ(hub->state().lcd.width, 400);
    EXPECT_EQ(hub->state().lcd.height, 240);
    EXPECT_EQ(hal_mux_set_sub_window(0, 0, 720, 480), 0);
    EXPECT_EQ(hub->state().sub_window.width, 720);
    EXPECT_EQ(hub->state().sub_window.height, 480);
    EXPECT_EQ(hal_mux_set_rotation(1), 0);
    EXPECT_EQ(hub->state().rotation, 1u);
    EXPECT_EQ(hal_mux_select_source(1), 0);
    EXPECT_EQ(hub->state().source, 1u);
    EXPECT_EQ(hal_mux_set_fps(30), 0);
    EXPECT_EQ(hub->state().decoder_fps, 30u);
    // Going back to 0 shows that the source can be switched in both directions, not only away from
    // its first value.
    EXPECT_EQ(hal_mux_select_source(0), 0);
    EXPECT_EQ(hub->state().source, 0u);
}

TEST_F(HalDisplay, CompositeUsesTheLinesOfTheStandard) {
    struct Case {
        int pal;
        uint32_t lines;
    } cases[] = {{0, 480}, {1, 576}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pal);
        // The standard enters through the capture table, so each pass needs a complete set-up of
        // its own.
        init(c.pal);
        const auto st = board_media::display_state();
        EXPECT_EQ(st.composite.word[0], 2u);
        EXPECT_EQ(st.composite.word[1], 1u);
        EXPECT_EQ(st.composite.word[2], 720u);
        // The line count stands in words 3, 5 and 14 and the width in words 2 and 16. All of them
        // have to follow the standard together: 480 lines for pal 0, 576 for pal 1.
        EXPECT_EQ(st.composite.word[3], c.lines);
        EXPECT_EQ(st.composite.word[5], c.lines);
        EXPECT_EQ(st.composite.word[11], 24u);
        EXPECT_EQ(st.composite.word[14], c.lines);
        EXPECT_EQ(st.composite.word[16], 720u);
        EXPECT_EQ(st.fb.composite_on, 1u);  // started by the capture set-up
        EXPECT_EQ(st.fb.output_type, korin::FB_OUTPUT_COMPOSITE);
        EXPECT_EQ(st.fb.pal, static_cast<uint32_t>(c.pal));
        EXPECT_EQ(st.fb.vsync_on, 0u);
        EXPECT_EQ(st.plane.width, 480u);
        EXPECT_EQ(st.plane.height, 272u);
        // This call is checked on the multiplexer's side, in MuxHub, while the values above come
        // from the display state.
        EXPECT_EQ(hal_display_set_cvbs(c.pal), 0);
        const auto cvbs = MuxHub::current()->state().cvbs;
        EXPECT_EQ(cvbs.width, 720);
        EXPECT_EQ(cvbs.height, c.lines);
        // Both are undone at the end of the pass so that the PAL pass does not start from what the
        // first pass left behind.
        hal_capture_teardown();
        board_media::display_reset();
    }
}

TEST_F(HalDisplay, DisplayModeZeroTwiceSendsNothingTheSecondTime) {
    init();
    // Set-up has already started the composite output but leaves the mode unset, so the first
    // request is not mistaken for a repeat, whichever mode it names.
    ASSERT_EQ(hal_display_get_mode(), HAL_DISPLAY_MODE_UNSET);
    EXPECT_EQ(hal_display_set_mode(HAL_DISPLAY_MODE_LCD), 0);
    EXPECT_EQ(hal_display_get_mode(), HAL_DISPLAY_MODE_LCD);
    auto st = board_media::display_state();
    EXPECT_EQ(st.fb.composite_on, 0u);
    EXPECT_EQ(st.fb.output_type, korin::FB_OUTPUT_END);
    EXPECT_EQ(st.fb.vsync_on, 1u);
    EXPECT_EQ(MuxHub::current()->state().output, 0u);
    // Put the multiplexer on composite behind the layer's back: a repeated
    // request for the LCD must not send 0x400 again.
    uint32_t one = 1;
    ASSERT_EQ(dev::ioctl(hal_mux_fd(), korin::MUX_OUTPUT_COMPOSITE, &one), 0);
    EXPECT_EQ(hal_display_set_mode(HAL_DISPLAY_MODE_LCD), 0);
    // Still 1, as set by the direct ioctl. Had the request been sent again, the output would be
    // back at 0, as after the first LCD request.
    EXPECT_EQ(MuxHub::current()->state().output, 1u);

    // The remembered mode is LCD, so this request counts as a change and acts, although the
    // multiplexer already stands on composite.
    EXPECT_EQ(hal_display_set_mode(HAL_DISPLAY_MODE_CVBS), 0);
    st = board_media::display_state();
    EXPECT_EQ(st.fb.composite_on, 1u);
    EXPECT_EQ(st.fb.output_type, korin::FB_OUTPUT_COMPOSITE);
    EXPECT_EQ(hal_display_set_mode(HAL_DISPLAY_MODE_THIRD), 0);
    EXPECT_EQ(MuxHub::current()->state().output, 2u);
    // An unknown mode is refused and must not disturb the remembered one.
    EXPECT_EQ(hal_display_set_mode(7), -1);
    EXPECT_EQ(hal_display_get_mode(), HAL_DISPLAY_MODE_THIRD);
}

// A composite encoder that can be made to refuse its start.
struct FlakyComposite : dev::Driver {
    // A pointer and not a copy: the test flips its own variable after the driver has been built,
    // and the next ioctl sees it.
    bool* refuse;
    explicit FlakyComposite(bool* r) : refuse(r) {}
    // Only the start request can fail; all others succeed, so a failure in the test comes from the
    // start alone.
    int ioctl(unsigned long request, void*) override {
        if (request == korin::COMPOSITE_START && *refuse) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
};

TEST_F(HalDisplay, AFailedSwitchKeepsTheOldModeSoTheNextRequestActs) {
    bool refuse = false;
    dev::register_driver(korin::COMPOSITE_PATH, [&](const std::string&, int) -> std::unique_ptr<dev::Driver> {
        return std::make_unique<FlakyComposite>(&refuse);
    });
    // Capture set-up starts the composite output itself, so refuse has to be false until this is
    // done.
    init();
    ASSERT_EQ(hal_display_set_mode(HAL_DISPLAY_MODE_LCD), 0);
    refuse = true;
    EXPECT_EQ(hal_display_set_mode(HAL_DISPLAY_MODE_CVBS), -1);
    // If the mode were stored before the start had succeeded, the retry below would look like a
    // repeat and return 0 without switching anything. The output check at the end shows that the
    // retry really reached the multiplexer.
    EXPECT_EQ(hal_display_get_mode(), HAL_DISPLAY_MODE_LCD);
    refuse = false;
    EXPECT_EQ(hal_display_set_mode(HAL_DISPLAY_MODE_CVBS), 0);  // not "already set"
    EXPECT_EQ(hal_display_get_mode(), HAL_DISPLAY_MODE_CVBS);
    EXPECT_EQ(MuxHub::current()->state().output, 1u);
}

TEST_F(HalDisplay, AlphaAndColourKeyNeedTheFrameBuffer) {
    // Before init() all three calls must report failure; the same calls with the same values
    // succeed after it.
    EXPECT_EQ(hal_display_alphablend_set_colorkey(50, 50, 60), -1);
    EXPECT_EQ(hal_display_alphablend_set_onoff(1), -1);
    EXPECT_EQ(hal_display_alphablend_set_level(160), -1);
    init();
    EXPECT_EQ(hal_display_alphablend_set_colorkey(50, 50, 60), 0);
    EXPECT_EQ(hal_display_alphablend_set_level(160), 0);
    EXPECT_EQ(hal_display_alphablend_set_onoff(1), 0);
    // The viewer's file holds the state.
    const std::string raw = root().read(board_media::kFbStateFile);
    // The size is asserted first because the memcpy below would read past the end of a shorter
    // file.
    ASSERT_EQ(raw.size(), sizeof(board_media::FbStateFile));
    board_media::FbStateFile f;
    std::memcpy(&f, raw.data(), sizeof f);
    EXPECT_EQ(f.magic, board_media::kFbStateMagic);
    EXPECT_EQ(f.colorkey_set, 1u);
    EXPECT_EQ(f.colorkey[0], 50u);
    EXPECT_EQ(f.colorkey[1], 50u);
    EXPECT_EQ(f.colorkey[2], 60u);
    EXPECT_EQ(f.alpha_on, 1u);
    EXPECT_EQ(f.alpha_level, 160u);
}

TEST_F(HalDisplay, TheFrameBufferIsABoardFileOfTheLcd) {
    init();
    const int fd = dev::open(korin::FB_PATH, O_RDWR);
    ASSERT_GE(fd, 0);
    // Four bytes for each pixel of the 480 by 272 LCD: 522,240 bytes.
    const size_t bytes = 480 * 272 * 4;
    auto* p = static_cast<uint32_t*>(dev::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    // Row 10, column 7 is pixel 4,807, so the value must turn up at byte 19,228 of the file.
    p[480 * 10 + 7] = 0xFF112233u;
    // A mapping 4,096 bytes larger than the LCD's picture has to be refused.
    EXPECT_EQ(dev::mmap(nullptr, bytes + 4096, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
    dev::munmap(p, bytes);
    dev::close(fd);
    const std::string file = root().read(board_media::kFbFile);
    ASSERT_EQ(file.size(), bytes);
    uint32_t px;
    std::memcpy(&px, file.data() + (480 * 10 + 7) * 4, 4);
    EXPECT_EQ(px, 0xFF112233u);
}

TEST_F(HalDisplay, LaneFramesAreHeldOnlyWhileTheFrontCameraStreams) {
    init();
    const int fd = hal_mux_fd();
    uint8_t* mem = hal_mux_frame_memory();
    ASSERT_NE(mem, nullptr);
    // 7 is neither possible answer, so reading 0 afterwards proves that the driver wrote it. The
    // ioctl itself returns 0 even when no frame is held; the answer is in the variable.
    int32_t held = 7;
    ASSERT_EQ(dev::ioctl(fd, korin::MUX_LANE_HOLD, &held), 0);
    EXPECT_EQ(held, 0);
    ASSERT_EQ(hal_capture_start(2), 0);
    // Set before the frame is taken. A constant 0 keeps sideways movement out of the picture, so
    // the column computed below stays valid.
    board_media::scene_set_lateral([](double) { return 0.0; });
    ASSERT_EQ(dev::ioctl(fd, korin::MUX_LANE_HOLD, &held), 0);
    ASSERT_EQ(held, 1);
    // The solid left lane line is where the road geometry puts it, brighter
    // than the asphalt beside it; the sky is brighter than the road.
    const int row = 200;
    double col = 0;
    ASSERT_TRUE(board_media::front_column(400, 240, row, -1.75, 0.0, &col));
    // The brightness plane has 400 bytes a row, so a pixel is at row * 400 + column. The asphalt
    // sample is taken 20 columns to the right of the line.
    const uint8_t line = mem[row * 400 + static_cast<int>(col)];
    const uint8_t road = mem[row * 400 + static_cast<int>(col) + 20];
    EXPECT_GT(line, road + 80);
    EXPECT_GT(mem[20 * 400 + 200], road + 50);
    // Chroma planes follow at 96,000 and 120,000: neutral on the road.
    EXPECT_NEAR(mem[96000 + (row / 2) * 200 + 100], 128, 2);
    EXPECT_NEAR(mem[120000 + (row / 2) * 200 + 100], 128, 2);
    // While the lane frame is held, offset 0 is not handed out for motion.
    int32_t motion = 7;
    ASSERT_EQ(dev::ioctl(fd, korin::MUX_MOTION_FRONT_HOLD, &motion), 0);
    EXPECT_EQ(motion, 0);
    // Releasing the lane frame is what frees offset 0: the same motion request that gave 0 above
    // gives 1 now.
    ASSERT_EQ(dev::ioctl(fd, korin::MUX_LANE_RELEASE, nullptr), 0);
    ASSERT_EQ(dev::ioctl(fd, korin::MUX_MOTION_FRONT_HOLD, &motion), 0);
    EXPECT_EQ(motion, 1);
    ASSERT_EQ(dev::ioctl(fd, korin::MUX_MOTION_FRONT_RELEASE, nullptr), 0);
}

TEST_F(HalDisplay, MotionImagesOfBothCameras) {
    init();
    ASSERT_EQ(hal_capture_start(1), 0);
    const int fd = hal_mux_fd();
    uint8_t* mem = hal_mux_frame_memory();
    // Cleared first so that the bright sky below can only come from the hold that follows. The
    // road check alone would also pass on zeros.
    std::memset(mem + korin::MUX_MOTION_REAR_OFFSET, 0, korin::MUX_MOTION_IMAGE_SIZE);
    int32_t held = 0;
    ASSERT_EQ(dev::ioctl(fd, korin::MUX_MOTION_FRONT_HOLD, &held), 0);
    EXPECT_EQ(held, 0);  // the front camera does not stream
    ASSERT_EQ(dev::ioctl(fd, korin::MUX_MOTION_REAR_HOLD, &held), 0);
    ASSERT_EQ(held, 1);
    // Sky in the top rows, road below: not blank.
    const uint8_t* img = mem + korin::MUX_MOTION_REAR_OFFSET;
    EXPECT_GT(img[5 * 160 + 80], 100);
    EXPECT_LT(img[115 * 160 + 40], 120);
    // Two held images a moment apart differ only by a little noise away
    // from the moving parts: the motion detector's threshold is 30.
    std::vector<uint8_t> first(img, img + korin::MUX_MOTION_IMAGE_SIZE);
    dev::ioctl(fd, korin::MUX_MOTION_REAR_RELEASE, nullptr);
    ASSERT_EQ(dev::ioctl(fd, korin::MUX_MOTION_REAR_HOLD, &held), 0);
    int sky_changes = 0;
    // Only the top 40 of the rows are compared, which is sky, 6,400 pixels.
    for (int i = 0; i < 160 * 40; ++i)
        if (std::abs(int(first[i]) - int(img[i])) >= 30) ++sky_changes;
    EXPECT_EQ(sky_changes, 0);
}

TEST_F(HalDisplay, TheVideoLayerFileShowsTheLiveCameras) {
    init();
    ASSERT_EQ(hal_capture_start(2), 0);
    ASSERT_EQ(hal_capture_start(3), 0);
    hal_mux_set_view_mode(0);
    hal_mux_live_window_on();
    hal_mux_set_output(1);
    board_media::VideoLayerHeader h{};
    std::string file;
    // Polls for at most 50 rounds of 50 ms, about 2.5 s. The output flag, the window width and a
    // frame number above 1 must all hold in one reading, so a file from before the switches is not
    // accepted. The size is checked before the header is copied out.
    for (int i = 0; i < 50; ++i) {
        file = root().read(board_media::kVideoLayerFile);
        if (file.size() >= sizeof h) {
            std::memcpy(&h, file.data(), sizeof h);
            if (h.output_on == 1 && h.live[2] == 412 && h.frame > 1) break;
        }
        bclock::sleep_ms(50);
    }
    ASSERT_EQ(h.magic, board_media::kVideoLayerMagic);
    ASSERT_EQ(file.size(), sizeof h + 480 * 272 * 4);
    EXPECT_EQ(h.width, 480u);
    EXPECT_EQ(h.height, 272u);
    EXPECT_EQ(h.output_on, 1u);
    EXPECT_EQ(h.show_sub, 1u);
    EXPECT_EQ(h.first, 2u);
    EXPECT_EQ(h.live[0], 34);
    EXPECT_EQ(h.live[2], 412);
    // Captures file by reference, so after the file is read again below, the same lambda looks at
    // the new picture.
    auto pixel = [&](int x, int y) {
        uint32_t v;
        std::memcpy(&v, file.data() + sizeof h + (y * 480 + x) * 4, 4);
        return v;
    };
    EXPECT_EQ(pixel(5, 5), 0xFF000000u);      // outside the live window: black
    EXPECT_NE(pixel(240, 40), 0xFF000000u);   // the front camera's sky
    // Output off: the layer goes black.
    hal_mux_set_output(0);
    bool black = false;
    for (int i = 0; i < 50 && !black; ++i) {
        bclock::sleep_ms(50);
        file = root().read(board_media::kVideoLayerFile);
        std::memcpy(&h, file.data(), sizeof h);
        // Header and pixel must agree: a header that says off above an old picture does not end
        // the wait.
        black = h.output_on == 0 && pixel(240, 40) == 0xFF000000u;
    }
    EXPECT_TRUE(black);
}

}  // namespace
