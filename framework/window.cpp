#include "framework/window.h"

#include "framework/font.h"
#include "framework/image_manager.h"
#include "framework/screen.h"
#include "framework/theme.h"

#include <algorithm>
#include <cairo.h>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace gui {
namespace {

std::atomic<uint64_t> g_stamp{1};
std::atomic<uint64_t> g_serial{1};

TreeMutex& tree() { return Screen::instance().treeMutex(); }

int rank(WindowKind k) {
    switch (k) {
        case WindowKind::Root: return 0;
        case WindowKind::Popup: return 2;
        default: return 1;
    }
}

void set_source(cairo_t* cr, Color c) {
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

// Draws an image scaled into the rectangle.
void paint_image(cairo_t* cr, const std::string& path, const Rect& r) {
    cairo_surface_t* s = ImageManager::instance().peek(path);
    if (!s || r.w <= 0 || r.h <= 0) return;
    int iw = cairo_image_surface_get_width(s), ih = cairo_image_surface_get_height(s);
    if (iw <= 0 || ih <= 0) return;
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
    cairo_translate(cr, r.x, r.y);
    cairo_scale(cr, static_cast<double>(r.w) / iw, static_cast<double>(r.h) / ih);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
}

// Replaces a held image reference.
void swap_image(std::string& held, const std::string& path) {
    if (held == path) return;
    if (!path.empty()) ImageManager::instance().acquire(path);
    if (!held.empty()) ImageManager::instance().release(held);
    held = path;
}

}  // namespace

bool parseColor(const std::string& text, Color& out) {
    if (text.size() != 7 && text.size() != 9) return false;
    if (text[0] != '#') return false;
    for (size_t i = 1; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    auto hex = [&](size_t at) { return static_cast<uint8_t>(std::strtoul(text.substr(at, 2).c_str(), nullptr, 16)); };
    out.r = hex(1);
    out.g = hex(3);
    out.b = hex(5);
    out.a = text.size() == 9 ? hex(7) : 255;
    return true;
}

// ---- Widget ----------------------------------------------------------------

Widget::Widget(WidgetKind kind, Window* window, std::string name, Rect rel)
    : kind_(kind), window_(window), name_(std::move(name)), rel_(rel) {}

Widget::~Widget() = default;

Rect Widget::getGeometry() const {
    std::lock_guard lock(tree());
    Rect w = window_ ? window_->getGeometry() : Rect{};
    return Rect{w.x + rel_.x, w.y + rel_.y, rel_.w, rel_.h};
}

void Widget::setRelativeGeometry(const Rect& r, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        rel_ = r;
    }
    if (doRefresh) refresh();
}

void Widget::refresh() {
    if (window_ && window_->isVisibleOnScreen()) Screen::instance().update();
}

void Widget::setVisible(bool v, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        if (visible_ == v) return;
        visible_ = v;
    }
    if (doRefresh) refresh();
}

void Widget::setPressed(bool v, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        pressed_ = v;
    }
    if (doRefresh) refresh();
}

void Widget::setSelected(bool v, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        selected_ = v;
    }
    if (doRefresh) refresh();
}

// ---- Button ----------------------------------------------------------------

Button::Button(Window* window, std::string name, Rect rel) : Widget(WidgetKind::Button, window, std::move(name), rel) {}

Button::~Button() {
    for (auto& i : images_) swap_image(i, "");
}

void Button::setImages(const std::string& normal, const std::string& selected, const std::string& pressed,
                       const std::string& selectedPressed, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        swap_image(images_[Normal], normal);
        swap_image(images_[Selected], selected);
        swap_image(images_[Pressed], pressed);
        swap_image(images_[SelectedPressed], selectedPressed);
    }
    if (doRefresh) refresh();
}

void Button::setImage(State state, const std::string& path, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        swap_image(images_[state], path);
    }
    if (doRefresh) refresh();
}

std::string Button::getImage(State state) const {
    std::lock_guard lock(tree());
    return images_[state];
}

void Button::draw(cairo_t* cr) const {
    State s = selected_ ? (pressed_ ? SelectedPressed : Selected) : (pressed_ ? Pressed : Normal);
    const std::string* img = &images_[s];
    if (img->empty() && s == SelectedPressed) img = &images_[Pressed];
    if (img->empty()) img = &images_[Normal];
    paint_image(cr, *img, getGeometry());
}

// ---- Menu ------------------------------------------------------------------

Menu::Menu(Window* window, std::string name, Rect rel) : Widget(WidgetKind::Menu, window, std::move(name), rel) {}

Menu::~Menu() = default;

void Menu::addTemplateWidget(std::unique_ptr<Widget> w) {
    std::lock_guard lock(tree());
    template_.push_back(std::move(w));
}

std::unique_ptr<Widget> Menu::copyOf(const Widget& t, int top) const {
    Rect r{rel_.x + t.rel_.x, rel_.y + top + t.rel_.y, t.rel_.w, t.rel_.h};
    std::unique_ptr<Widget> out;
    if (const auto* b = dynamic_cast<const Button*>(&t)) {
        auto c = std::make_unique<Button>(window_, b->name_, r);
        c->setImages(b->getImage(Button::Normal), b->getImage(Button::Selected), b->getImage(Button::Pressed),
                     b->getImage(Button::SelectedPressed), false);
        out = std::move(c);
    } else if (const auto* l = dynamic_cast<const Label*>(&t)) {
        auto c = std::make_unique<Label>(window_, l->name_, r);
        c->text_ = l->text_;
        c->color_ = l->color_;
        c->font_ = l->font_;
        c->fontSize_ = l->fontSize_;
        c->align_ = l->align_;
        c->translate_ = l->translate_;
        out = std::move(c);
    } else if (const auto* i = dynamic_cast<const Image*>(&t)) {
        auto c = std::make_unique<Image>(window_, i->name_, r);
        c->setImage(i->getImage(), false);
        out = std::move(c);
    } else {
        return nullptr;
    }
    out->visible_ = t.visible_;
    return out;
}

void Menu::applyState(Item& item) {
    for (auto& w : item.widgets) {
        w->selected_ = item.selected;
        w->pressed_ = item.pressed;
    }
}

int Menu::addItem(bool doRefresh) {
    int index;
    {
        std::lock_guard lock(tree());
        Item item;
        const int top = static_cast<int>(items_.size()) * itemHeight_;
        for (const auto& t : template_)
            if (auto c = copyOf(*t, top)) item.widgets.push_back(std::move(c));
        items_.push_back(std::move(item));
        index = static_cast<int>(items_.size()) - 1;
    }
    if (doRefresh) refresh();
    return index;
}

void Menu::clear(bool doRefresh) {
    {
        std::lock_guard lock(tree());
        items_.clear();
    }
    if (doRefresh) refresh();
}

int Menu::getSize() const {
    std::lock_guard lock(tree());
    return static_cast<int>(items_.size());
}

Widget* Menu::getItemWidget(int item, const std::string& name) const {
    std::lock_guard lock(tree());
    if (!valid(item)) return nullptr;
    for (const auto& w : items_[static_cast<size_t>(item)].widgets)
        if (w->name_ == name) return w.get();
    return nullptr;
}

void Menu::setItemData(int item, const std::string& data) {
    std::lock_guard lock(tree());
    if (valid(item)) items_[static_cast<size_t>(item)].data = data;
}

std::string Menu::getItemData(int item) const {
    std::lock_guard lock(tree());
    return valid(item) ? items_[static_cast<size_t>(item)].data : std::string();
}

Rect Menu::getItemGeometry(int item) const {
    std::lock_guard lock(tree());
    if (!valid(item)) return Rect{};
    Rect g = getGeometry();
    return Rect{g.x, g.y + item * itemHeight_, g.w, itemHeight_};
}

void Menu::setItemSelected(int item, bool v, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        if (!valid(item)) return;
        items_[static_cast<size_t>(item)].selected = v;
        applyState(items_[static_cast<size_t>(item)]);
    }
    if (doRefresh) refresh();
}

bool Menu::isItemSelected(int item) const {
    std::lock_guard lock(tree());
    return valid(item) && items_[static_cast<size_t>(item)].selected;
}

void Menu::setItemPressed(int item, bool v, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        if (!valid(item)) return;
        items_[static_cast<size_t>(item)].pressed = v;
        applyState(items_[static_cast<size_t>(item)]);
    }
    if (doRefresh) refresh();
}

bool Menu::isItemPressed(int item) const {
    std::lock_guard lock(tree());
    return valid(item) && items_[static_cast<size_t>(item)].pressed;
}

void Menu::draw(cairo_t* cr) const {
    for (const auto& item : items_)
        for (const auto& w : item.widgets)
            if (w->visible_) w->draw(cr);
}

// ---- Label -----------------------------------------------------------------

Label::Label(Window* window, std::string name, Rect rel) : Widget(WidgetKind::Label, window, std::move(name), rel) {
    font_ = ThemeManager::instance().defaultFont();
    color_ = ThemeManager::instance().defaultTextColor();
}

void Label::setText(const std::string& text, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        text_ = text;
    }
    if (doRefresh) refresh();
}

std::string Label::getText() const {
    std::lock_guard lock(tree());
    return text_;
}

void Label::setColor(Color c, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        color_ = c;
    }
    if (doRefresh) refresh();
}

void Label::setFont(const std::string& file, int size) {
    std::lock_guard lock(tree());
    if (!file.empty()) font_ = file;
    if (size > 0) fontSize_ = size;
}

void Label::draw(cairo_t* cr) const {
    if (text_.empty()) return;
    std::string text = translate_ ? Translator::instance().translate(text_) : text_;
    Rect r = getGeometry();
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
    selectFont(cr, font_, fontSize_);
    cairo_text_extents_t te;
    cairo_font_extents_t fe;
    cairo_text_extents(cr, text.c_str(), &te);
    cairo_font_extents(cr, &fe);
    double x = r.x;
    if (align_ == Align::Center) x = r.x + (r.w - te.x_advance) / 2.0;
    if (align_ == Align::Right) x = r.x + r.w - te.x_advance;
    double y = r.y + (r.h - (fe.ascent + fe.descent)) / 2.0 + fe.ascent;
    set_source(cr, color_);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
    cairo_restore(cr);
}

// ---- Image -----------------------------------------------------------------

Image::Image(Window* window, std::string name, Rect rel) : Widget(WidgetKind::Image, window, std::move(name), rel) {}

Image::~Image() { swap_image(image_, ""); }

void Image::setImage(const std::string& path, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        swap_image(image_, path);
    }
    if (doRefresh) refresh();
}

std::string Image::getImage() const {
    std::lock_guard lock(tree());
    return image_;
}

void Image::draw(cairo_t* cr) const { paint_image(cr, image_, getGeometry()); }

// ---- ProgressBar -----------------------------------------------------------

ProgressBar::ProgressBar(Window* window, std::string name, Rect rel)
    : Widget(WidgetKind::ProgressBar, window, std::move(name), rel) {}

void ProgressBar::setProgress(int percent, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        progress_ = std::clamp(percent, 0, 100);
    }
    if (doRefresh) refresh();
}

void ProgressBar::setColors(Color background, Color bar) {
    std::lock_guard lock(tree());
    background_ = background;
    bar_ = bar;
}

void ProgressBar::draw(cairo_t* cr) const {
    Rect r = getGeometry();
    set_source(cr, background_);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_fill(cr);
    set_source(cr, bar_);
    cairo_rectangle(cr, r.x, r.y, r.w * progress_ / 100, r.h);
    cairo_fill(cr);
}

// ---- Window ----------------------------------------------------------------

Window::Window(WindowKind kind, std::string name, Rect geometry, Window* parent)
    : kind_(kind), name_(std::move(name)), rel_(geometry), parent_(parent) {
    std::lock_guard lock(tree());
    stamp_ = g_stamp++;
    serial_ = g_serial++;
    focusable_ = kind != WindowKind::Child;
    if (parent_)
        parent_->children_.push_back(this);
    Screen::instance().addTopLevel(this);  // registers; keeps only parentless ones as top level
}

Window::~Window() {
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
    const uint64_t serial = w->serial_;
    return invoke([w, serial] {
        if (Screen::instance().isLive(w, serial)) delete w;
    });
}

Rect Window::getGeometry() const {
    std::lock_guard lock(tree());
    if (!parent_) return rel_;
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
        stamp_ = g_stamp++;
        shown_ = true;
        const int seconds = timeOutSeconds_.load();
        if (fresh && !timeOutTimer_) timeOutTimer_ = std::move(fresh);
        if (kind_ == WindowKind::Popup && seconds > 0 && timeOutTimer_)
            timeOutTimer_->start(static_cast<unsigned>(seconds) * 1000u);
    }
    Screen::instance().update();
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
    return children_;
}

Widget* Window::addWidget(std::unique_ptr<Widget> w) {
    std::lock_guard lock(tree());
    widgets_.push_back(std::move(w));
    return widgets_.back().get();
}

std::vector<Window*> Window::ordered(std::vector<Window*> list) {
    std::stable_sort(list.begin(), list.end(), [](const Window* a, const Window* b) {
        int ra = rank(a->kind_), rb = rank(b->kind_);
        return ra != rb ? ra < rb : a->stamp_ < b->stamp_;
    });
    return list;
}

void Window::drawTree(cairo_t* cr) const {
    if (!shown_) return;
    Rect g = getGeometry();
    cairo_save(cr);
    cairo_rectangle(cr, g.x, g.y, g.w, g.h);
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
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        if (!(*it)->shown_ || !(*it)->getGeometry().contains(x, y)) continue;
        if (Widget* w = (*it)->widgetAt(x, y)) return w;
    }
    for (auto it = widgets_.rbegin(); it != widgets_.rend(); ++it) {
        const Widget* w = it->get();
        if (w->kind_ == WidgetKind::Button && w->visible_ && w->getGeometry().contains(x, y))
            return const_cast<Widget*>(w);
    }
    return nullptr;
}

}  // namespace gui
