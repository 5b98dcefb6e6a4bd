// board-viewer: the simulated board's screen, composed as the display
// hardware does it, into a PNG file or a window.
//
//   board-viewer [--root DIR] --png FILE      write the screen once and end
//   board-viewer [--root DIR] --window [--scale N]
//                                             show it live (Escape, q or the
//                                             window's close ends the viewer
//                                             alone); the mouse touches the
//                                             screen: press, drag, release
//
// The board root is DIR or the environment's BOARD_ROOT.
#include "board/viewer/screen_compose.h"

#include "common/board_fs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef BOARD_VIEWER_WINDOW
#include "board/viewer/viewer_window.h"
#include "common/log.h"

#include <SDL.h>
#endif

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: board-viewer [--root DIR] [--png FILE] [--window [--scale N]]\n"
                 "  --root DIR   the board root (default: $BOARD_ROOT)\n"
                 "  --png FILE   write the composed screen to FILE and end\n"
                 "  --window     show the screen in a window, refreshed ten times a second;\n"
                 "               the mouse is a finger on the touch panel (press, drag, release)\n"
                 "  --scale N    window size as a multiple of 480 x 272 (1 to 4)\n");
}

int snapshot(const std::string& png) {
    board_viewer::Layers layers;
    std::string error;
    if (board_viewer::read_layers(&layers, &error) != 0) {
        std::fprintf(stderr, "board-viewer: %s\n", error.c_str());
        return 1;
    }
    for (const auto& n : layers.notes) std::fprintf(stderr, "board-viewer: %s\n", n.c_str());
    if (board_viewer::write_png(board_viewer::compose(layers), png, &error) != 0) {
        std::fprintf(stderr, "board-viewer: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

#ifdef BOARD_VIEWER_WINDOW
int window(int scale) {
    board_viewer::ViewerWindow w;
    std::string error;
    if (!w.open(scale, &error)) {
        std::fprintf(stderr, "board-viewer: no window: %s\n", error.c_str());
        return 1;
    }
    while (w.step()) SDL_Delay(100);
    return 0;  // the window's close ends the viewer alone; the board runs on
}
#endif

}  // namespace

int main(int argc, char** argv) {
    dlog::line_buffered_output();
    std::string root, png;
    bool want_window = false;
    int scale = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--root" && value(&root)) continue;
        if (a == "--png" && value(&png)) continue;
        if (a == "--window") {
            want_window = true;
            continue;
        }
        if (a == "--scale" && value(&v)) {
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (end != v.c_str() && *end == '\0' && n >= 1 && n <= 4) {
                scale = static_cast<int>(n);
                continue;
            }
        }
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        }
        usage();
        return 2;
    }
    if (png.empty() && !want_window) {
        usage();
        return 2;
    }
    if (!root.empty()) {
        setenv("BOARD_ROOT", root.c_str(), 1);
        bfs::reload_root();
    }
    if (!bfs::simulated()) {
        std::fprintf(stderr, "board-viewer: no board root (give --root or set BOARD_ROOT)\n");
        return 2;
    }
    if (!png.empty()) {
        const int rc = snapshot(png);
        if (rc != 0 || !want_window) return rc;
    }
#ifdef BOARD_VIEWER_WINDOW
    return window(scale);
#else
    (void)scale;
    std::fprintf(stderr, "board-viewer: built without window support\n");
    return 1;
#endif
}
