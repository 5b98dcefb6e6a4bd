/*
 * Turns the XML text of a dialog into a tree of windows and widgets. loadDialog moves the work to
 * the UI thread when needed; loadHere then parses the text, checks its outline and calls
 * build_window, which fills the window through build_widgets and build_widget and is entered again
 * for nested windows. Bad input leaves through fail as an exception, so a window under
 * construction sits in a unique_ptr until it is complete. The tree lock covers the building, while
 * mutex_ guards the first loaded window, which loadChildDialog uses as parent.
 */
#include "framework/dialog_manager.h"

#include "common/board_fs.h"
#include "framework/screen.h"

#include <cerrno>
#include <exception>
#include <climits>
#include <cstdlib>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <memory>

namespace gui {
namespace {

struct DocDeleter {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// Being noreturn, it can end kind_of without a value to return and lets the callers go on as if
// the input were good.
[[noreturn]] void fail(const std::string& path, const std::string& why) {
    throw MMSDialogManagerError(1, "dialog " + path + ": " + why);
}

// Tells a missing attribute from an empty one, which attr cannot do when its default is empty.
bool has(xmlNode* n, const char* name) { return xmlHasProp(n, BAD_CAST name) != nullptr; }

std::string attr(xmlNode* n, const char* name, const std::string& def = "") {
    xmlChar* v = xmlGetProp(n, BAD_CAST name);
    if (!v) return def;
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

// A missing attribute gives def, but one that is present must be a whole decimal number from
// -32768 to 32767. For "12px" strtol stops at the p, so *end is not the terminator and the load
// fails; an empty value fails too.
int int_attr(xmlNode* n, const char* name, int def, const std::string& path) {
    if (!has(n, name)) return def;
    std::string s = attr(n, name);
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would be
    // taken for one of this number.
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno != 0 || v < -32768 || v > 32767)
        fail(path, "bad number in " + std::string(name) + "=\"" + s + "\" of <" +
                       reinterpret_cast<const char*>(n->name) + ">");
    return static_cast<int>(v);
}

// Unlike numbers and colours, an unknown word is no error here: it counts as false even when def
// is true, so visible="on" hides a widget.
bool bool_attr(xmlNode* n, const char* name, bool def) {
    if (!has(n, name)) return def;
    std::string s = attr(n, name);
    return s == "true" || s == "1" || s == "yes";
}

Color color_attr(xmlNode* n, const char* name, Color def, const std::string& path) {
    if (!has(n, name)) return def;
    Color c;
    if (!parseColor(attr(n, name), c)) fail(path, "bad colour " + attr(n, name));
    return c;
}

// A missing w or h takes what the parent has left after the position: in a parent 480 wide,
// x="100" gives a width of 380. With x="500" the same sum gives -20, which is refused unless the
// file sets w itself.
Rect rect_of(xmlNode* n, int pw, int ph, const std::string& path) {
    Rect r;
    r.x = int_attr(n, "x", 0, path);
    r.y = int_attr(n, "y", 0, path);
    r.w = int_attr(n, "w", pw - r.x, path);
    r.h = int_attr(n, "h", ph - r.y, path);
    if (r.w < 0 || r.h < 0) fail(path, "negative size");
    return r;
}

bool is(xmlNode* n, const char* name) { return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0; }

WindowKind kind_of(const std::string& k, const std::string& path) {
    if (k.empty() || k == "main") return WindowKind::Main;
    if (k == "popup") return WindowKind::Popup;
    if (k == "child") return WindowKind::Child;
    fail(path, "unknown window kind " + k);
}

void build_widgets(xmlNode* node, Window* win, const std::string& path);

// Measures the window against its parent, or against the whole screen when it has none. If an
// attribute or an inner element throws, the unique_ptr deletes the window; it lets go at the end,
// when nothing more can fail here.
Window* build_window(xmlNode* node, Window* parent, const std::string& path, bool nested) {
    Rect pg = parent ? parent->getGeometry() : Rect{0, 0, Screen::instance().width(), Screen::instance().height()};
    Rect r = rect_of(node, pg.w, pg.h, path);
    // A nested window without a kind becomes a child, the dialog's own window a main window.
    WindowKind kind = kind_of(attr(node, "kind", nested ? "child" : ""), path);
    auto win = std::make_unique<Window>(kind, attr(node, "name"), r, parent);
    // A child window takes the focus only if the file asks for it; the other kinds take it unless
    // the file says no.
    win->setFocusable(bool_attr(node, "focusable", kind != WindowKind::Child));
    win->setBackgroundColor(color_attr(node, "bgcolor", Color{}, path), false);
    if (has(node, "bgimage")) win->setBackgroundImage(attr(node, "bgimage"), false);
    if (has(node, "timeout")) win->setTimeOut(int_attr(node, "timeout", 0, path));
    build_widgets(node, win.get(), path);
    // Windows nested in a dialog come up with it; the dialog's own window
    // starts hidden.
    if (nested && bool_attr(node, "shown", true)) win->show();
    return win.release();
}

// Makes the one widget that the element describes. Just the width and height of area are used, as
// the basis for missing sizes.
std::unique_ptr<Widget> build_widget(xmlNode* n, Window* win, Rect area, const std::string& path) {
    std::string name = attr(n, "name");
    Rect r = rect_of(n, area.w, area.h, path);
    std::unique_ptr<Widget> w;
    if (is(n, "button")) {
        auto b = std::make_unique<Button>(win, name, r);
        b->setImages(attr(n, "image"), attr(n, "selimage"), attr(n, "pressimage"), attr(n, "selpressimage"), false);
        w = std::move(b);
    } else if (is(n, "label")) {
        auto l = std::make_unique<Label>(win, name, r);
        l->setFont(attr(n, "font"), int_attr(n, "size", 16, path));
        l->setColor(color_attr(n, "color", l->getColor(), path), false);
        std::string a = attr(n, "align", "center");
        // Words other than left and right centre the text.
        l->setAlign(a == "left" ? Label::Align::Left : a == "right" ? Label::Align::Right : Label::Align::Center);
        l->setText(attr(n, "text"), false);
        w = std::move(l);
    } else if (is(n, "image")) {
        auto i = std::make_unique<Image>(win, name, r);
        i->setImage(attr(n, "image"), false);
        w = std::move(i);
    } else if (is(n, "progressbar")) {
        auto p = std::make_unique<ProgressBar>(win, name, r);
        p->setColors(color_attr(n, "bgcolor", Color{40, 40, 40, 255}, path),
                     color_attr(n, "color", Color{0, 160, 230, 255}, path));
        p->setProgress(int_attr(n, "progress", 0, path), false);
        w = std::move(p);
    } else if (is(n, "menu")) {
        // <menu itemheight="N"><item> the widgets of one item </item></menu>
        auto m = std::make_unique<Menu>(win, name, r);
        // Without itemheight one item is as high as the whole menu.
        const int itemHeight = int_attr(n, "itemheight", r.h, path);
        if (itemHeight < 1) fail(path, "bad itemheight of menu " + name);
        m->setItemHeight(itemHeight);
        int templates = 0;
        for (xmlNode* c = n->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            // The counter goes up only for an <item>, because the test before it ends the
            // condition for other elements. It is 0 at the first item and 1 at the second, which
            // therefore fails.
            if (!is(c, "item") || templates++) fail(path, "menu " + name + " takes one <item> template");
            for (xmlNode* t = c->children; t; t = t->next) {
                if (t->type != XML_ELEMENT_NODE) continue;
                // Refusing a menu inside a menu keeps build_widget from calling itself more than
                // one level deep.
                if (is(t, "menu") || is(t, "window")) fail(path, "nested list in menu " + name);
                // Missing sizes in the template come from one item, not from the menu: with a menu
                // 200 wide and itemheight 40 the basis is 200 x 40.
                m->addTemplateWidget(build_widget(t, win, Rect{0, 0, r.w, itemHeight}, path));
            }
        }
        w = std::move(m);
    } else {
        fail(path, std::string("unknown element <") + reinterpret_cast<const char*>(n->name) + ">");
    }
    w->setVisible(bool_attr(n, "visible", true), false);
    return w;
}

// Skips the text and comment nodes between elements. A nested window gets win as its parent
// through its constructor, so the returned pointer is not needed here.
void build_widgets(xmlNode* node, Window* win, const std::string& path) {
    Rect wg = win->getRelativeGeometry();
    for (xmlNode* n = node->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (is(n, "window")) {
            build_window(n, win, path, true);
            continue;
        }
        win->addWidget(build_widget(n, win, wg, path));
    }
}

}  // namespace

Window* DialogManager::loadDialog(const std::string& path, Window* parent) {
    if (onUiThread()) return loadHere(path, parent);
    // Windows are made on the UI thread; an error in the file reaches the
    // caller as if it had loaded the file itself.
    Window* w = nullptr;
    std::exception_ptr error;
    if (!invoke([&] {
            try {
                w = loadHere(path, parent);
            } catch (...) {
                // An exception cannot climb the stack of another thread, so it is kept here until
                // the calling thread throws it again.
                error = std::current_exception();
            }
        }))
        return nullptr;
    if (error) std::rethrow_exception(error);
    return w;
}

// Must run on the thread that owns the window tree. The outline of the file is checked in full
// before anything is built, so a second window or a foreign element fails with no window made.
Window* DialogManager::loadHere(const std::string& path, Window* parent) {
    if (!parent) parent = defaultParent_;
    std::string text;
    if (bfs::read_file(path.c_str(), text) != 0) fail(path, "cannot be read");
    // The deleter frees the document on every way out, also when building throws.
    std::unique_ptr<xmlDoc, DocDeleter> doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), path.c_str(),
                                                          nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                                       XML_PARSE_NOWARNING));
    if (!doc) fail(path, "not well-formed XML");
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !is(root, "dialog")) fail(path, "root element is not <dialog>");
    xmlNode* winNode = nullptr;
    for (xmlNode* n = root->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (!is(n, "window")) fail(path, std::string("unexpected <") + reinterpret_cast<const char*>(n->name) + ">");
        if (winNode) fail(path, "more than one window");
        winNode = n;
    }
    // A dialog without a window is valid and leaves first_ as it was.
    if (!winNode) return nullptr;
    Window* w = nullptr;
    {
        // This block ends before mutex_ is taken, so the two locks are not held together here.
        std::lock_guard tree(Screen::instance().treeMutex());
        w = build_window(winNode, parent, path, false);
    }
    std::lock_guard lock(mutex_);
    // Later loads keep the first window, so child dialogs do not change parent with each load.
    if (!first_) first_ = w;
    return w;
}

Window* DialogManager::loadChildDialog(const std::string& path) {
    Window* parent = firstWindow();
    if (!parent) fail(path, "no parent window loaded");
    return loadDialog(path, parent);
}

Window* DialogManager::firstWindow() const {
    std::lock_guard lock(mutex_);
    // The first window may have been deleted since.
    return first_ && Screen::instance().isLive(first_) ? first_ : nullptr;
}

}  // namespace gui
