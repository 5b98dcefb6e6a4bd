// Windows and widgets built from dialog files.
//
// Positions and geometry are in screen pixels. Every state change may be
// drawn at once (refresh = true) or left for the next drawing. Who may do
// what with a window, and on which thread, is the window rule of
// framework.h.
#pragma once

#include "framework/input_event.h"
#include "framework/mms_timer.h"

#include <atomic>
#include <memory>
#include <sigc++/sigc++.h>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;

namespace gui {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

struct Color {
    uint8_t r = 0, g = 0, b = 0, a = 0;
};
// "#RRGGBB" or "#RRGGBBAA"; false when malformed.
bool parseColor(const std::string& text, Color& out);

class Window;

enum class WidgetKind { Button, Label, Image, ProgressBar, Menu };

class Widget {
public:
    virtual ~Widget();
    WidgetKind getKind() const { return kind_; }
    const std::string& getName() const { return name_; }
    Window* getWindow() const { return window_; }
    // Geometry in screen pixels (follows the window).
    Rect getGeometry() const;
    // Geometry relative to the window.
    Rect getRelativeGeometry() const { return rel_; }
    void setRelativeGeometry(const Rect& r, bool refresh = true);

    bool isVisible() const { return visible_; }
    void setVisible(bool v, bool refresh = true);
    bool isPressed() const { return pressed_; }
    void setPressed(bool v, bool refresh = true);
    bool isSelected() const { return selected_; }
    void setSelected(bool v, bool refresh = true);

    // Released after a press on it (touch up inside the widget).
    sigc::signal<void, Widget*> onReleased;

protected:
    Widget(WidgetKind kind, Window* window, std::string name, Rect rel);
    virtual void draw(cairo_t* cr) const = 0;
    void refresh();
    friend class Window;
    friend class Screen;
    friend class Menu;

    WidgetKind kind_;
    Window* window_;
    std::string name_;
    Rect rel_;
    bool visible_ = true;
    bool pressed_ = false;
    bool selected_ = false;
};

// A button with four background images: normal, selected, pressed and
// selected-pressed. A missing state image falls back to the normal one.
class Button : public Widget {
public:
    Button(Window* window, std::string name, Rect rel);
    ~Button() override;
    enum State { Normal = 0, Selected = 1, Pressed = 2, SelectedPressed = 3 };
    void setImages(const std::string& normal, const std::string& selected, const std::string& pressed,
                   const std::string& selectedPressed, bool refresh = true);
    void setImage(State state, const std::string& path, bool refresh = true);
    std::string getImage(State state) const;

protected:
    void draw(cairo_t* cr) const override;

private:
    std::string images_[4];
};

class Label : public Widget {
public:
    enum class Align { Left, Center, Right };
    Label(Window* window, std::string name, Rect rel);
    void setText(const std::string& text, bool refresh = true);
    std::string getText() const;
    void setColor(Color c, bool refresh = true);
    Color getColor() const { return color_; }
    void setFont(const std::string& file, int size);
    void setAlign(Align a) { align_ = a; }
    // Translate the text through the translator before drawing.
    void setTranslate(bool t) { translate_ = t; }

protected:
    void draw(cairo_t* cr) const override;

private:
    std::string text_;
    Color color_{255, 255, 255, 255};
    std::string font_ = "DejaVuSans.ttf";
    int fontSize_ = 16;
    Align align_ = Align::Center;
    bool translate_ = true;
    friend class Menu;
};

class Image : public Widget {
public:
    Image(Window* window, std::string name, Rect rel);
    ~Image() override;
    void setImage(const std::string& path, bool refresh = true);
    std::string getImage() const;

protected:
    void draw(cairo_t* cr) const override;

private:
    std::string image_;
};

class ProgressBar : public Widget {
public:
    ProgressBar(Window* window, std::string name, Rect rel);
    // 0 to 100.
    void setProgress(int percent, bool refresh = true);
    int getProgress() const { return progress_; }
    void setColors(Color background, Color bar);

protected:
    void draw(cairo_t* cr) const override;

private:
    int progress_ = 0;
    Color background_{40, 40, 40, 255};
    Color bar_{0, 160, 230, 255};
};

// A list of items stacked from the top, each built from the item template
// (widgets placed relative to the item) and carrying a data text of the
// program's own. An item is selected and pressed as a whole: its buttons
// show the matching state images. Items are numbered from 0 in the order
// they were added; an index outside the list is ignored (or reads empty).
class Menu : public Widget {
public:
    Menu(Window* window, std::string name, Rect rel);
    ~Menu() override;
    // The template (the dialog manager builds it): a widget of the item, and
    // the distance from one item's top to the next one's.
    void addTemplateWidget(std::unique_ptr<Widget> w);
    void setItemHeight(int h) { itemHeight_ = h < 1 ? 1 : h; }
    int getItemHeight() const { return itemHeight_; }

    // Appends an item made from the template; returns its index.
    int addItem(bool refresh = true);
    void clear(bool refresh = true);
    int getSize() const;
    // The widget of that name in one item, or null.
    Widget* getItemWidget(int item, const std::string& name) const;
    void setItemData(int item, const std::string& data);
    std::string getItemData(int item) const;
    // Screen geometry of one item (empty outside the list).
    Rect getItemGeometry(int item) const;
    void setItemSelected(int item, bool v, bool refresh = true);
    bool isItemSelected(int item) const;
    void setItemPressed(int item, bool v, bool refresh = true);
    bool isItemPressed(int item) const;

protected:
    void draw(cairo_t* cr) const override;

private:
    struct Item {
        std::vector<std::unique_ptr<Widget>> widgets;
        std::string data;
        bool selected = false;
        bool pressed = false;
    };
    std::unique_ptr<Widget> copyOf(const Widget& w, int top) const;
    void applyState(Item& item);
    bool valid(int item) const { return item >= 0 && item < static_cast<int>(items_.size()); }

    std::vector<std::unique_ptr<Widget>> template_;
    std::vector<Item> items_;
    int itemHeight_ = 1;
};

enum class WindowKind { Root, Main, Popup, Child };

class Window {
public:
    Window(WindowKind kind, std::string name, Rect geometry, Window* parent = nullptr);
    // Deletes the child windows and widgets and leaves the tree.
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    WindowKind getKind() const { return kind_; }
    const std::string& getName() const { return name_; }
    Window* getParent() const { return parent_; }
    // Geometry in screen pixels.
    Rect getGeometry() const;
    Rect getRelativeGeometry() const;
    // Moves the window to (x, y) relative to its parent; its size stays.
    void moveTo(int x, int y, bool refresh = true);

    // Showing raises the window above its siblings of the same kind. Both
    // run on the UI thread (from another thread they are handed to it and
    // return once done); onShow and onHide are emitted there. The waits
    // return when the state is reached.
    void show();
    void hide();
    // Deletes a window on the UI thread, from any thread. False (logged)
    // when the UI thread did not take it in time; the window then stays.
    static bool destroy(Window* w);
    // Identifies this window among every window made since the start (an
    // address can be reused once a window is freed).
    uint64_t getSerial() const { return serial_; }
    bool isShown() const { return shown_.load(); }
    // Shown and every parent shown.
    bool isVisibleOnScreen() const;
    bool isHiding() const { return hiding_.load(); }
    bool waitUntilShown(int timeoutMs = 5000) const;
    bool waitUntilHidden(int timeoutMs = 5000) const;
    void raiseToTop();

    // Popup windows hide themselves this many seconds after they were shown
    // (0: never; at most a day).
    void setTimeOut(int seconds) { timeOutSeconds_ = seconds < 0 ? 0 : (seconds > 86400 ? 86400 : seconds); }
    int getTimeOut() const { return timeOutSeconds_.load(); }
    void stopTimeOut();

    void setFocusable(bool f) { focusable_ = f; }
    bool isFocusable() const { return focusable_.load(); }
    // A flag word for the program's own use.
    void setFlag(int f) { flag_ = f; }
    int getFlag() const { return flag_; }

    void setBackgroundColor(Color c, bool refresh = true);
    void setBackgroundImage(const std::string& path, bool refresh = true);
    std::string getBackgroundImage() const;

    // Finds a widget of this window or of its child windows.
    Widget* findWidget(const std::string& name) const;
    template <class T>
    T* find(const std::string& name) const {
        return dynamic_cast<T*>(findWidget(name));
    }
    Window* findWindow(const std::string& name);
    // True when the widget lies in this window or one of its child windows.
    bool contains(const Widget* w) const;
    std::vector<Window*> children() const;

    Widget* addWidget(std::unique_ptr<Widget> w);

    // Emitted for every input event the window receives, before the
    // framework handles it; a handler returning true consumes the event.
    struct StopOnTrue {
        typedef bool result_type;
        template <class I>
        bool operator()(I first, I last) const {
            for (; first != last; ++first)
                if (*first) return true;
            return false;
        }
    };
    sigc::signal<bool, Window*, MMSINPUTEVENT*>::accumulated<StopOnTrue> onBeforeHandleInput;
    sigc::signal<void, Window*> onShow;
    sigc::signal<void, Window*> onHide;

private:
    friend class Screen;
    friend class Widget;
    void showHere();
    void hideHere();
    void drawTree(cairo_t* cr) const;
    Widget* widgetAt(int x, int y) const;
    // Sorted for drawing: by kind (popups above), then by the last show.
    static std::vector<Window*> ordered(std::vector<Window*> list);

    WindowKind kind_;
    std::string name_;
    Rect rel_;
    Window* parent_;
    std::vector<Window*> children_;  // z-order, last on top
    std::vector<std::unique_ptr<Widget>> widgets_;
    std::atomic<bool> shown_{false};
    std::atomic<bool> hiding_{false};
    std::atomic<bool> focusable_{true};
    uint64_t stamp_ = 0;
    uint64_t serial_ = 0;
    std::atomic<int> flag_{0};
    std::atomic<int> timeOutSeconds_{0};
    std::unique_ptr<MMSTimer> timeOutTimer_;
    Color background_{0, 0, 0, 0};
    std::string backgroundImage_;
};

}  // namespace gui
