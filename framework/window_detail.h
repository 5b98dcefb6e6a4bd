// What a window and its widgets share inside the framework: the lock of the
// window tree and the drawing of colours and images.
#pragma once

#include "framework/ui_thread.h"
#include "framework/window.h"

#include <cairo.h>
#include <string>

namespace gui::detail {

TreeMutex& tree();
void set_source(cairo_t* cr, Color c);
// Draws an image scaled into the rectangle.
void paint_image(cairo_t* cr, const std::string& path, const Rect& r);
// Replaces a held image reference.
void swap_image(std::string& held, const std::string& path);

}  // namespace gui::detail
