// Draws the upgrade program's images at build time: the start pictures in
// the three languages, the background while flashing, the upgrade, power-off
// and failure popups per language, and the progress bar's strip.
//
// upgrade_images <output share folder>
#include "draw.h"

#include <cairo.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Rgb {
    double r, g, b;
};

constexpr Rgb kPanel{0.10, 0.12, 0.16};
constexpr Rgb kBorder{0.20, 0.55, 0.90};
constexpr Rgb kText{1, 1, 1};
constexpr Rgb kFail{0.80, 0.18, 0.15};
constexpr Rgb kDone{0.15, 0.62, 0.30};
constexpr Rgb kBar{0.25, 0.70, 1.00};

void set(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

using drawing::rounded;

// Lets the callers below omit the drawing namespace; they pass half the picture's width as cx, for
// example 240 of 480 or 180 of 360.
void text(cairo_t* cr, const char* family, const std::string& s, double cx, double cy, double size) {
    drawing::centredText(cr, family, s, cx, cy, size);
}

bool save(cairo_surface_t* s, const fs::path& path) { return drawing::savePng(s, path, "upgrade_images"); }

// One row supplies the wording for a start picture and three popups. The font is set per row
// because the three scripts need different glyphs.
struct Language {
    const char* folder;  // share/images/popup/upgrade/<folder>
    const char* start;   // share/images/<start>.png
    const char* family;  // font
    const char* title;
    // In these pairs popup() draws the first line at size 22 and the second, below it, at size 16.
    const char* upgrading[2];
    const char* done[2];
    const char* failed[2];
};

// The rows are filled by position, so a field added to Language in the middle needs a value at the
// same place in each row.
const Language kLanguages[] = {
    {"English", "eng", "DejaVu Sans", "Firmware update",
     {"Updating the firmware", "Do not turn the power off"},
     {"Update complete", "Restarting"},
     {"Update failed", "The files stay on the card"}},
    {"Japan", "jpn", "IPAGothic", "ファームウェア更新",
     {"ファームウェアを更新中", "電源を切らないでください"},
     {"更新が完了しました", "再起動します"},
     {"更新に失敗しました", "ファイルはカードに残ります"}},
    {"Korea", "kor", "NanumGothic", "펌웨어 업데이트",
     {"펌웨어 업데이트 중", "전원을 끄지 마십시오"},
     {"업데이트 완료", "다시 시작합니다"},
     {"업데이트 실패", "파일은 카드에 남아 있습니다"}},
};

// A full-screen picture (opaque) with a title.
bool screen(const fs::path& path, const char* family, const std::string& title, const std::string& sub) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 480, 272);
    cairo_t* cr = cairo_create(s);
    // The gradient's axis is vertical, from y 0 to 272, so the colour changes from top to bottom
    // and is constant along a row.
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, 272);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.05, 0.07, 0.12);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.12, 0.16, 0.26);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    // The context took its own reference in cairo_set_source, so this one has to be dropped here
    // or the pattern would leak.
    cairo_pattern_destroy(g);
    set(cr, kText);
    // Empty strings draw nothing; that is how main gets the plain background from the same
    // function.
    if (!title.empty()) text(cr, family, title, 240, 120, 28);
    if (!sub.empty()) text(cr, "DejaVu Sans", sub, 240, 160, 16);
    cairo_destroy(cr);
    return save(s, path);
}

// A popup picture (360 x 200, opaque) with an accent band and two lines.
bool popup(const fs::path& path, const char* family, Rgb accent, const char* const (&lines)[2]) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 360, 200);
    cairo_t* cr = cairo_create(s);
    set(cr, kPanel);
    // Painting covers the corners outside the rounded frame too, which keeps the picture opaque
    // there.
    cairo_paint(cr);
    // The 4 pixel line is centred on this outline, so it reaches 2 pixels outwards, from 3 to 1,
    // and stays inside the picture.
    rounded(cr, 3, 3, 354, 194, 12);
    set(cr, accent);
    cairo_set_line_width(cr, 4);
    cairo_stroke(cr);
    // The stroke above cleared the path, so this band, y 20 to 28, is filled alone and in the same
    // accent colour.
    cairo_rectangle(cr, 3, 20, 354, 8);
    cairo_fill(cr);
    set(cr, kText);
    text(cr, family, lines[0], 180, 70, 22);
    text(cr, family, lines[1], 180, 108, 16);
    cairo_destroy(cr);
    return save(s, path);
}

// One flat colour fills the whole strip, so its columns are all alike.
bool strip(const fs::path& path) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 20);
    cairo_t* cr = cairo_create(s);
    set(cr, kBar);
    cairo_paint(cr);
    cairo_destroy(cr);
    return save(s, path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s output-share-folder\n", argv[0]);
        return 2;
    }
    const fs::path share = argv[1];
    const fs::path images = share / "images";
    const fs::path upgrade = images / "popup" / "upgrade";
    bool ok = true;
    for (const auto& l : kLanguages) {
        // The drawing call stands left of && so that it runs even when ok is already false: one
        // failed picture does not stop the others, yet the exit status becomes 1.
        ok = screen(images / (std::string(l.start) + ".png"), l.family, l.title, "") && ok;
        ok = popup(upgrade / l.folder / "sysup.png", l.family, kBorder, l.upgrading) && ok;
        ok = popup(upgrade / l.folder / "sysdown.png", l.family, kDone, l.done) && ok;
        ok = popup(upgrade / l.folder / "sysfail.png", l.family, kFail, l.failed) && ok;
    }
    ok = screen(images / "bg.png", "DejaVu Sans", "", "") && ok;
    ok = strip(upgrade / "bar.png") && ok;
    return ok ? 0 : 1;
}
