// The screen viewer: the colour key and the alpha level of the frame buffer
// over the video layer, pixel by pixel, in the PNG that board-viewer writes
// (read back with ffmpeg), and on the board's own display stand-ins.
#include "board/viewer/screen_compose.h"

#include "board/media/capture_driver.h"
#include "board/media/display_drivers.h"
#include "board/media/mux_driver.h"
#include "common/board_clock.h"
#include "common/device.h"
#include "hal/korin/hal_capture.h"
#include "hal/korin/korin_ioctl.h"
#include "hal/korin/rsc.h"
#include "tests/support/board_root.h"
#include "tests/support/process.h"
#include "tests/support/viewer_picture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <spawn.h>
#include <sys/mman.h>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <vector>

extern char** environ;

using board_media::FbStateFile;
using board_media::VideoLayerHeader;
using board_viewer::kScreenHeight;
using board_viewer::kScreenPixels;
using board_viewer::kScreenWidth;

namespace {

constexpr uint32_t kKey = 0xFF32323Cu;  // R 50, G 50, B 60: the recorder's colour key

uint32_t rgb(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 0xFF) { return a << 24 | r << 16 | g << 8 | b; }

FbStateFile state(bool key, bool alpha, uint32_t level) {
    FbStateFile s = board_viewer::power_on_state();
    s.colorkey_set = key;
    s.colorkey[0] = 50;
    s.colorkey[1] = 50;
    s.colorkey[2] = 60;
    s.alpha_on = alpha;
    s.alpha_level = level;
    return s;
}

uint32_t blend(uint32_t u, uint32_t v, uint32_t a) { return (u * a + v * (255 - a) + 127) / 255; }

TEST(ComposePixel, KeyAlphaAndPlainPixels) {
    const uint32_t video = rgb(10, 200, 90);
    const uint32_t red = rgb(255, 0, 0, 0x80);  // the UI's own alpha byte plays no part
    struct Case {
        const char* what;
        uint32_t ui;
        FbStateFile st;
        uint32_t expect;
    };
    const Case cases[] = {
        {"keyed pixel shows the video", kKey, state(true, false, 255), video},
        {"keyed pixel shows the video under blending", kKey, state(true, true, 160), video},
        {"key ignores the UI alpha byte", kKey & 0x00FFFFFFu, state(true, false, 255), video},
        {"one channel off the key is UI", rgb(50, 50, 61), state(true, false, 255), rgb(50, 50, 61)},
        {"no key set: the key colour is UI", kKey, state(false, false, 255), kKey},
        {"blending off: UI as it is", red, state(true, false, 160), rgb(255, 0, 0)},
        {"blending at 160", red, state(true, true, 160), rgb(blend(255, 10, 160), blend(0, 200, 160), blend(0, 90, 160))},
        {"blending at 255 is the UI", red, state(false, true, 255), rgb(255, 0, 0)},
        {"blending at 0 is the video", red, state(false, true, 0), video},
    };
    for (const Case& c : cases) EXPECT_EQ(board_viewer::compose_pixel(c.ui, video, c.st), c.expect) << c.what;
}

// Runs board-viewer; its exit status and standard error.
int run_viewer(const std::vector<std::string>& args, std::string* err_text, const std::string& err_file) {
    return testing_board::runViewer(BOARD_VIEWER_PROGRAM, args, err_file, err_text);
}

// A PNG read back by ffmpeg as 8-bit RGB, as 0xFFRRGGBB words.
bool read_png(const std::string& png, const std::string& raw, std::vector<uint32_t>* out) {
    if (testing_board::run_program({"ffmpeg", "-y", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", raw},
                                   "/dev/null", "/dev/null", 60000) != 0)
        return false;
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != kScreenPixels * 3) return false;
    out->resize(kScreenPixels);
    for (size_t i = 0; i < kScreenPixels; ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + i * 3;
        (*out)[i] = rgb(p[0], p[1], p[2]);
    }
    return true;
}

class ViewerFiles : public ::testing::Test {
protected:
    std::string bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
    void write_fb(const std::vector<uint32_t>& ui) { root_.write("/dev/fb0", bytes(ui.data(), ui.size() * 4)); }
    void write_state(const FbStateFile& s) { root_.write("/dev/fb0.state", bytes(&s, sizeof s)); }
    // A video layer of the given pixels, rows padded to `stride` bytes.
    void write_video(const std::vector<uint32_t>& px, uint32_t stride = kScreenWidth * 4, uint32_t magic = 0) {
        VideoLayerHeader h{};
        h.magic = magic ? magic : board_media::kVideoLayerMagic;
        h.version = 1;
        h.width = kScreenWidth;
        h.height = kScreenHeight;
        h.stride = stride;
        h.frame = 7;
        h.output_on = 1;
        std::string file = bytes(&h, sizeof h);
        for (int y = 0; y < kScreenHeight; ++y) {
            std::string row = bytes(px.data() + static_cast<size_t>(y) * kScreenWidth, kScreenWidth * 4);
            row.resize(stride, '\x55');
            file += row;
        }
        root_.write("/dev/video_layer", file);
    }
    int view(std::vector<uint32_t>* screen, std::string* err) {
        const std::string png = root_.host("/out.png");
        const int rc = run_viewer({"--root", root_.path(), "--png", png}, err, root_.host("/viewer.err"));
        if (rc == 0 && !read_png(png, root_.host("/out.rgb"), screen)) return -100;
        return rc;
    }
    // A video picture that differs at every pixel.
    static std::vector<uint32_t> gradient() {
        std::vector<uint32_t> v(kScreenPixels);
        for (int y = 0; y < kScreenHeight; ++y)
            for (int x = 0; x < kScreenWidth; ++x)
                v[static_cast<size_t>(y) * kScreenWidth + x] = rgb(x % 256, y % 256, (x + y) % 256);
        return v;
    }
    static size_t at(int x, int y) { return static_cast<size_t>(y) * kScreenWidth + x; }

    testing_board::BoardRoot root_;
};

// The UI: a keyed band at the left, a red box in the middle, a white band at
// the right and one keyed pixel inside the box.
std::vector<uint32_t> ui_picture() {
    std::vector<uint32_t> ui(kScreenPixels, rgb(255, 255, 255, 0));
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x) {
            uint32_t& p = ui[static_cast<size_t>(y) * kScreenWidth + x];
            if (x < 160) p = kKey;
            else if (x < 320) p = rgb(255, 0, 0);
        }
    ui[static_cast<size_t>(100) * kScreenWidth + 200] = kKey;
    return ui;
}

TEST_F(ViewerFiles, ThePngShowsTheVideoThroughTheKeyAndTheBlendElsewhere) {
    const auto ui = ui_picture();
    const auto video = gradient();
    write_fb(ui);
    write_state(state(true, true, 160));
    write_video(video, kScreenWidth * 4 + 64);  // padded rows
    std::vector<uint32_t> screen;
    std::string err;
    ASSERT_EQ(view(&screen, &err), 0) << err;
    EXPECT_EQ(err, "");
    int keyed = 0, blended = 0;
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x) {
            const size_t i = at(x, y);
            const uint32_t v = video[i];
            uint32_t expect;
            if (ui[i] == kKey) {
                expect = v;
                ++keyed;
            } else {
                const uint32_t u = ui[i];
                expect = rgb(blend((u >> 16) & 255, (v >> 16) & 255, 160), blend((u >> 8) & 255, (v >> 8) & 255, 160),
                             blend(u & 255, v & 255, 160));
                ++blended;
            }
            ASSERT_EQ(screen[i], expect) << x << "," << y;
        }
    EXPECT_EQ(keyed, 160 * kScreenHeight + 1);
    EXPECT_EQ(screen[at(200, 100)], video[at(200, 100)]);  // the single keyed pixel
    EXPECT_GT(blended, 0);
}

TEST_F(ViewerFiles, WithoutBlendingTheUiCoversTheVideo) {
    const auto ui = ui_picture();
    write_fb(ui);
    write_state(state(true, false, 160));
    write_video(gradient());
    std::vector<uint32_t> screen;
    std::string err;
    ASSERT_EQ(view(&screen, &err), 0) << err;
    EXPECT_EQ(screen[at(10, 10)], gradient()[at(10, 10)]);
    EXPECT_EQ(screen[at(250, 10)], rgb(255, 0, 0));
    EXPECT_EQ(screen[at(400, 200)], rgb(255, 255, 255));
}

TEST_F(ViewerFiles, MissingOrMalformedFilesFallBackToPowerOnAndBlack) {
    const auto ui = ui_picture();
    write_fb(ui);
    std::vector<uint32_t> screen;
    std::string err;
    // No state and no video: no key, so the key colour itself shows.
    ASSERT_EQ(view(&screen, &err), 0) << err;
    EXPECT_EQ(screen[at(10, 10)], kKey);
    EXPECT_NE(err.find("no frame-buffer state"), std::string::npos) << err;
    EXPECT_NE(err.find("no video layer"), std::string::npos) << err;

    write_state(state(true, false, 255));
    struct Bad {
        const char* what;
        uint32_t stride;
        uint32_t magic;
        bool truncate;
        const char* note;
    };
    const Bad bad[] = {
        {"another magic", kScreenWidth * 4, 0x12345678, false, "of another kind"},
        {"stride below a row", kScreenWidth * 4 - 4, 0, false, "of another kind"},
        {"stride past the file", kScreenWidth * 16, 0, true, "of another kind"},
    };
    for (const Bad& b : bad) {
        write_video(gradient(), b.stride, b.magic);
        if (b.truncate) {
            const std::string full = root_.read("/dev/video_layer");
            root_.write("/dev/video_layer", full.substr(0, full.size() / 2));
        }
        ASSERT_EQ(view(&screen, &err), 0) << b.what << ": " << err;
        EXPECT_EQ(screen[at(10, 10)], rgb(0, 0, 0)) << b.what;  // black video behind the key
        EXPECT_NE(err.find(b.note), std::string::npos) << b.what << ": " << err;
    }
    // A state of another kind counts as no state.
    FbStateFile other = state(true, false, 255);
    other.width = 800;
    write_state(other);
    write_video(gradient());
    ASSERT_EQ(view(&screen, &err), 0) << err;
    EXPECT_EQ(screen[at(10, 10)], kKey);
    EXPECT_NE(err.find("of another kind"), std::string::npos) << err;
}

TEST_F(ViewerFiles, NoPictureWithoutAWholeFrameBuffer) {
    std::vector<uint32_t> screen;
    std::string err;
    EXPECT_EQ(view(&screen, &err), 1);
    EXPECT_NE(err.find("frame buffer"), std::string::npos) << err;
    root_.write("/dev/fb0", std::string(1000, '\0'));
    EXPECT_EQ(view(&screen, &err), 1);
    EXPECT_FALSE(root_.exists("/out.png"));
    // Usage errors.
    EXPECT_EQ(run_viewer({"--root", root_.path()}, &err, root_.host("/viewer.err")), 2);
    EXPECT_EQ(run_viewer({"--root", root_.path(), "--scale", "9", "--window"}, &err, root_.host("/viewer.err")), 2);
    EXPECT_EQ(run_viewer({"--png"}, &err, root_.host("/viewer.err")), 2);
}

// The window on SDL's headless video driver: it shows the screen until it
// is asked to end (SDL turns SIGTERM into a quit event).
TEST_F(ViewerFiles, TheWindowRunsUntilAskedToEnd) {
#ifndef BOARD_VIEWER_HAS_WINDOW
    GTEST_SKIP() << "built without SDL2";
#endif
    write_fb(ui_picture());
    write_state(state(true, true, 160));
    write_video(gradient());
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    std::vector<std::string> args{BOARD_VIEWER_PROGRAM, "--root", root_.path(), "--window", "--scale", "1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err_file = root_.host("/window.err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    unsetenv("SDL_VIDEODRIVER");
    bclock::sleep_ms(700);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // still showing
    ::kill(pid, SIGTERM);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::ifstream in(err_file);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
}

// The board's own stand-ins: the recorder's colour key on the frame buffer
// and the front camera in the live window of the video layer.
class ViewerBoard : public ViewerFiles {
protected:
    void TearDown() override {
        hal_capture_teardown();
        board_media::scene_reset();
        board_media::display_reset();
        board_media::register_capture_drivers();
        board_media::register_mux_driver();
        board_media::register_display_drivers();
    }
};

uint32_t luma_of(uint32_t p) { return (((p >> 16) & 255) * 77 + ((p >> 8) & 255) * 150 + (p & 255) * 29) >> 8; }

TEST_F(ViewerBoard, TheKeyedScreenShowsTheFrontCameraInTheLiveWindow) {
    hal_encoder_param e{};
    e.fps = e.fps2 = 30;
    e.substream = 1;
    e.bitrate = 256;
    e.width = e.width2 = 320;
    e.height = e.height2 = 240;
    std::array<hal_encoder_param, 4> table{e, e, e, e};
    ASSERT_EQ(hal_capture_init(2, table.data()), 0);
    ASSERT_EQ(hal_capture_start(0), 0);
    ASSERT_EQ(hal_display_alphablend_set_colorkey(50, 50, 60), 0);
    ASSERT_EQ(hal_display_alphablend_set_onoff(0), 0);
    ASSERT_EQ(hal_mux_live_window_on(), 0);
    ASSERT_EQ(hal_mux_set_output(1), 0);

    // The UI clears the screen to the key and draws one red box.
    const int fd = dev::open("/dev/fb0", O_RDWR);
    ASSERT_GE(fd, 0);
    void* map = dev::mmap(nullptr, kScreenPixels * 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* fb = static_cast<uint32_t*>(map);
    for (size_t i = 0; i < kScreenPixels; ++i) fb[i] = kKey;
    for (int y = 200; y < 240; ++y)
        for (int x = 380; x < 440; ++x) fb[at(x, y)] = rgb(255, 0, 0);

    // Wait until the video layer has been composed twice after it first
    // showed the live window on (its header is written after its pixels).
    auto header = [&](VideoLayerHeader* h) {
        const std::string layer = root_.read("/dev/video_layer");
        if (layer.size() < sizeof *h) return false;
        std::memcpy(h, layer.data(), sizeof *h);
        return true;
    };
    uint32_t first_live = 0;
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
        bclock::sleep_ms(50);
        VideoLayerHeader h;
        if (!header(&h) || h.output_on != 1 || h.live[2] != 412) continue;
        if (!first_live) first_live = h.frame;
        ready = h.frame >= first_live + 2;
    }
    ASSERT_TRUE(ready);

    std::vector<uint32_t> screen;
    std::string err;
    ASSERT_EQ(view(&screen, &err), 0) << err;
    EXPECT_EQ(err, "");
    // Outside the live window the keyed screen shows the black video layer.
    EXPECT_EQ(screen[at(10, 10)], rgb(0, 0, 0));
    EXPECT_EQ(screen[at(470, 260)], rgb(0, 0, 0));
    // Inside it the front camera: bright sky above, dark road below.
    EXPECT_GT(luma_of(screen[at(240, 30)]), 140u);
    EXPECT_LT(luma_of(screen[at(240, 230)]), 120u);
    EXPECT_GT(luma_of(screen[at(240, 230)]), 30u);
    // The UI's box covers the video.
    EXPECT_EQ(screen[at(400, 220)], rgb(255, 0, 0));
    dev::munmap(map, kScreenPixels * 4);
    dev::close(fd);
}

}  // namespace
