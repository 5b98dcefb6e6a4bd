// What the board's screen shows, as the tests read it: a PNG as 0xRRGGBB
// words, and board-viewer run on a board root, with a bound, for its PNG of
// the screen now. Header-only: the test links cairo (the framework and the
// viewer's own library bring it).
#pragma once

#include "tests/support/process.h"

#include <cairo.h>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testing_board {

struct Picture {
    int w = 0, h = 0;
    std::vector<uint32_t> px;  // 0xRRGGBB, row by row
    bool empty() const { return px.empty(); }
    uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

// A cairo image surface's pixels (premultiplied: as over black).
inline Picture pictureOf(cairo_surface_t* s) {
    Picture p;
    cairo_surface_flush(s);
    p.w = cairo_image_surface_get_width(s);
    p.h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    p.px.resize(static_cast<size_t>(p.w) * p.h);
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x)
            p.px[static_cast<size_t>(y) * p.w + x] =
                *reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride + x * 4) & 0xFFFFFFu;
    return p;
}

// A PNG file read back with libpng (through cairo); empty when unreadable.
inline Picture readPng(const std::string& path) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    Picture p;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) p = pictureOf(s);
    cairo_surface_destroy(s);
    return p;
}

// Runs board-viewer with the arguments, standard output thrown away and
// standard error into errFile (and *errText); its exit status, -1 when it
// did not start, did not end normally or not within the bound.
inline int runViewer(const std::string& viewer, const std::vector<std::string>& args, const std::string& errFile,
                     std::string* errText = nullptr, int timeoutMs = 20000) {
    std::vector<std::string> argv{viewer};
    argv.insert(argv.end(), args.begin(), args.end());
    const int rc = run_program(argv, "/dev/null", errFile, timeoutMs);
    if (errText) {
        std::ifstream in(errFile);
        errText->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return rc;
}

// What board-viewer composes from the board root now (its PNG kept at png,
// its standard error at png + ".err"); empty when the viewer failed, with
// its complaint in *error.
inline Picture viewScreen(const std::string& viewer, const std::string& root, const std::string& png,
                          std::string* error = nullptr) {
    std::string err;
    const int rc = runViewer(viewer, {"--root", root, "--png", png}, png + ".err", &err);
    if (rc != 0) {
        if (error) *error = "board-viewer (status " + std::to_string(rc) + "): " + err;
        return {};
    }
    return readPng(png);
}

}  // namespace testing_board
