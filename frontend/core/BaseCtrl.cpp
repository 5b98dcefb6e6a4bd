/*
 * Gives screen controllers their common behaviour: touch handling on connected buttons, the shared
 * stacks of window layers and screens, option values, button images and language. A press marks
 * the button under the finger; a release on that button advances its option and is reported by
 * handleTouchInput. showWindows puts a layer above the current one, and hideWindows uncovers the
 * one below. g_screenTransition changes what hideWindows does while closeAllScreens or
 * runMainMenuEvent closes several screens. A button has to be connected before a touch can reach
 * it.
 */
#include "frontend/core/BaseCtrl.h"

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/log.h"
#include "framework/image_manager.h"
#include "framework/process.h"
#include "framework/theme.h"
#include "frontend/core/SysUtils.h"
#include "frontend/screens/PopupCtrl.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sstream>

namespace {

bool belongs(gui::Window* window, gui::Widget* w) { return window && w && window->contains(w); }

}  // namespace

BaseCtrl::BaseCtrl() = default;
BaseCtrl::~BaseCtrl() { releaseTimer(); }

// ---- input pipeline ---------------------------------------------------------

gui::Widget* BaseCtrl::handleTouchInput(gui::Window* window, MMSINPUTEVENT* event) {
    // Cleared first, so a press or a foreign event never leaves the button of an earlier release
    // behind.
    lastReleased = nullptr;
    if (!event) return nullptr;
    if (event->type == MMSINPUT_BUTTONPRESS) {
        buttons_getPress(window, event->posx, event->posy);
    } else if (event->type == MMSINPUT_BUTTONRELEASE) {
        lastReleased = buttons_getRelese(window, event->posx, event->posy);
    } else {
        return nullptr;
    }
    lcdRefresh();
    return lastReleased;
}

void BaseCtrl::releaseTimer() {
    // The pointer is null after a release, so the destructor can call this again after a screen
    // has already given up its timer.
    if (!inputTimer) return;
    tracker.disconnectAll();
    inputTimer->stop();
    delete inputTimer;  // from its own handler the thread ends after it
    inputTimer = nullptr;
}

void BaseCtrl::buttons_getPress(gui::Window* window, int x, int y) {
    for (auto& c : buttonsConn) {
        if (!c->widget->isVisible() || !belongs(window, c->widget)) continue;
        // Sets the state both ways: a press on one button also clears a pressed mark left on
        // another visible button of this window.
        c->widget->setPressed(c->widget->getGeometry().contains(x, y), true);
    }
}

gui::Widget* BaseCtrl::buttons_getRelese(gui::Window* window, int x, int y) {
    ButtonsConn* hit = nullptr;
    for (auto& c : buttonsConn) {
        gui::Widget* w = c->widget;
        // The button must still be pressed, so a finger that went down elsewhere and lifts here
        // triggers nothing. Where buttons overlap, the one connected first wins.
        if (w->isVisible() && belongs(window, w) && w->getGeometry().contains(x, y) && w->isPressed()) {
            hit = c.get();
            break;
        }
    }
    if (hit) {
        hit->widget->setSelected(true, true);
        hit->widget->setPressed(false, true);
        playClick(true);
        // Steps to the next option and wraps: with itemCount 3 the position goes 0, 1, 2, 0. With
        // a count of 0 or 1 it stays at 0.
        hit->itemPos = hit->itemPos + 1 > hit->itemCount - 1 ? 0 : hit->itemPos + 1;
        showOption(*hit);
    }
    // Unlike the press, this includes hidden buttons, so one hidden between press and release does
    // not keep its pressed mark. The selection shown for the hit is taken back here too.
    for (auto& c : buttonsConn) {
        if (!belongs(window, c->widget)) continue;
        c->widget->setSelected(false, false);
        c->widget->setPressed(false, true);
    }
    return hit ? hit->widget : nullptr;
}

void BaseCtrl::buttons_init(int selected) {
    for (auto& c : buttonsConn) {
        // The image of the current option serves for all four button states. A button without
        // images, or with a position beyond them, keeps what it has.
        if (!c->images.empty() && c->itemPos >= 0 && c->itemPos < static_cast<int>(c->images.size())) {
            const std::string& img = c->images[c->itemPos];
            setButtonImages(c->widget, img, img, img, img);
        }
    }
    for (size_t i = 0; i < buttonsConn.size(); ++i) {
        buttonsConn[i]->widget->setPressed(false, true);
        // The index counts in the order of connection; a value outside the list, such as -1,
        // leaves no button selected.
        buttonsConn[i]->widget->setSelected(static_cast<int>(i) == selected, true);
    }
}

// ---- window and screen stacks -------------------------------------------------

void BaseCtrl::showWindows(gui::Window* w1, gui::Window* w2, gui::Window* w3, gui::Window* w4, gui::Window* w5,
                           bool show1, bool show2, bool show3, bool show4, bool show5) {
    // Touch stays off until both stacks match the windows on screen, so no input arrives halfway
    // through the change.
    setTouchPower(false);
    gui::Window* ws[] = {w1, w2, w3, w4, w5};
    bool shows[] = {show1, show2, show3, show4, show5};
    WindowLayer layer;
    for (int i = 0; i < 5; ++i) {
        if (!ws[i]) continue;
        // A window passed with its show flag false still belongs to the layer: it is hidden with
        // it, and shown when the layer is uncovered again.
        layer.push_back(ws[i]);
        if (shows[i]) {
            ws[i]->show();
            ws[i]->waitUntilShown();
        }
    }
    // The old layer goes only after the new windows are up, so the screen is not empty in between.
    // A window of the old layer must not be passed again, as it would be hidden here after being
    // shown.
    if (!g_windowStack.empty()) {
        for (gui::Window* w : g_windowStack.back()) w->hide();
        for (gui::Window* w : g_windowStack.back()) w->waitUntilHidden();
    }
    g_windowStack.push_back(layer);
    g_screenStack.push_back(this);
    lcdRefresh();
    setTouchPower(true);
}

void BaseCtrl::hideWindows(bool pop) {
    // During a transition the layer below stays hidden, and the screen stack and touch power are
    // left to the method that started it.
    bool idle = g_screenTransition == 0;
    if (idle) setTouchPower(false);
    if (g_windowStack.size() > 1 && idle) {
        // Shown before the top layer is hidden, again to avoid an empty screen. With three layers,
        // index 1 is shown, then index 2 is hidden and, if pop is set, removed.
        for (gui::Window* w : g_windowStack[g_windowStack.size() - 2]) {
            w->show();
            w->waitUntilShown();
        }
    }
    if (!g_windowStack.empty()) {
        for (gui::Window* w : g_windowStack.back()) {
            w->hide();
            w->waitUntilHidden();
        }
        if (pop) g_windowStack.pop_back();
    }
    if (!g_screenStack.empty() && idle) g_screenStack.pop_back();
    lcdRefresh();
    if (idle) setTouchPower(true);
}

// closeAllScreens and runMainMenuEvent close screens through this call too, so it can run while
// g_screenTransition is 5 or 2.
void BaseCtrl::runTimeOutEvent() { show(false); }

void BaseCtrl::closeAllScreens() {
    setTouchPower(false);
    // Any value but 0 keeps hideWindows from showing each lower layer on the way down; it must be
    // 0 again before normal navigation goes on.
    g_screenTransition = 5;
    if (g_popupCtrl && g_popupCtrl->isShown()) g_popupCtrl->showWindow(false, false);
    // Holds the panel refresh, so the steps of the closing are not drawn one by one.
    setLcdRefreshEnable(0);
    // Each closing screen takes the top window layer off the stack and frees
    // its own windows. A screen opens the screens it created above itself,
    // and creates them after it registered, so the list is walked from its
    // end: the upper screen closes first, and no layer below keeps a window
    // that an earlier closing freed.
    std::vector<BaseCtrl*> list = g_ctrlList;
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->timeOutEventMark == 5) (*it)->runTimeOutEvent();
    setLcdRefreshEnable(1);
    g_screenTransition = 0;
    setTouchPower(true);
}

void BaseCtrl::runMainMenuEvent() {
    setTouchPower(false);
    setLcdRefreshEnable(0);
    if (g_popupCtrl && g_popupCtrl->isShown()) g_popupCtrl->showWindow(false, false);
    g_screenTransition = 2;
    // A copy, so the loop does not depend on changes a closing screen makes to the global stack.
    std::vector<BaseCtrl*> screens = g_screenStack;
    for (BaseCtrl* c : screens) c->runTimeOutEvent();
    g_screenTransition = 0;
    // Only the bottom layer may be left at this point. With any other count nothing is shown and
    // the size is logged.
    if (g_windowStack.size() != 1) {
        ULOG(name.c_str(), "ERR: Windows.size() = %d", static_cast<int>(g_windowStack.size()));
    } else {
        for (gui::Window* w : g_windowStack.front()) {
            w->show();
            w->waitUntilShown();
        }
    }
    // hideWindows does not pop this stack during a transition, so it is emptied here.
    g_screenStack.clear();
    setLcdRefreshEnable(1);
    setTouchPower(true);
}

// ---- option buttons ----------------------------------------------------------------

bool BaseCtrl::connectButton(gui::Window* window, const std::string& wname, int itemCount,
                             const std::vector<std::pair<std::string, std::string>>& pairs, bool logMissing,
                             int valueKind) {
    gui::Widget* w = window ? window->findWidget(wname) : nullptr;
    if (!w) {
        if (logMissing) ULOG(name.c_str(), "Not Exist Current Widget");
        return false;
    }
    auto c = std::make_unique<ButtonsConn>();
    c->widget = w;
    c->itemCount = itemCount;
    // 0 means no value widget, 1 an image and 2 a label. The value widget is found by name:
    // "volume" needs "volume-value" in the same window.
    if (valueKind != 0) {
        gui::Widget* v = window->findWidget(wname + "-value");
        if (!v) {
            // A dialog without the value widget the screen needs cannot work.
            ULOG(name.c_str(), "Not Exist Button's Label [%s %s-label]", wname.c_str(), wname.c_str());
            std::exit(0);
        }
        (valueKind == 1 ? c->imageWidget : c->labelWidget) = v;
    }
    // Empty strings are skipped, which shifts later entries: {"On", ""} and {"", "x.png"} put both
    // "On" and "x.png" at position 0. Fill a column for every option or for none, so that
    // positions match.
    for (const auto& [label, image] : pairs) {
        if (!label.empty()) c->labels.push_back(label);
        if (!image.empty()) c->images.push_back(image);
    }
    buttonsConn.push_back(std::move(c));
    return true;
}

bool BaseCtrl::setButtonsConn(gui::Window* window, const std::string& wname, int itemCount,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
    return connectButton(window, wname, itemCount, pairs, true, 0);
}

bool BaseCtrl::setButtonsConnWidthImg(gui::Window* window, const std::string& wname, int itemCount,
                                      const std::vector<std::pair<std::string, std::string>>& pairs) {
    return connectButton(window, wname, itemCount, pairs, false, 1);
}

bool BaseCtrl::setButtonsConnWidthLabel(gui::Window* window, const std::string& wname, int itemCount,
                                        const std::vector<std::pair<std::string, std::string>>& pairs) {
    return connectButton(window, wname, itemCount, pairs, false, 2);
}

void BaseCtrl::setButtonsDisConn(const std::string& wname) {
    auto it = std::find_if(buttonsConn.begin(), buttonsConn.end(),
                           [&](const auto& c) { return c->widget->getName() == wname; });
    // Removes the first entry of that name. The widget stays with its window; the entry only
    // points to it, so it must not be used once the window is freed.
    if (it != buttonsConn.end()) buttonsConn.erase(it);
}

int32_t BaseCtrl::getButtonsConnItemPos(const std::string& wname) const {
    for (const auto& c : buttonsConn)
        if (c->widget->getName() == wname) return c->itemPos;
    // An unknown name reads as 0, the same as a button at its first option.
    return 0;
}

void BaseCtrl::showOption(ButtonsConn& c) {
    // Labels and images are checked separately, as either list may be empty or shorter than
    // itemCount. A null value widget or one of another kind fails the cast and is left alone.
    if (!c.labels.empty() && c.itemPos >= 0 && c.itemPos < static_cast<int>(c.labels.size()))
        if (auto* l = dynamic_cast<gui::Label*>(c.labelWidget)) l->setText(c.labels[c.itemPos], true);
    if (!c.images.empty() && c.itemPos >= 0 && c.itemPos < static_cast<int>(c.images.size())) {
        if (auto* i = dynamic_cast<gui::Image*>(c.imageWidget)) i->setImage(c.images[c.itemPos], true);
    }
}

void BaseCtrl::setButtonsConnItemPos(const std::string& wname, int32_t pos) {
    for (auto& c : buttonsConn) {
        if (c->widget->getName() != wname) continue;
        // With itemCount 3, positions 0 to 2 are taken; 3 or -1 is logged and becomes 0. The value
        // widget is refreshed in either case.
        if (pos > c->itemCount - 1 || pos < 0) {
            ULOG(name.c_str(), "Over the Max Item Pos");
            c->itemPos = 0;
        } else {
            c->itemPos = pos;
        }
        showOption(*c);
    }
}

// ---- button images --------------------------------------------------------------------

void BaseCtrl::setButtonImages(gui::Widget* widget, const std::string& normal, const std::string& selected,
                               const std::string& pressed, const std::string& selectedPressed) {
    // A null widget or one that is not a button is ignored.
    if (auto* b = dynamic_cast<gui::Button*>(widget)) b->setImages(normal, selected, pressed, selectedPressed, true);
}

void BaseCtrl::setButtonImg(gui::Widget* widget, const std::string& base, int index) {
    char path[128];
    // Base "vol" and index 3 give "vol_03.png". A path over 127 characters is cut. Only the normal
    // image changes, so other state images set earlier stay.
    std::snprintf(path, sizeof path, "%s_%02d.png", base.c_str(), index);
    if (auto* b = dynamic_cast<gui::Button*>(widget)) b->setImage(gui::Button::Normal, path, true);
}

void BaseCtrl::setButtonImgNP(gui::Widget* widget, int index, const std::string& base) {
    char n[128], p[128];
    std::snprintf(n, sizeof n, "%s_%02d_n.png", base.c_str(), index);
    std::snprintf(p, sizeof p, "%s_%02d_p.png", base.c_str(), index);
    // The selected state shares the normal image and selected-pressed the pressed one, so
    // selection alone does not change the look.
    setButtonImages(widget, n, n, p, p);
}

void BaseCtrl::setButtonImgFixed(gui::Widget* widget, const std::string& base, bool flag) {
    char n[128], p[128];
    // With the flag, base "ok" uses "ok_n.png" and "ok_p.png"; without it, "ok.png" serves for
    // every state.
    if (flag) {
        std::snprintf(n, sizeof n, "%s_n.png", base.c_str());
        std::snprintf(p, sizeof p, "%s_p.png", base.c_str());
        setButtonImages(widget, n, n, p, p);
    } else {
        std::snprintf(n, sizeof n, "%s.png", base.c_str());
        setButtonImages(widget, n, n, n, n);
    }
}

void BaseCtrl::setButtonImgByConn(gui::Widget* widget, const std::string& base, bool flag) {
    // The option position picks the image, so call this after the position changes. At position 2,
    // base "vol" gives "vol_02.png", or the _n and _p pair with the flag; an unconnected button
    // uses 00.
    int index = widget ? getButtonsConnItemPos(widget->getName()) : 0;
    if (flag) {
        setButtonImgNP(widget, index, base);
    } else {
        char n[128];
        std::snprintf(n, sizeof n, "%s_%02d.png", base.c_str(), index);
        setButtonImages(widget, n, n, n, n);
    }
}

void BaseCtrl::setButtonImgNPByConn(gui::Widget* widget, const std::string& base) {
    setButtonImgNP(widget, widget ? getButtonsConnItemPos(widget->getName()) : 0, base);
}

// ---- language -------------------------------------------------------------------------------

void BaseCtrl::setLanguage(int code) {
    const char* theme = "default";
    int lang = 2;
    // The codes and folders match regionFolder, so the theme and the voice prompts stay in the
    // same language. An unknown code gives the default theme and language 2.
    switch (code) {
        case 1: theme = "Korea", lang = 1; break;
        case 2: theme = "default", lang = 2; break;
        case 3: theme = "Japan", lang = 3; break;
        case 12: theme = "China", lang = 12; break;
        case 16: theme = "Russia", lang = 16; break;
        default: break;
    }
    gui::ThemeManager::instance().setTheme(theme);
    gui::Translator::instance().setTargetLang(lang);
}

void BaseCtrl::setDefaultLanguage() {
    gui::ThemeManager::instance().setTheme("default");
    gui::Translator::instance().setTargetLang(2);
}

bool BaseCtrl::tinyStorageToLanguage() {
    ULOG(name.c_str(), "language = %d", g_tinyStorage.language);
    setDefaultLanguage();
    return true;
}

// ---- operations without a caller ------------------------------------------------------

BaseCtrl* BaseCtrl::findCtrlByName(const std::string& n) const {
    for (BaseCtrl* c : g_ctrlList)
        if (c->name == n) return c;
    return nullptr;
}

int BaseCtrl::runCommandAndWait(const std::string& commandLine) {
    std::vector<std::string> argv;
    std::istringstream in(commandLine);
    // Splits at white space only: quotes and other shell syntax are not interpreted, so an
    // argument cannot contain a space.
    for (std::string word; in >> word;) argv.push_back(word);
    if (argv.empty()) return -1;
    return gui::runProcess(argv);
}

void BaseCtrl::preloadImages(const std::string& folder) {
    DIR* d = bfs::opendir(folder.c_str());
    if (!d) return;
    // Takes names with ".png" anywhere in them, not just at the end.
    while (dirent* e = ::readdir(d))
        if (std::strstr(e->d_name, ".png")) gui::ImageManager::instance().acquire(folder + "/" + e->d_name);
    ::closedir(d);
}

void BaseCtrl::dumpWindowStack() const {
    std::printf("========== DebugStack ===================\n");
    for (size_t i = 0; i < g_windowStack.size(); ++i) {
        std::printf("[%zu]", i);
        for (gui::Window* w : g_windowStack[i]) std::printf(" %s", w->getName().c_str());
        std::printf("\n");
    }
}

void BaseCtrl::resetHwClock() {
    time_t now = bclock::now();
    struct tm tm {};
    localtime_r(&now, &tm);
    if (tm.tm_year + 1900 < 2015 && tm.tm_mon < 6) {
        struct tm set {};
        set.tm_year = 2015 - 1900;
        // Months count from 0, so 6 is July. A clock at 1 January 1970 becomes 1 July 2015,
        // midnight local time; tm_isdst -1 lets mktime work out summer time.
        set.tm_mon = 6;
        set.tm_mday = 1;
        set.tm_isdst = -1;
        bclock::set_time(mktime(&set));
    }
    // Runs whether or not the date was replaced, so the hardware clock takes over the system time
    // either way.
    bclock::hwclock_systohc();
    bclock::sleep_ms(1000);
    std::printf("hwclock set from the system clock\n");
}

