// Drawing steps the build-time image tools share: a rounded rectangle's
// path, a line of text centred on a point, and the PNG written out.
#pragma once

#include <cairo.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

namespace drawing {

inline void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Bold text of the font family, centred on (cx, cy).
inline void centredText(cairo_t* cr, const char* family, const std::string& s, double cx, double cy, double size) {
    cairo_select_font_face(cr, family, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t te;
    cairo_text_extents(cr, s.c_str(), &te);
    cairo_move_to(cr, cx - te.x_advance / 2, cy - (te.height / 2 + te.y_bearing));
    cairo_show_text(cr, s.c_str());
}

// Writes the surface to path (making its folder) and destroys it; false,
// with the tool's complaint on standard error, when it cannot be written.
inline bool savePng(cairo_surface_t* s, const std::filesystem::path& path, const char* tool) {
    std::filesystem::create_directories(path.parent_path());
    const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    if (!ok) std::fprintf(stderr, "%s: cannot write %s\n", tool, path.c_str());
    return ok;
}

}  // namespace drawing
