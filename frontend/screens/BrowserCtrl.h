// The recording browser: the closed recordings of the card by folder (all,
// NORMAL, PARK, EVENT, MANUAL, MYFOLDER), four to a page, newest page first;
// a chosen file is played by the player screen, which steps through this
// list for next and previous.
#pragma once

#include "frontend/core/BaseCtrl.h"
#include "frontend/core/InputHandOff.h"

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

class PlayerCtrl;
namespace gui {
class Menu;
class Label;
}  // namespace gui

namespace browser {
// A closed recording's or a kept copy's bare name (either case).
bool isRecordingName(const std::string& name);
// Splits "YYYYMMDD_HHMMSS_K2.avi" into "YYYY:MM:DD", "HH:MM:SS" and "K2".
bool parseFileName(const std::string& name, std::string& date, std::string& time, std::string& kind);
// Both cameras: the base name's kind letter (N, P, E, A or M, either case)
// followed by channel count 2.
bool isTwoChannel(const std::string& path);
// The local time a name was made at (the recorder names files by local
// time); false when unreadable.
bool getFileNameTime(const std::string& name, time_t& out);
// Paging over n files, four a page: the start of the last page, and the
// steps forward and back (both wrap).
int lastPageStart(int n);
int pageCount(int n);
int nextPageStart(int start, int n);
int prevPageStart(int start, int n);
// The files of a folder that the browser lists, by name (alphasort);
// with a window, only those whose name time lies in [from, to].
std::vector<std::string> listFolder(const std::string& dir, bool window = false, time_t from = 0, time_t to = 0);
// Every folder merged, ordered by base name.
std::vector<std::string> listAll();
}  // namespace browser

class BrowserCtrl : public BaseCtrl {
public:
    BrowserCtrl();

    void createTimer() override;
    void runHandleInput() override;
    void restartInputTimer() override;
    void reservedSlot3() override {}
    void reservedSlot4() override {}
    void runRecordEvent(std::string status, std::string value) override;
    void runTimeOutEvent() override { show(false); }
    bool init() override;
    bool loadDialog() override;
    void show(bool on) override;
    bool release() override;
    bool loadingCurrentWindows() override;
    void buttons_getPress(gui::Window* window, int x, int y) override;
    gui::Widget* buttons_getRelese(gui::Window* window, int x, int y) override;

    void showEventFiles(int32_t from, int32_t to);
    void onPlayNextOrPrevFile(bool next);
    PlayerCtrl* getPlayer() const { return player; }
    bool browserWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event);

    // What the screen shows (tests and the log).
    std::vector<std::string> files();
    int getPageNumber() const { return pageNumber; }
    int getPageStart() const { return pageStart; }
    gui::Window* getWindow() const { return rootWindow; }

    // Touch bands of the 480 x 272 layout: tabs above, bottom row below.
    static constexpr int kTabBand = 50;
    static constexpr int kBottomBand = 220;

private:
    void loadDirFileLists(const std::string& dir);
    void loadDirEvtFileLists(const std::string& dir, time_t from, time_t to);
    void loadAllFileLists();
    void setList(std::vector<std::string> list);
    void resetFileList();
    void fillPage(int start);
    void redraw();
    void nextPage(bool redraw);
    void prevPage(bool redraw);
    void selectTab(int tab);
    void playFileAt(int index);
    void setTypeImages(gui::Button* button, const std::string& path);
    void closePlayerAfterEnd(bool withPopup);

    gui::Window* rootWindow = nullptr;
    InputHandOff input;
    std::atomic<int32_t> inputCode{0};
    std::atomic<int32_t> pendingIndex{-1};
    sigc::connection filterConnection;
    gui::Widget* saveButton = nullptr;
    gui::Widget* bottomPageButton = nullptr;
    gui::Widget* nextPageButton = nullptr;
    gui::Widget* topPageButton = nullptr;
    gui::Widget* frontPageButton = nullptr;
    gui::Widget* tabs[6] = {};
    gui::Label* pageLabel = nullptr;
    gui::Menu* fileItems = nullptr;
    PlayerCtrl* player = nullptr;
    // fileList is read by the player's threads while the input timer relists.
    std::mutex listMutex;
    std::vector<std::string> fileList;
    int32_t pageNumber = 0;
    int32_t pageStart = 0;
    std::atomic<int32_t> currentIndex{0};
};

