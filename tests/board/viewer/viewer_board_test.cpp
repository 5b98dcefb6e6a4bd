// The viewer's window on a running board, under SDL's headless video driver:
// a click on the live view's microphone button reaches the UI (the mixer's
// capture switches go off and the microphone popup is in the next
// screenshot), and closing the window ends the viewer alone.
#include "board/viewer/screen_compose.h"
#include "board/viewer/viewer_window.h"

#include "common/board_fs.h"

#include "tests/board/viewer/sdl_mouse.h"

#include <SDL.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}


struct Picture {
    int w = 0, h = 0;
    std::vector<uint32_t> px;  // 0xAARRGGBB
};

Picture loadPng(const std::string& path) {
    Picture p;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(s);
        p.w = cairo_image_surface_get_width(s);
        p.h = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* d = cairo_image_surface_get_data(s);
        for (int y = 0; y < p.h; ++y)
            for (int x = 0; x < p.w; ++x) p.px.push_back(*reinterpret_cast<const uint32_t*>(d + y * stride + x * 4));
    }
    cairo_surface_destroy(s);
    return p;
}

bool near(uint32_t a, uint32_t b, int tolerance) {
    for (int c = 0; c < 24; c += 8)
        if (std::abs(static_cast<int>((a >> c) & 0xFF) - static_cast<int>((b >> c) & 0xFF)) > tolerance) return false;
    return true;
}

// Share of the picture's opaque pixels that a 480 x 272 screen shows at
// (left, top).
double matching(const std::vector<uint32_t>& screen, const Picture& pic, int left, int top) {
    long opaque = 0, same = 0;
    for (int y = 0; y < pic.h && top + y < board_viewer::kScreenHeight; ++y)
        for (int x = 0; x < pic.w && left + x < board_viewer::kScreenWidth; ++x) {
            const uint32_t ip = pic.px[static_cast<size_t>(y) * pic.w + x];
            if ((ip >> 24) != 0xFF) continue;
            ++opaque;
            same += near(ip, screen[static_cast<size_t>(top + y) * board_viewer::kScreenWidth + left + x], 8);
        }
    return opaque ? static_cast<double>(same) / opaque : 0;
}

// Share of the pixels of a region that differ between two screenshots.
double changed(const Picture& a, const Picture& b, int left, int top, int w, int h) {
    if (a.w != board_viewer::kScreenWidth || b.w != a.w || a.h != b.h) return 0;
    long n = 0, diff = 0;
    for (int y = top; y < top + h; ++y)
        for (int x = left; x < left + w; ++x, ++n)
            diff += !near(a.px[static_cast<size_t>(y) * a.w + x], b.px[static_cast<size_t>(y) * b.w + x], 24);
    return n ? static_cast<double>(diff) / n : 0;
}

}  // namespace

TEST(ViewerOnTheBoard, AClickReachesTheUiAndTheWindowClosesAlone) {
    char tmpl[] = "/tmp/viewer-board.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const fs::path dir = tmpl;
    const std::string root = (dir / "board").string();
    std::ofstream(dir / "scenario.txt") << "0 gsensor rest\n";
    pid_t launcher = fork();
    if (launcher == 0) {
        const std::string out = (dir / "launcher.log").string();
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        const std::string s = (dir / "scenario.txt").string();
        execl(LAUNCHER_PATH, LAUNCHER_PATH, "--install", INSTALL_DIR, "--root", root.c_str(), "--scenario", s.c_str(),
              "--duration", "120", (char*)nullptr);
        _exit(127);
    }
    auto log = [&] { return readFile(dir / "launcher.log"); };
    auto waitFor = [&](const fs::path& file, const std::string& what, int seconds) {
        for (int i = 0; i < seconds * 20; ++i) {
            if (readFile(file).find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    // The live view is up once it has taken the recorder's first file.
    ASSERT_TRUE(waitFor(dir / "launcher.log", "Driving : MSG_UI_SWITCH_NOR_CFM", 90)) << log();
    std::this_thread::sleep_for(std::chrono::seconds(3));

    setenv("BOARD_ROOT", root.c_str(), 1);
    bfs::reload_root();
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    {
        board_viewer::ViewerWindow w;
        std::string error;
        ASSERT_TRUE(w.open(2, &error)) << error;
        ASSERT_TRUE(w.step());
        const std::string before = (dir / "before.png").string();
        ASSERT_EQ(std::system((std::string(VIEWER_PATH) + " --root '" + root + "' --png '" + before + "' 2>/dev/null").c_str()), 0);
        // The microphone button (126, 212, 110 x 52) at twice the LCD's size.
        push_button(SDL_MOUSEBUTTONDOWN, 2 * 181, 2 * 238);
        ASSERT_TRUE(w.step());
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        push_button(SDL_MOUSEBUTTONUP, 2 * 181, 2 * 238);
        ASSERT_TRUE(w.step());

        // The UI switched the microphone off...
        EXPECT_TRUE(waitFor(fs::path(root) / "log/standins.log", "amixer -q cset numid=59 0", 10)) << log();
        // ... and shows its popup (2 s): the frame of popup_main.xml at
        // (60, 36) with the "no voice" picture of popup_general.xml, drawn
        // in the frame buffer and blended over the video in the screenshot.
        const Picture picture = loadPng(std::string(INSTALL_DIR) + "/share/images/popup/no_voice.png");
        ASSERT_EQ(picture.w, 360);
        double best = 0;
        for (int i = 0; i < 60 && best < 0.9; ++i) {
            board_viewer::Layers layers;
            std::string err;
            if (board_viewer::read_layers(&layers, &err) == 0) best = std::max(best, matching(layers.ui, picture, 60, 36));
            if (best < 0.9) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_GE(best, 0.9);
        const std::string after = (dir / "after.png").string();
        ASSERT_EQ(std::system((std::string(VIEWER_PATH) + " --root '" + root + "' --png '" + after + "' 2>/dev/null").c_str()), 0);
        EXPECT_GT(changed(loadPng(before), loadPng(after), 60, 36, 360, 200), 0.3);

        // The window's close ends the viewer, not the board.
        SDL_Event quit{};
        quit.type = SDL_WINDOWEVENT;
        quit.window.event = SDL_WINDOWEVENT_CLOSE;
        SDL_PushEvent(&quit);
        EXPECT_FALSE(w.step());
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(::waitpid(launcher, nullptr, WNOHANG), 0) << "the board ended with the window";
    ASSERT_EQ(::kill(launcher, SIGINT), 0);
    int st = 0;
    for (int i = 0; i < 1200 && ::waitpid(launcher, &st, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << log();
    if (!HasFailure()) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}
