// The widgets of a window: buttons, labels, images, progress bars and menus.
#include "framework/window.h"

#include "framework/font.h"
#include "framework/image_manager.h"
#include "framework/screen.h"
#include "framework/theme.h"
#include "framework/window_detail.h"

#include <algorithm>
#include <cairo.h>

namespace gui {

using namespace detail;

// ---- Widget ----------------------------------------------------------------

Widget::Widget(WidgetKind kind, Window* window, std::string name, Rect rel)
    : kind_(kind), window_(window), name_(std::move(name)), rel_(rel) {}

Widget::~Widget() = default;

// Adds the window's screen position to the relative one: a window at (100,50) and a widget at
// (10,5) give (110,55). The nested call takes the tree lock again, which works because it is
// recursive.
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
    // Refreshing waits until the block above has given the lock back, so the redraw does not run
    // under this method's hold on the tree. The other setters here follow the same order.
    if (doRefresh) refresh();
}

void Widget::refresh() {
    // A hidden window, or one with a hidden ancestor, needs no redraw now: the new state stays in
    // the fields and is drawn once the window is shown.
    if (window_ && window_->isVisibleOnScreen()) Screen::instance().update();
}

void Widget::setVisible(bool v, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        // An unchanged value leaves before the refresh, so it causes no redraw even when doRefresh
        // is set.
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
    // Swapping in an empty path gives back the image reference each state holds.
    for (auto& i : images_) swap_image(i, "");
}

void Button::setImages(const std::string& normal, const std::string& selected, const std::string& pressed,
                       const std::string& selectedPressed, bool doRefresh) {
    {
        // One hold of the lock covers all four swaps, so code that holds the tree lock never meets
        // a mix of the old and new sets.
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
    // Fallback for states without an image: selected and pressed together tries the pressed image
    // first, then the normal one; selected or pressed alone goes straight to the normal one.
    if (img->empty() && s == SelectedPressed) img = &images_[Pressed];
    if (img->empty()) img = &images_[Normal];
    paint_image(cr, *img, getGeometry());
}

// ---- Menu ------------------------------------------------------------------

Menu::Menu(Window* window, std::string name, Rect rel) : Widget(WidgetKind::Menu, window, std::move(name), rel) {}

Menu::~Menu() = default;

// Takes ownership of the widget as a pattern for later addItem calls. Items that already exist do
// not change.
void Menu::addTemplateWidget(std::unique_ptr<Widget> w) {
    std::lock_guard lock(tree());
    template_.push_back(std::move(w));
}

std::unique_ptr<Widget> Menu::copyOf(const Widget& t, int top) const {
    // A template's position is relative to its item, the copy's to the window. With the menu at
    // (20,40), top 60 and a template at (5,3), the copy lands at (25,103).
    Rect r{rel_.x + t.rel_.x, rel_.y + top + t.rel_.y, t.rel_.w, t.rel_.h};
    std::unique_ptr<Widget> out;
    if (const auto* b = dynamic_cast<const Button*>(&t)) {
        auto c = std::make_unique<Button>(window_, b->name_, r);
        // Going through setImages makes the copy acquire its own image references, which its
        // destructor later releases. No refresh, as the copy is not in the menu yet.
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
        // Kinds other than button, label and image are not copied; addItem leaves them out of the
        // item.
        return nullptr;
    }
    out->visible_ = t.visible_;
    return out;
}

// Writes the fields directly instead of calling the setters, so a change to one item costs at most
// one redraw, made by the caller after it releases the lock.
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
        // The item count before the insertion gives the offset: with two items of height 30 the
        // third starts at 60.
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
        // Frees the item widgets, so pointers obtained from getItemWidget are dangling afterwards.
        // The templates stay, and the next addItem starts again at offset 0.
        items_.clear();
    }
    if (doRefresh) refresh();
}

int Menu::getSize() const {
    std::lock_guard lock(tree());
    return static_cast<int>(items_.size());
}

// The returned pointer is borrowed: the menu keeps ownership. If template names repeat, the first
// one in template order is found.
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
    // Items are stacked slots as wide as the menu. With the menu at y 40 and an item height of 30,
    // item 2 starts at 40 + 2 * 30 = 100.
    return Rect{g.x, g.y + item * itemHeight_, g.w, itemHeight_};
}

void Menu::setItemSelected(int item, bool v, bool doRefresh) {
    {
        std::lock_guard lock(tree());
        if (!valid(item)) return;
        // Touches this item alone. A caller that wants a single selection has to deselect the
        // previous item itself.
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

// No offset is applied here, because copyOf already gave each widget its position in the window.
void Menu::draw(cairo_t* cr) const {
    for (const auto& item : items_)
        for (const auto& w : item.widgets)
            if (w->visible_) w->draw(cr);
}

// ---- Label -----------------------------------------------------------------

Label::Label(Window* window, std::string name, Rect rel) : Widget(WidgetKind::Label, window, std::move(name), rel) {
    // The theme is read once, at construction; a later setTheme does not restyle labels that
    // already exist.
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

// An empty file name or a size of zero or less keeps the current value, so either can be changed
// alone. There is no redraw; the new font appears with the next picture.
void Label::setFont(const std::string& file, int size) {
    std::lock_guard lock(tree());
    if (!file.empty()) font_ = file;
    if (size > 0) fontSize_ = size;
}

void Label::draw(cairo_t* cr) const {
    if (text_.empty()) return;
    // text_ keeps the untranslated text and the lookup happens at each drawing, so a new target
    // language shows up with the next picture, without setting the text again.
    std::string text = translate_ ? Translator::instance().translate(text_) : text_;
    Rect r = getGeometry();
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    // Text that is too long is cut at the label's rectangle. The restore at the end lifts this
    // clip again for the widgets drawn afterwards.
    cairo_clip(cr);
    selectFont(cr, font_, fontSize_);
    cairo_text_extents_t te;
    cairo_font_extents_t fe;
    cairo_text_extents(cr, text.c_str(), &te);
    cairo_font_extents(cr, &fe);
    double x = r.x;
    // For a label at x 10, 200 wide, and text advancing 80, centring gives 10 + 120 / 2 = 70 and
    // right alignment 10 + 200 - 80 = 130. Wider text centres to a start left of the label and
    // loses both ends to the clip.
    if (align_ == Align::Center) x = r.x + (r.w - te.x_advance) / 2.0;
    if (align_ == Align::Right) x = r.x + r.w - te.x_advance;
    // Cairo places text by its baseline, hence the added ascent: y 0, height 40, ascent 15 and
    // descent 5 give 10 + 15 = 25. Using the font's extents, not the text's, keeps the baseline
    // still when the text changes.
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
        // The limits keep the bar inside the widget's rectangle when draw scales its width by this
        // value.
        progress_ = std::clamp(percent, 0, 100);
    }
    if (doRefresh) refresh();
}

// Does not redraw; the colours take effect with the next picture.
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
    // Multiplied before dividing: width 200 at 25 percent gives 5000 / 100 = 50, whereas 25 / 100
    // in whole numbers would be 0.
    cairo_rectangle(cr, r.x, r.y, r.w * progress_ / 100, r.h);
    cairo_fill(cr);
}

}  // namespace gui
