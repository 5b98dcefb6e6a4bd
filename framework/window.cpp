/*
 * Keeps the tree of windows: creating and destroying them, showing and hiding, stacking, drawing
 * and finding widgets. The tree is guarded by the screen's recursive lock, and show, hide and
 * destroy hand their work to the UI thread when called from another one. Showing or hiding changes
 * the state under the lock, then redraws the screen, then emits the signal. Siblings are sorted by
 * kind and stamp; drawing follows that order from back to front, and the hit test walks it
 * backwards.
 */
#include "framework/window.h"

#include "framework/image_manager.h"
#include "framework/screen.h"
#include "framework/window_detail.h"

#include <algorithm>
#include <cairo.h>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace gui {
namespace {

// Source of stacking stamps: a higher value lies further in front among siblings of equal rank.
std::atomic<uint64_t> g_stamp{1};
// Source of serials, which are given once per window and tell it from a later one at the same
// address.
std::atomic<uint64_t> g_serial{1};

// Rank outweighs the stamp, so raising an ordinary window never puts it above a sibling popup.
int rank(WindowKind k) {
    switch (k) {
        case WindowKind::Root: return 0;
        case WindowKind::Popup: return 2;
        default: return 1;
    }
}

}  // namespace

namespace detail {

TreeMutex& tree() { return Screen::instance().treeMutex(); }

void set_source(cairo_t* cr, Color c) {
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

// Draws an image scaled into the rectangle.
void paint_image(cairo_t* cr, const std::string& path, const Rect& r) {
    cairo_surface_t* s = ImageManager::instance().peek(path);
    if (!s || r.w <= 0 || r.h <= 0) return;
    int iw = cairo_image_surface_get_width(s), ih = cairo_image_surface_get_height(s);
    // An empty image would cause a division by zero below, and an empty target a zero scale, which
    // puts the cairo context into an error state that stops further drawing.
    if (iw <= 0 || ih <= 0) return;
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
    cairo_translate(cr, r.x, r.y);
    // Each axis has its own factor, so proportions are not kept: a 40x20 image in an 80x60
    // rectangle is scaled by 2 and 3.
    cairo_scale(cr, static_cast<double>(r.w) / iw, static_cast<double>(r.h) / ih);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
}

// Replaces a held image reference.
void swap_image(std::string& held, const std::string& path) {
    // A non-empty held path stands for one reference in the image manager. Setting the same path
    // again must not change that count.
    if (held == path) return;
    if (!path.empty()) ImageManager::instance().acquire(path);
    if (!held.empty()) ImageManager::instance().release(held);
    held = path;
}

}  // namespace detail

using namespace detail;

// Accepts #RRGGBB and #RRGGBBAA, alpha last and 255 when absent: "#FF8000" gives 255, 128, 0, 255.
// On failure out is untouched, so callers can keep a default.
bool parseColor(const std::string& text, Color& out) {
    if (text.size() != 7 && text.size() != 9) return false;
    if (text[0] != '#') return false;
    // Checked up front because strtoul would accept signs and blanks and stop silently at a bad
    // character.
    for (size_t i = 1; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    auto hex = [&](size_t at) { return static_cast<uint8_t>(std::strtoul(text.substr(at, 2).c_str(), nullptr, 16)); };
    out.r = hex(1);
    out.g = hex(3);
    out.b = hex(5);
    out.a = text.size() == 9 ? hex(7) : 255;
    return true;
}

// ---- Window ----------------------------------------------------------------

Window::Window(WindowKind kind, std::string name, Rect geometry, Window* parent)
    : kind_(kind), name_(std::move(name)), rel_(geometry), parent_(parent) {
    std::lock_guard lock(tree());
    stamp_ = g_stamp++;
    serial_ = g_serial++;
    focusable_ = kind != WindowKind::Child;
    // The parent deletes its remaining children in its own destructor, so a child must live on the
    // heap.
    if (parent_)
        parent_->children_.push_back(this);
    Screen::instance().addTopLevel(this);  // registers; keeps only parentless ones as top level
}

Window::~Window() {
    // Asked before the window is taken apart, because the answer needs the parent chain and
    // decides on the final redraw.
    bool visible = isVisibleOnScreen();
    // The time-out timer goes first, so that no hide of this window is still
    // under way on its thread once the window is taken apart (its handler
    // only posts, so this never waits long).
    std::unique_ptr<MMSTimer> timer;
    {
        std::lock_guard lock(tree());
        timer = std::move(timeOutTimer_);
    }
    timer.reset();
    {
        std::lock_guard lock(tree());
        // Iterates over a copy, since each child's destructor erases itself from children_.
        std::vector<Window*> kids = children_;
        for (Window* c : kids) delete c;
        // Leave the registry while the widgets still exist: the screen lets
        // go of a pressed widget of this window before it is freed.
        Screen::instance().removeWindow(this);
        widgets_.clear();
        if (parent_) {
            auto& sib = parent_->children_;
            sib.erase(std::remove(sib.begin(), sib.end(), this), sib.end());
        }
        swap_image(backgroundImage_, "");
    }
    if (visible) Screen::instance().update();
}

bool Window::destroy(Window* w) {
    if (!w) return true;
    // Read on the calling thread, so w must still be alive at this point. If the window goes
    // before the queued work runs, the serial check skips the delete and the call still returns
    // true.
    const uint64_t serial = w->serial_;
    return invoke([w, serial] {
        if (Screen::instance().isLive(w, serial)) delete w;
    });
}

Rect Window::getGeometry() const {
    std::lock_guard lock(tree());
    if (!parent_) return rel_;
    // Positions add up through all ancestors: a parent at (100,50) and a child at (10,20) give
    // (110,70). Moving a window therefore moves its whole subtree.
    Rect p = parent_->getGeometry();
    return Rect{p.x + rel_.x, p.y + rel_.y, rel_.w, rel_.h};
}

bool Window::isVisibleOnScreen() const {
    std::lock_guard lock(tree());
    for (const Window* w = this; w; w = w->parent_)
        if (!w->shown_) return false;
    return true;
}

void Window::show() {
    if (onUiThread())
        showHere();
    else
        invoke([this] { showHere(); });
}

void Window::showHere() {
    // The time-out timer is made and connected outside the tree lock: its
    // thread holds the timer's lock while the handler runs.
    std::unique_ptr<MMSTimer> fresh;
    if (kind_ == WindowKind::Popup && timeOutSeconds_.load() > 0) {
        bool have;
        {
            std::lock_guard lock(tree());
            have = timeOutTimer_ != nullptr;
        }
        if (!have) {
            fresh = std::make_unique<MMSTimer>(true);
            const uint64_t serial = serial_;
            // The timer's thread hands the hide to the UI thread, which finds
            // the window again first.
            fresh->timeOut.connect([this, serial] {
                post([this, serial] {
                    if (Screen::instance().isLive(this, serial)) hideHere();
                });
            });
        }
    }
    {
        std::lock_guard lock(tree());
        // A new stamp on each show brings the window to the front of its rank, even if it was
        // already shown.
        stamp_ = g_stamp++;
        shown_ = true;
        const int seconds = timeOutSeconds_.load();
        // Checked again because the lock was released since the first look; a timer that is not
        // needed is dropped with fresh.
        if (fresh && !timeOutTimer_) timeOutTimer_ = std::move(fresh);
        // Showing a popup again starts its time-out anew; 5 seconds become 5000 ms.
        if (kind_ == WindowKind::Popup && seconds > 0 && timeOutTimer_)
            timeOutTimer_->start(static_cast<unsigned>(seconds) * 1000u);
    }
    Screen::instance().update();
    // Handlers run after the picture is updated and without the tree lock taken here.
    onShow.emit(this);
}

void Window::hide() {
    if (onUiThread())
        hideHere();
    else
        invoke([this] { hideHere(); });
}

void Window::hideHere() {
    {
        std::lock_guard lock(tree());
        if (!shown_) return;
        // Set before shown_ is cleared and kept until the onHide handlers return, so
        // waitUntilHidden sees no gap in which both flags are false.
        hiding_ = true;
        shown_ = false;
        if (timeOutTimer_) timeOutTimer_->stop();
    }
    Screen::instance().update();
    onHide.emit(this);
    hiding_ = false;
}

void Window::stopTimeOut() {
    std::lock_guard lock(tree());
    if (timeOutTimer_) timeOutTimer_->stop();
}

bool Window::waitUntilShown(int timeoutMs) const {
    // Polls in steps of 10 ms, so the limit rounds up: 25 gives up after about 30 ms, and 0 checks
    // once. It looks at this window's own flag, not at its ancestors.
    for (int waited = 0; !shown_; waited += 10) {
        if (waited >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool Window::waitUntilHidden(int timeoutMs) const {
    for (int waited = 0; shown_ || hiding_; waited += 10) {
        if (waited >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Rect Window::getRelativeGeometry() const {
    std::lock_guard lock(tree());
    return rel_;
}

void Window::moveTo(int x, int y, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        rel_.x = x;
        rel_.y = y;
    }
    if (doRefresh && isVisibleOnScreen()) Screen::instance().update();
}

void Window::raiseToTop() {
    {
        std::lock_guard lock(tree());
        stamp_ = g_stamp++;
    }
    if (isVisibleOnScreen()) Screen::instance().update();
}

void Window::setBackgroundColor(Color c, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        background_ = c;
    }
    if (doRefresh && isVisibleOnScreen()) Screen::instance().update();
}

void Window::setBackgroundImage(const std::string& path, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        swap_image(backgroundImage_, path);
    }
    if (doRefresh && isVisibleOnScreen()) Screen::instance().update();
}

std::string Window::getBackgroundImage() const {
    std::lock_guard lock(tree());
    return backgroundImage_;
}

Widget* Window::findWidget(const std::string& name) const {
    std::lock_guard lock(tree());
    // Own widgets come before those of child windows, so with duplicate names the nearest level
    // wins. Widgets inside menu items are not searched; Menu::getItemWidget finds those.
    for (const auto& w : widgets_)
        if (w->getName() == name) return w.get();
    for (const Window* c : children_)
        if (Widget* w = c->findWidget(name)) return w;
    return nullptr;
}

Window* Window::findWindow(const std::string& name) {
    std::lock_guard lock(tree());
    if (name_ == name) return this;
    for (Window* c : children_)
        if (Window* w = c->findWindow(name)) return w;
    return nullptr;
}

bool Window::contains(const Widget* w) const {
    if (!w) return false;
    std::lock_guard lock(tree());
    for (const Window* p = w->getWindow(); p; p = p->parent_)
        if (p == this) return true;
    return false;
}

std::vector<Window*> Window::children() const {
    std::lock_guard lock(tree());
    // A copy, so the caller can loop over it while the tree changes; the windows themselves may
    // still be deleted meanwhile.
    return children_;
}

Widget* Window::addWidget(std::unique_ptr<Widget> w) {
    std::lock_guard lock(tree());
    widgets_.push_back(std::move(w));
    // The window owns the widget. The pointer stays valid as the list grows, because the vector
    // moves the owning pointers and not the widgets.
    return widgets_.back().get();
}

std::vector<Window*> Window::ordered(std::vector<Window*> list) {
    std::stable_sort(list.begin(), list.end(), [](const Window* a, const Window* b) {
        int ra = rank(a->kind_), rb = rank(b->kind_);
        // Back to front: ordinary windows with stamps 5 and 4 and a popup with stamp 3 come out as
        // 4, 5, 3.
        return ra != rb ? ra < rb : a->stamp_ < b->stamp_;
    });
    return list;
}

void Window::drawTree(cairo_t* cr) const {
    if (!shown_) return;
    Rect g = getGeometry();
    cairo_save(cr);
    cairo_rectangle(cr, g.x, g.y, g.w, g.h);
    // Clips nest through the recursion, so a child cannot paint outside its parent.
    cairo_clip(cr);
    if (background_.a) {
        set_source(cr, background_);
        cairo_paint(cr);
    }
    if (!backgroundImage_.empty()) paint_image(cr, backgroundImage_, g);
    for (const auto& w : widgets_)
        if (w->visible_) w->draw(cr);
    for (const Window* c : ordered(children_)) c->drawTree(cr);
    cairo_restore(cr);
}

Widget* Window::widgetAt(int x, int y) const {
    auto kids = ordered(children_);
    // Front to back, the reverse of drawing. A child without a button at the point does not end
    // the search: windows behind it and then this window's own widgets are tried.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        if (!(*it)->shown_ || !(*it)->getGeometry().contains(x, y)) continue;
        if (Widget* w = (*it)->widgetAt(x, y)) return w;
    }
    for (auto it = widgets_.rbegin(); it != widgets_.rend(); ++it) {
        const Widget* w = it->get();
        // Only buttons answer, so a label or image drawn over a button does not hide it from
        // input.
        if (w->kind_ == WidgetKind::Button && w->visible_ && w->getGeometry().contains(x, y))
            return const_cast<Widget*>(w);
    }
    return nullptr;
}

}  // namespace gui
