/*
 * Composes the windows into an off-screen cairo image, copies it to the frame buffer if one is
 * attached, and routes input to windows and widgets. mutex_ guards the window lists, the surface
 * and the press state. Input is handled on the UI thread: dispatchHere picks the target through
 * inputWindow, runs its filter, updates the press state under the lock, then redraws and emits the
 * release signal with the lock free.
 */
#include "framework/screen.h"

#include <algorithm>
#include <cairo.h>
#include <cstring>

namespace gui {

Screen& Screen::instance() {
    static Screen* s = new Screen();  // lives for the program (timers may draw at exit)
    return *s;
}

Screen::Screen() { surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_); }

bool Screen::attach(const std::string& fbDevice, int width, int height) {
    std::lock_guard lock(mutex_);
    // The old frame buffer goes first, so a failed open leaves none attached, while the surface
    // and its size stay as they were.
    fb_.reset();
    if (!fbDevice.empty()) {
        auto fb = std::make_unique<FrameBuffer>();
        if (!fb->open(fbDevice, width, height)) return false;
        // The size the device reports replaces the requested one and decides whether the surface
        // is rebuilt.
        width = fb->width();
        height = fb->height();
        fb_ = std::move(fb);
    }
    if (width != width_ || height != height_) {
        width_ = width;
        height_ = height;
        cairo_surface_destroy(surface_);
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_);
        if (root_) root_->rel_ = Rect{0, 0, width_, height_};
    }
    return true;
}

void Screen::detach() {
    std::lock_guard lock(mutex_);
    fb_.reset();
}

Window* Screen::rootWindow() {
    std::lock_guard lock(mutex_);
    if (!root_) {
        root_ = new Window(WindowKind::Root, "root", Rect{0, 0, width_, height_});
        root_->shown_ = true;
    }
    return root_;
}

void Screen::addTopLevel(Window* w) {
    std::lock_guard lock(mutex_);
    live_.push_back(w);
    // Child windows are recorded only in live_; drawing and the input search start from topLevel_.
    if (!w->parent_) topLevel_.push_back(w);
}

void Screen::removeWindow(Window* w) {
    std::lock_guard lock(mutex_);
    topLevel_.erase(std::remove(topLevel_.begin(), topLevel_.end(), w), topLevel_.end());
    live_.erase(std::remove(live_.begin(), live_.end(), w), live_.end());
    if (toplevel_ == w) toplevel_ = nullptr;
    if (pressWindow_ == w) pressWindow_ = nullptr;
    // Calls into the pressed widget, so a window must be removed before its widgets are freed.
    if (pressWidget_ && pressWidget_->getWindow() == w) pressWidget_ = nullptr;
    if (root_ == w) root_ = nullptr;
}

bool Screen::isLive(const Window* w) {
    std::lock_guard lock(mutex_);
    return std::find(live_.begin(), live_.end(), w) != live_.end();
}

bool Screen::isLive(const Window* w, uint64_t serial) {
    std::lock_guard lock(mutex_);
    // The list is searched first so that serial_ is read only from a live window. The serial then
    // tells a new window at a reused address from the one the caller meant.
    return std::find(live_.begin(), live_.end(), w) != live_.end() && w->serial_ == serial;
}

void Screen::setToplevel(Window* w) {
    std::lock_guard lock(mutex_);
    toplevel_ = w;
}

Window* Screen::inputWindow() {
    std::lock_guard lock(mutex_);
    // An explicitly set window wins while visible, without the focusable_ test applied below.
    if (toplevel_ && toplevel_->isVisibleOnScreen()) return toplevel_;
    // The topmost shown window among the root's children and the other
    // top-level windows.
    std::vector<Window*> level;
    // The root is left out here because it is only the fallback when no other window qualifies.
    for (Window* w : topLevel_)
        if (w != root_) level.push_back(w);
    if (root_)
        for (Window* w : root_->children_) level.push_back(w);
    level = Window::ordered(level);
    // update draws in this same order, with later windows covering earlier ones, so the reverse
    // walk meets the topmost first.
    for (auto it = level.rbegin(); it != level.rend(); ++it)
        if ((*it)->isVisibleOnScreen() && (*it)->focusable_) return *it;
    return root_ && root_->shown_ ? root_ : nullptr;
}

void Screen::update() {
    std::lock_guard lock(mutex_);
    cairo_t* cr = cairo_create(surface_);
    // Wipes the image to transparent, or windows hidden since the last update would leave their
    // pixels behind.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    for (Window* w : Window::ordered(topLevel_)) w->drawTree(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
    if (fb_) {
        auto* data = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface_));
        // The stride is in bytes and a pixel takes 4, so 3200 bytes become 800 pixels.
        fb_->write(data, cairo_image_surface_get_stride(surface_) / 4);
    }
    ++updates_;
}

std::vector<uint32_t> Screen::snapshot() {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> out(static_cast<size_t>(width_) * height_);
    auto* data = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    // Copies row by row because cairo may pad its rows, while the result is packed: at width 800,
    // pixel (5, 2) lands at index 1605.
    for (int y = 0; y < height_; ++y)
        std::memcpy(out.data() + static_cast<size_t>(y) * width_, data + static_cast<size_t>(y) * stride,
                    static_cast<size_t>(width_) * 4);
    return out;
}

void Screen::dispatchInput(const MMSINPUTEVENT& ev) {
    if (onUiThread())
        dispatchHere(ev);
    else
        invoke([this, ev] { dispatchHere(ev); });
}

void Screen::dispatchHere(const MMSINPUTEVENT& ev) {
    // On the UI thread: no other thread connects, emits or frees these
    // signals, so the copies below share their slots safely and keep them
    // alive while a handler deletes the window they belong to.
    Window* target = inputWindow();
    if (!target) return;
    // The filter gets a copy it may alter: a changed position affects the hit test below, not the
    // caller's event. A true result ends handling before any press state changes.
    MMSINPUTEVENT e = ev;
    auto filter = target->onBeforeHandleInput;
    if (filter.emit(target, &e)) return;

    sigc::signal<void, Widget*> released;
    Widget* hit = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The filter may have deleted the target, so it is looked up by address before being used
        // again.
        if (std::find(live_.begin(), live_.end(), target) == live_.end()) return;
        if (e.type == MMSINPUT_BUTTONPRESS) {
            // A second press without a release in between must not leave the earlier widget marked
            // as pressed.
            if (pressWidget_) pressWidget_->pressed_ = false;
            pressWindow_ = target;
            pressWidget_ = target->widgetAt(e.posx, e.posy);
            if (pressWidget_) pressWidget_->pressed_ = true;
        } else if (e.type == MMSINPUT_BUTTONRELEASE) {
            Widget* pressed = pressWidget_;
            pressWidget_ = nullptr;
            pressWindow_ = nullptr;
            if (pressed) {
                pressed->pressed_ = false;
                // Only a release over the widget that took the press counts: pressing A and
                // releasing on B clears A's mark but leaves hit null, so no handler runs.
                if (target->contains(pressed) && pressed->getWindow()->isVisibleOnScreen() &&
                    target->widgetAt(e.posx, e.posy) == pressed) {
                    hit = pressed;
                    released = pressed->onReleased;
                }
            }
        } else {
            // Key and motion events end here, having reached only the filter, and cause no redraw.
            return;
        }
    }
    // Runs outside the block above because update takes mutex_ itself, and before the emit so the
    // cleared press mark is drawn before the handler starts.
    update();
    if (hit) released.emit(hit);
}

}  // namespace gui
