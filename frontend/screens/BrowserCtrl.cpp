/*
 * Lists the card's recordings four to a page and hands a chosen one to the player. The touch
 * handler finds what was hit, holds the input, stores a code and starts the timer; runHandleInput
 * then does the slow work on the timer's thread and releases the input. The file list is shared
 * between threads under listMutex, while opening and closing the screen take g_windowMutex.
 * Closing destroys the window and clears the widget pointers but keeps the timer and the player
 * for the next opening.
 */
#include "frontend/screens/BrowserCtrl.h"

#include "common/board_fs.h"
#include "common/log.h"
#include "common/msg_ids.h"
#include "framework/dialog_manager.h"
#include "framework/mms_error.h"
#include "framework/screen.h"
#include "framework/ui_thread.h"
#include "framework/window.h"
#include "frontend/core/ModeCtrl.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"
#include "frontend/core/SystemMsgQ.h"
#include "frontend/screens/PlayerCtrl.h"
#include "frontend/screens/PopupCtrl.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <regex.h>
#include <sys/stat.h>
#include <thread>

#define PLOG(fmt, ...) ::dlog::ui_printf(name.c_str(), __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define BLOG(fmt, ...) ::dlog::ui_printf("BrowserCtrl", __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)



namespace {

// The position is the tab number. Tab 0 stands for all folders together, so its entry is empty and
// listAll starts at 1.
const char* const kFolders[6] = {"", "/mnt/SD0/NORMAL", "/mnt/SD0/PARK", "/mnt/SD0/EVENT", "/mnt/SD0/MANUAL",
                                 "/mnt/SD0/MYFOLDER"};

std::string baseName(const std::string& p) {
    auto s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

void sendSystem(int32_t id, int32_t value) {
    if (g_systemMsgQ) g_systemMsgQ->sendQ(MSGQ_SYSTEM, id, value);
}

}  // namespace

// ---- names and lists ------------------------------------------------------------------------------

namespace browser {

// Accepts names such as "20240302_090507_N2.avi" in either letter case, with exactly one digit
// after the kind letter. If the pattern does not compile, no name matches and the lists stay
// empty.
bool isRecordingName(const std::string& name) {
    static const char* const kPattern = "^[0-9]{8}_[0-9]{6}(_N|_P|_E|_A|_M)[0-9]{1}[.]avi$";
    regex_t re;
    if (regcomp(&re, kPattern, REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0) return false;
    const bool match = regexec(&re, name.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return match;
}

// Splits "20240302_090507_N2.avi" into "2024:03:02", "09:05:07" and "N2". Just the lengths of the
// first two parts are checked, not that they are digits. The outputs are left as they were when
// the result is false.
bool parseFileName(const std::string& name, std::string& date, std::string& time, std::string& kind) {
    std::string stem = name;
    auto dot = stem.rfind('.');
    if (dot != std::string::npos) stem.resize(dot);
    std::vector<std::string> parts;
    size_t from = 0;
    // Runs one step past the last character so that the final part, which no separator follows, is
    // stored too.
    for (size_t i = 0; i <= stem.size(); ++i) {
        if (i == stem.size() || stem[i] == '-' || stem[i] == '_') {
            parts.push_back(stem.substr(from, i - from));
            from = i + 1;
        }
    }
    if (parts.size() < 3 || parts[0].size() != 8 || parts[1].size() != 6) return false;
    date = parts[0].substr(0, 4) + ":" + parts[0].substr(4, 2) + ":" + parts[0].substr(6, 2);
    time = parts[1].substr(0, 2) + ":" + parts[1].substr(2, 2) + ":" + parts[1].substr(4, 2);
    kind = parts[2];
    return true;
}

bool isTwoChannel(const std::string& path) {
    const std::string b = baseName(path);
    // "YYYYMMDD_HHMMSS_K2.avi": the kind letter at 16, the channels at 17.
    if (b.size() < 18 || b[15] != '_') return false;
    const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(b[16])));
    // strchr also finds the terminating zero of its string, so a zero character has to be ruled
    // out separately.
    return std::strchr("NPEAM", kind) != nullptr && kind != '\0' && b[17] == '2';
}

// Takes a path or a bare name and sets out on success alone. The date is read from characters 0 to
// 7 and the time from 9 to 14; the character between them is not checked.
bool getFileNameTime(const std::string& name, time_t& out) {
    std::string date, time, kind;
    const std::string b = baseName(name);
    if (b.size() < 15) return false;
    const std::string d = b.substr(0, 8), t = b.substr(9, 6);
    for (char c : d + t)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    struct tm tm {};
    tm.tm_year = std::atoi(d.substr(0, 4).c_str()) - 1900;
    tm.tm_mon = std::atoi(d.substr(4, 2).c_str()) - 1;
    tm.tm_mday = std::atoi(d.substr(6, 2).c_str());
    tm.tm_hour = std::atoi(t.substr(0, 2).c_str());
    tm.tm_min = std::atoi(t.substr(2, 2).c_str());
    tm.tm_sec = std::atoi(t.substr(4, 2).c_str());
    // The recorder names by local time; let the zone's own rules say
    // whether daylight saving was in force then.
    tm.tm_isdst = -1;
    // mktime carries values that are out of range instead of refusing them: 30 February 2024
    // becomes 1 March.
    const time_t v = mktime(&tm);
    if (v < 0) return false;
    out = v;
    return true;
}

// Rounds up to whole pages of four: 9 files make 3 pages, 8 files make 2.
int pageCount(int n) { return n <= 0 ? 0 : (n + 3) / 4; }
// The index of the first file on the last page: 8 for 9 files, 4 for 8 files.
int lastPageStart(int n) { return n <= 0 ? 0 : (n % 4 == 0 ? n - 4 : n - n % 4); }
// Wraps to the first page after the last one: with 9 files, start 8 is page 3 of 3 and leads to 0.
int nextPageStart(int start, int n) {
    if (n <= 0) return 0;
    return start / 4 + 1 >= pageCount(n) ? 0 : start + 4;
}
// Wraps the other way: with 9 files, start 0 leads to 8.
int prevPageStart(int start, int n) {
    if (n <= 0) return 0;
    return start <= 0 ? lastPageStart(n) : start - 4;
}

// Returns full paths in name order. With window set, a file must also have a time in its name from
// from to to, both included; the file's own modification time plays no part.
std::vector<std::string> listFolder(const std::string& dir, bool window, time_t from, time_t to) {
    std::vector<std::string> out;
    struct dirent** names = nullptr;
    const int n = bfs::scandir(dir.c_str(), &names, nullptr, alphasort);
    // A folder that cannot be read gives an empty list, the same as one without recordings.
    if (n < 0) {
        BLOG("Empty Directory");
        return out;
    }
    for (int i = 0; i < n; ++i) {
        const std::string entry = names[i]->d_name;
        // Freed as soon as the name is copied, before the checks below can skip to the next entry.
        std::free(names[i]);
        if (entry == "." || entry == ".." || !isRecordingName(entry)) continue;
        const std::string path = dir + "/" + entry;
        struct stat st {};
        if (bfs::stat(path.c_str(), &st) != 0) {
            std::printf("stat error for %s ---> %s\n", path.c_str(), std::strerror(errno));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            std::printf("Directory : %s\n", path.c_str());
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (window) {
            time_t t = 0;
            if (!getFileNameTime(entry, t) || t < from || t > to) continue;
        }
        out.push_back(path);
    }
    std::free(names);
    return out;
}

std::vector<std::string> listAll() {
    std::vector<std::string> all;
    for (int i = 1; i < 6; ++i) {
        auto part = listFolder(kFolders[i]);
        all.insert(all.end(), part.begin(), part.end());
    }
    // Each folder's part is in order by itself; the whole is sorted again so that the folders mix
    // into one sequence.
    std::sort(all.begin(), all.end(), compareBaseName);
    return all;
}

}  // namespace browser

// ---- the screen -----------------------------------------------------------------------------------

BrowserCtrl::BrowserCtrl() {
    name = "BrowserCtrl";
    g_ctrlList.push_back(this);
    g_browserCtrl = this;
    // Made once and kept across openings. show and the playing methods use it without a null test.
    player = new PlayerCtrl();
    player->nextPrevSignal.connect(sigc::mem_fun(*this, &BrowserCtrl::onPlayNextOrPrevFile));
}

void BrowserCtrl::createTimer() {
    // The timer outlives a closing, so without this test every new opening would add another timer
    // and another connection.
    if (inputTimer) return;
    inputTimer = new MMSTimer(true);
    tracker.add(inputTimer->timeOut.connect(sigc::mem_fun(*this, &BrowserCtrl::runHandleInput)));
}

void BrowserCtrl::restartInputTimer() {
    input.start(inputTimer, [this] { inputCode = 0; });
}

void BrowserCtrl::runRecordEvent(std::string status, std::string) {
    if (status == "fps" && g_popupCtrl) g_popupCtrl->showWindow(false, false);
}

bool BrowserCtrl::loadDialog() {
    const std::string path = g_sysStat.silverSkin ? "share/silver_script/browser.xml" : "share/script/browser.xml";
    try {
        rootWindow = g_dialogManager ? g_dialogManager->loadDialog(path, g_rootWindow) : nullptr;
    } catch (const MMSError&) {
        PLOG("(%s) loading XML Error", path.c_str());
        rootWindow = nullptr;
    }
    // A dialog that did not load is a failure: there is nothing to show.
    return rootWindow != nullptr;
}

bool BrowserCtrl::init() {
    if (!rootWindow) return false;
    // The connection is kept because release has to take the handler off before it destroys the
    // window.
    gui::invoke([this] {
        filterConnection =
            rootWindow->onBeforeHandleInput.connect(sigc::mem_fun(*this, &BrowserCtrl::browserWindow_onBeforeHandleInput));
    });
    // The order must match kFolders: a tab's position here selects its folder, and position plus 1
    // is its input code.
    static const char* const tabNames[6] = {"play_list_a", "play_list_n", "play_list_p",
                                            "play_list_e", "play_list_c", "play_list_k"};
    for (int i = 0; i < 6; ++i)
        if (!(tabs[i] = rootWindow->findWidget(tabNames[i]))) return false;
    if (!(saveButton = rootWindow->findWidget("save"))) return false;
    if (!(bottomPageButton = rootWindow->findWidget("bottom_page"))) return false;
    if (!(nextPageButton = rootWindow->findWidget("next_page"))) return false;
    if (!(topPageButton = rootWindow->findWidget("top_page"))) return false;
    if (!(frontPageButton = rootWindow->findWidget("front_page"))) return false;
    if (!(fileItems = rootWindow->find<gui::Menu>("file_items"))) return false;
    if (!(pageLabel = rootWindow->find<gui::Label>("files"))) return false;
    return true;
}

// When a widget is missing the result is false, but rootWindow stays set and the timer is still
// created. show therefore goes by rootWindow and not by the result.
bool BrowserCtrl::loadingCurrentWindows() {
    if (rootWindow) {
        PLOG("Already Allocated");
        return false;
    }
    if (!loadDialog()) {
        PLOG("%s loadDialog() Error", name.c_str());
        return false;
    }
    const bool ok = init();
    if (!ok) PLOG("%s init() Error", name.c_str());
    // Each opening starts with the input free, whatever the last closing left behind.
    input.release();
    createTimer();
    enablePlayerEvent();
    enableTimeOutEvent();
    enableInputTimer();
    return ok;
}

void BrowserCtrl::show(bool on) {
    std::lock_guard<ErrorCheckMutex> lock(g_windowMutex);
    if (on) {
        g_sysStat.screenChanging = 1;
        // A screen that is already open is not loaded or listed again.
        if (!rootWindow) {
            if (g_sysStat.viewMode != 2) sendSystem(MSG_UI_SET_VIEWMODE, 2);
            loadingCurrentWindows();
            if (rootWindow) {
                showWindows(rootWindow, nullptr, nullptr, nullptr, nullptr, true, false, false, false, false);
                // Touch is switched off while all folders are read, which can take long on a full
                // card, and comes back on afterwards.
                setTouchPower(false);
                sendSystem(MSG_UI_PLAYER_READY, 0);
                sendSystem(MSG_UI_SET_LIVEWINDOW, 0);
                loadAllFileLists();
                setTouchPower(true);
            }
        }
        g_sysStat.pageSwitchPending = 0;
        return;
    }
    if (rootWindow) {
        // The player this screen opened lies above it and goes first: the
        // browser's closing takes the top window layer off the stack and
        // frees its own window, which would leave the player's closing a
        // freed window to hide. Nothing happens when the player is closed.
        player->show(false);
        sendSystem(MSG_UI_PLAYER_STOP, 0);
        sendSystem(MSG_UI_SET_VIEWMODE, g_sysStat.viewMode);
        hideWindows(true);
        // Remembered before the release, so that switching touch off and on stays paired even if
        // g_screenTransition changes in between. During a transition the touch power is left
        // alone.
        const bool idle = g_screenTransition == 0;
        if (idle) setTouchPower(false);
        release();
        if (idle) setTouchPower(true);
        // Emptied under the lock, because playing and paging read the list from other threads.
        std::lock_guard l(listMutex);
        fileList.clear();
    }
    if (g_modeCtrl) g_modeCtrl->setPlayerRunning(false);
    g_sysStat.screenChanging = 0;
}

bool BrowserCtrl::release() {
    disablePlayerEvent();
    disableTimeOutEvent();
    disableInputTimer();
    // Stopped, not deleted: deleting waits for an action still running on
    // the timer's thread, and that action may wait for the screen lock a
    // closer of this screen holds. The timer is reused at the next opening.
    if (inputTimer) inputTimer->stop();
    if (rootWindow) {
        gui::Window* w = rootWindow;
        // Hiding and disconnecting come before the destruction, so the window gets no more input
        // through this handler while it goes away.
        gui::invoke([&] {
            if (w->isShown()) w->hide();
            filterConnection.disconnect();
        });
        gui::Window::destroy(w);
        // These widgets belong to the destroyed window. Paging, redrawing and the touch handlers
        // test the pointers for null, so clearing them is what keeps a late call from using freed
        // widgets.
        rootWindow = nullptr;
        fileItems = nullptr;
        pageLabel = nullptr;
        for (auto& t : tabs) t = nullptr;
        saveButton = bottomPageButton = nextPageButton = topPageButton = frontPageButton = nullptr;
    }
    sendSystem(MSG_UI_PLAYER_STOP, 0);
    return true;
}

void BrowserCtrl::showEventFiles(int32_t from, int32_t to) {
    // Under the screen lock like show, and loaded once: a second call
    // relists instead of stacking the screen again.
    std::lock_guard<ErrorCheckMutex> lock(g_windowMutex);
    if (!rootWindow) {
        if (!loadingCurrentWindows() || !rootWindow) return;
        showWindows(rootWindow, nullptr, nullptr, nullptr, nullptr, true, false, false, false, false);
    }
    sendSystem(MSG_UI_PLAYER_READY, 0);
    sendSystem(MSG_UI_SET_LIVEWINDOW, 0);
    loadDirEvtFileLists("/mnt/SD0/EVENT", from, to);
    lcdRefresh();
    if (g_sysStat.pageSwitchPending == 1) g_sysStat.pageSwitchPending = 0;
}

// ---- listing --------------------------------------------------------------------------------------

std::vector<std::string> BrowserCtrl::files() {
    // Returns a copy, so callers can go through the list without holding the lock while they draw.
    std::lock_guard l(listMutex);
    return fileList;
}

void BrowserCtrl::resetFileList() {
    {
        std::lock_guard l(listMutex);
        fileList.clear();
    }
    pageNumber = 0;
    pageStart = 0;
    if (fileItems) fileItems->clear(false);
    if (pageLabel) pageLabel->setText("0/0", false);
}

void BrowserCtrl::setList(std::vector<std::string> list) {
    // Counted before the move, which leaves the argument's contents unspecified.
    const int n = static_cast<int>(list.size());
    {
        std::lock_guard l(listMutex);
        fileList = std::move(list);
    }
    // A new list opens on its last page, where the latest names stand: 9 files give start 8 and
    // "3/3". For an empty list the zeros set by resetFileList remain.
    if (n > 0) {
        pageStart = browser::lastPageStart(n);
        pageNumber = browser::pageCount(n);
    }
    // An empty folder is drawn too: the last tab's items must not stay up.
    redraw();
}

void BrowserCtrl::loadDirFileLists(const std::string& dir) {
    resetFileList();
    PLOG("TopDir = %s", dir.c_str());
    setList(browser::listFolder(dir));
}

void BrowserCtrl::loadDirEvtFileLists(const std::string& dir, time_t from, time_t to) {
    resetFileList();
    PLOG("TopDir = %s", dir.c_str());
    setList(browser::listFolder(dir, true, from, to));
}

void BrowserCtrl::loadAllFileLists() {
    resetFileList();
    // Needed when the screen has just opened, since no touch has selected a tab then.
    selectTab(0);
    setList(browser::listAll());
}

void BrowserCtrl::setTypeImages(gui::Button* button, const std::string& path) {
    if (!button) return;
    const std::string dir = g_sysStat.silverSkin ? "share/silver_images/browser/" : "share/images/browser/";
    const std::string stem = dir + (browser::isTwoChannel(path) ? "text_frontrear" : "text_front");
    button->setImages(stem + "_n.png", stem + "_n.png", stem + "_p.png", stem + "_p.png", false);
}

// Adds up to four items from start on, fewer on the last page. It does not clear the menu, so
// redraw does that first.
void BrowserCtrl::fillPage(int start) {
    if (!fileItems) return;
    const std::vector<std::string> list = files();
    const int n = static_cast<int>(list.size());
    for (int i = start; i < start + 4 && i < n; ++i) {
        if (i < 0) continue;
        std::string date, time, kind;
        browser::parseFileName(baseName(list[static_cast<size_t>(i)]), date, time, kind);
        const int item = fileItems->addItem(false);
        setTypeImages(dynamic_cast<gui::Button*>(fileItems->getItemWidget(item, "type")), list[static_cast<size_t>(i)]);
        if (auto* l = dynamic_cast<gui::Label*>(fileItems->getItemWidget(item, "prefix"))) l->setText(date, false);
        if (auto* l = dynamic_cast<gui::Label*>(fileItems->getItemWidget(item, "surfix"))) l->setText(time, false);
        // The item keeps its index in the whole list, not its row: the first item of page 3 stores
        // "8". On release, buttons_getRelese reads it back.
        fileItems->setItemData(item, std::to_string(i));
    }
}

void BrowserCtrl::redraw() {
    const int n = static_cast<int>(files().size());
    if (fileItems) fileItems->clear(false);
    fillPage(pageStart);
    if (pageLabel) pageLabel->setText(std::to_string(pageNumber) + "/" + std::to_string(browser::pageCount(n)), false);
    if (rootWindow) gui::Screen::instance().update();
}

// Wraps after the last page. doRedraw is false for the steps in between when several pages are
// turned, so the screen is drawn once.
void BrowserCtrl::nextPage(bool doRedraw) {
    const int n = static_cast<int>(files().size());
    if (n == 0) return;
    pageStart = browser::nextPageStart(pageStart, n);
    pageNumber = pageStart / 4 + 1;
    if (doRedraw) redraw();
}

void BrowserCtrl::prevPage(bool doRedraw) {
    const int n = static_cast<int>(files().size());
    if (n == 0) return;
    pageStart = browser::prevPageStart(pageStart, n);
    pageNumber = pageStart / 4 + 1;
    if (doRedraw) redraw();
}

void BrowserCtrl::selectTab(int tab) {
    if (tab < 0 || tab > 5 || !tabs[tab]) return;
    tabs[tab]->setSelected(true, false);
}

// ---- input ----------------------------------------------------------------------------------------

bool BrowserCtrl::browserWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event) {
    // Touches are swallowed while an action is pending or running, so inputCode and pendingIndex
    // are not overwritten under it.
    if (input.busy()) return true;
    gui::Widget* w = handleTouchInput(window, event);
    if (!w) {
        // A list item released: played from the input timer's thread.
        if (pendingIndex >= 0) {
            input.hold();
            inputCode = 12;
            restartInputTimer();
        }
        return true;
    }
    input.hold();
    // Codes 1 to 6 are the tabs, 7 to 10 the page buttons and 11 the save button; 12, set above,
    // is a list item. runHandleInput must use the same numbers.
    int code = 0;
    for (int i = 0; i < 6; ++i)
        if (w == tabs[i]) code = i + 1;
    if (w == bottomPageButton) code = 7;
    else if (w == nextPageButton) code = 8;
    else if (w == topPageButton) code = 9;
    else if (w == frontPageButton) code = 10;
    else if (w == saveButton) code = 11;
    inputCode = code;
    // With code 0 the timer is not started, so nothing else would release the input held above.
    if (code != 0) restartInputTimer();
    else input.release();
    return true;
}

// Marks what lies under the finger; buttons_getRelese later accepts a widget only if it is marked.
// Nothing is marked while a popup is up or an action is running.
void BrowserCtrl::buttons_getPress(gui::Window*, int x, int y) {
    if (input.busy() || (g_popupCtrl && g_popupCtrl->isPopupActive()) || !rootWindow) return;
    gui::Widget* bottom[5] = {saveButton, bottomPageButton, nextPageButton, topPageButton, frontPageButton};
    if (y >= kBottomBand)
        for (auto* b : bottom)
            if (b) b->setSelected(b->getGeometry().contains(x, y), true);
    if (y <= kTabBand) {
        int hit = -1;
        for (int i = 0; i < 6; ++i)
            if (tabs[i] && tabs[i]->getGeometry().contains(x, y)) hit = i;
        // A press between the tabs changes nothing, so the current tab stays selected.
        if (hit >= 0)
            for (int i = 0; i < 6; ++i)
                if (tabs[i]) tabs[i]->setSelected(i == hit, true);
    }
    if (y >= kTabBand && y <= kBottomBand && fileItems)
        for (int i = 0; i < fileItems->getSize(); ++i)
            if (fileItems->getItemGeometry(i).contains(x, y)) fileItems->setItemSelected(i, true, true);
}

// Returns the tab or button released, or null. A list item also gives null, but leaves its index
// in pendingIndex, which is how the caller tells it from a touch that hit nothing.
gui::Widget* BrowserCtrl::buttons_getRelese(gui::Window*, int x, int y) {
    if ((g_popupCtrl && g_popupCtrl->isPopupActive()) || !rootWindow) return nullptr;
    gui::Widget* pressed = nullptr;
    // Cleared on each release, so an item from an earlier touch is not played again.
    pendingIndex = -1;
    for (int i = 0; i < 6 && !pressed; ++i) {
        if (tabs[i] && tabs[i]->getGeometry().contains(x, y) && tabs[i]->isSelected()) {
            pressed = tabs[i];
            playClick(true);
            for (int k = 0; k < 6; ++k)
                if (k != i && tabs[k]) tabs[k]->setSelected(false, true);
        }
    }
    gui::Widget* bottom[5] = {saveButton, bottomPageButton, nextPageButton, topPageButton, frontPageButton};
    if (!pressed) {
        for (auto* b : bottom)
            if (b && b->getGeometry().contains(x, y) && b->isSelected()) {
                pressed = b;
                playClick(true);
                break;
            }
        for (auto* b : bottom)
            if (b) b->setSelected(false, true);
    }
    if (fileItems) {
        for (int i = 0; i < fileItems->getSize(); ++i) {
            if (fileItems->getItemGeometry(i).contains(x, y) && fileItems->isItemSelected(i)) {
                pressed = nullptr;
                playClick(true);
                const std::string data = fileItems->getItemData(i);
                char* end = nullptr;
                const long v = std::strtol(data.c_str(), &end, 10);
                // The whole text must be a number of 0 or more; anything else leaves pendingIndex
                // at -1 and nothing is played.
                if (!data.empty() && *end == '\0' && v >= 0) pendingIndex = static_cast<int32_t>(v);
            }
            fileItems->setItemSelected(i, false, true);
        }
    }
    return pressed;
}

// Runs on the timer's thread with the input still held, so folder reads and the start of the
// player do not block the touch handler.
void BrowserCtrl::runHandleInput() {
    const int code = inputCode;
    if (code == 11) {
        show(false);
    } else if (code == 1) {
        loadAllFileLists();
    } else if (code >= 2 && code <= 6) {
        // Code 2 selects tab 1 and lists kFolders[1], and so on up to code 6.
        selectTab(code - 1);
        loadDirFileLists(kFolders[code - 1]);
    } else if (code == 7 || code == 9) {
        // Turns three pages, forward for 7 and back for 9, and draws just the third. The wrap
        // applies at each step: with 3 pages the same page comes up again.
        for (int i = 0; i < 3; ++i) code == 7 ? nextPage(i == 2) : prevPage(i == 2);
    } else if (code == 8) {
        nextPage(true);
    } else if (code == 10) {
        prevPage(true);
    } else if (code == 12) {
        // Takes the index and clears it in one step, so it is used once.
        const int index = pendingIndex.exchange(-1);
        if (index >= 0) playFileAt(index);
    }
    lcdRefresh();
    // Comes last on every path, including after the screen has closed; without it no further touch
    // would be taken.
    input.release([this] { inputCode = 0; });
}

// ---- playing --------------------------------------------------------------------------------------

void BrowserCtrl::playFileAt(int index) {
    std::string path;
    {
        // The path is copied under the lock: the list may be emptied by
        // another thread while the player starts.
        std::lock_guard l(listMutex);
        // The index was stored when the finger was lifted, and the list may have been replaced or
        // emptied since.
        if (index < 0 || index >= static_cast<int>(fileList.size())) {
            PLOG("no file at %d", index);
            return;
        }
        path = fileList[static_cast<size_t>(index)];
    }
    // onPlayNextOrPrevFile counts on from this index.
    currentIndex = index;
    if (path.find(".avi") == std::string::npos && path.find(".AVI") == std::string::npos) return;
    if (g_popupCtrl) g_popupCtrl->showloadingWindow(10);
    player->show(true);
    player->startPlayFile(path);
}

void BrowserCtrl::closePlayerAfterEnd(bool withPopup) {
    player->leavePlayer();
    if (g_modeCtrl) g_modeCtrl->setPlayerRunning(false);
    // Keeps refreshing while the popup is up, but at most 300 times, so a popup that does not
    // close cannot hold the thread here.
    if (withPopup && g_popupCtrl)
        for (int i = 0; i < 300 && g_popupCtrl->isPopupActive(); ++i) lcdRefresh();
    restartDisplayTimer();
}

void BrowserCtrl::onPlayNextOrPrevFile(bool next) {
    // During a mode change no further file is started; the player and this screen both close.
    if (g_modeCtrl && g_modeCtrl->isModeChanging()) {
        player->leavePlayer();
        show(false);
        return;
    }
    std::string path;
    int i;
    {
        std::lock_guard l(listMutex);
        const int n = static_cast<int>(fileList.size());
        if (next) {
            // May become n, one past the last file, which leaves path empty and ends playback
            // below: with 9 files, index 8 leads to 9.
            i = std::min(currentIndex.load() + 1, n);
        } else {
            // Stops at 0, so going back from the first file plays it again.
            i = std::max(currentIndex.load() - 1, 0);
        }
        currentIndex = i;
        if (i < n) path = fileList[static_cast<size_t>(i)];
    }
    if (next && path.empty()) {
        if (g_popupCtrl) g_popupCtrl->showloadingWindow(1);
        PLOG("Next End");
        closePlayerAfterEnd(true);
        return;
    }
    struct stat st {};
    // The file may have been deleted since the folder was listed, and an empty list leaves no path
    // when going back. Both close the player.
    if (path.empty() || bfs::stat(path.c_str(), &st) != 0) {
        if (next && g_popupCtrl) g_popupCtrl->showloadingWindow(1);
        PLOG("Not Exist File");
        closePlayerAfterEnd(next);
        return;
    }
    PLOG("%s", path.c_str());
    // Looks the index up again under the lock and checks its range, since the lock was given up
    // after the path was copied.
    playFileAt(i);
}
