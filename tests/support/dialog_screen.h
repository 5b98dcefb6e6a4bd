// A screen of the simulated board checked against its dialog files: the
// widgets a dialog file places (read with libxml2), the screen those files
// describe (each image scaled into its rectangle with cairo, as the
// framework draws it), the PNG that board-viewer composes from the board's
// files (viewer_picture.h), and the pixels where the two differ.
// Header-only: the test links cairo and libxml2.
#pragma once

#include "tests/support/viewer_picture.h"

#include <cairo.h>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string>
#include <vector>

namespace testing_screen {

using testing_board::Picture;
using testing_board::readPng;
using testing_board::viewScreen;

inline constexpr int W = 480, H = 272;

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};

// One element of a dialog file as it lands on the screen.
struct Piece {
    std::string element;  // "window", "button", "image", "label", ...
    std::string name;
    Rect rect;            // screen coordinates
    std::string image;    // what is drawn there ("" when nothing is drawn from a file)
};

// A dialog file's window and its widgets, the window placed at (ox, oy) on
// the screen plus its own x and y.
struct Dialog {
    Piece window;
    std::vector<Piece> widgets;
    const Piece* find(const std::string& name) const {
        for (const auto& p : widgets)
            if (p.name == name) return &p;
        return nullptr;
    }
};

inline std::string attr(xmlNodePtr n, const char* key) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(key));
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

inline int int_attr(xmlNodePtr n, const char* key) {
    std::string s = attr(n, key);
    return s.empty() ? 0 : std::stoi(s);
}

inline Piece piece(xmlNodePtr n, int ox, int oy, const char* image_key) {
    Piece p;
    p.element = reinterpret_cast<const char*>(n->name);
    p.name = attr(n, "name");
    p.rect = {ox + int_attr(n, "x"), oy + int_attr(n, "y"), int_attr(n, "w"), int_attr(n, "h")};
    p.image = attr(n, image_key);
    return p;
}

// Reads a dialog file (relative to the install folder, the working folder).
inline bool read_dialog(const std::string& file, int ox, int oy, Dialog* out) {
    xmlDocPtr doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    xmlNodePtr win = nullptr;
    for (xmlNodePtr n = root ? root->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>("window")) == 0) {
            win = n;
            break;
        }
    if (win) {
        out->window = piece(win, ox, oy, "bgimage");
        for (xmlNodePtr n = win->children; n; n = n->next)
            if (n->type == XML_ELEMENT_NODE)
                out->widgets.push_back(piece(n, out->window.rect.x, out->window.rect.y, "image"));
    }
    xmlFreeDoc(doc);
    return win != nullptr;
}

// The alpha bytes of a PNG image (1 word per pixel, 0..255).
inline std::vector<uint8_t> image_alpha(const std::string& path, int* w, int* h) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    std::vector<uint8_t> a;
    *w = *h = 0;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        *w = cairo_image_surface_get_width(s);
        *h = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        const bool has_alpha = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
        for (int y = 0; y < *h; ++y)
            for (int x = 0; x < *w; ++x)
                a.push_back(has_alpha ? data[static_cast<size_t>(y) * stride + x * 4 + 3] : 255);
    }
    cairo_surface_destroy(s);
    return a;
}

// The screen as the dialogs describe it: each piece's image scaled into its
// rectangle, in order, over the background colour.
inline Picture expected_screen(uint32_t background, const std::vector<Piece>& pieces) {
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
    cairo_t* cr = cairo_create(out);
    cairo_set_source_rgb(cr, ((background >> 16) & 0xFF) / 255.0, ((background >> 8) & 0xFF) / 255.0,
                         (background & 0xFF) / 255.0);
    cairo_paint(cr);
    for (const Piece& p : pieces) {
        if (p.image.empty()) {
            ADD_FAILURE() << p.element << " '" << p.name << "' draws nothing from a file; this check cannot model it";
            continue;
        }
        cairo_surface_t* img = cairo_image_surface_create_from_png(p.image.c_str());
        EXPECT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS) << p.image;
        if (cairo_surface_status(img) == CAIRO_STATUS_SUCCESS) {
            cairo_save(cr);
            cairo_rectangle(cr, p.rect.x, p.rect.y, p.rect.w, p.rect.h);
            cairo_clip(cr);
            cairo_translate(cr, p.rect.x, p.rect.y);
            cairo_scale(cr, static_cast<double>(p.rect.w) / cairo_image_surface_get_width(img),
                        static_cast<double>(p.rect.h) / cairo_image_surface_get_height(img));
            cairo_set_source_surface(cr, img, 0, 0);
            cairo_paint(cr);
            cairo_restore(cr);
        }
        cairo_surface_destroy(img);
    }
    cairo_destroy(cr);
    Picture p = testing_board::pictureOf(out);
    cairo_surface_destroy(out);
    return p;
}

inline bool near(uint32_t a, uint32_t b, int tolerance = 2) {
    for (int shift = 0; shift <= 16; shift += 8) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d > tolerance || d < -tolerance) return false;
    }
    return true;
}

// Pixels of `got` that are not near `want`; the first few are described.
inline int mismatches(const Picture& got, const Picture& want, std::string* where) {
    int n = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (!near(got.at(x, y), want.at(x, y))) {
                if (++n <= 5) {
                    char line[96];
                    std::snprintf(line, sizeof line, " (%d,%d) %06x want %06x;", x, y, got.at(x, y), want.at(x, y));
                    *where += line;
                }
            }
    return n;
}

}  // namespace testing_screen
