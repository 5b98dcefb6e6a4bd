// The lane calibration screen: over the live front image it shows the top
// line, the bottom line (the bonnet's edge) and the two tire marks, built
// from seven dialog windows. In the manual mode the user moves them with
// the arrow buttons; in the automatic mode the recorder's lane finder
// measures the tire marks (7008 and the lane result in shared memory). A
// save stores the region, switches the warning on and sends the region to
// the recorder.
#pragma once

#include "frontend/core/BaseCtrl.h"
#include "frontend/core/InputHandOff.h"
#include "frontend/menus/CalibLdwsModel.h"

#include <array>
#include <atomic>
#include <mutex>
#include <sigc++/sigc++.h>
#include <string>

class CalibLdwsCtrl : public BaseCtrl {
public:
    CalibLdwsCtrl();
    ~CalibLdwsCtrl();

    enum Index {
        Home = 0, Back, Bonnet, Vanish, Tire, LTire, RTire, Left, Right, Up, Down, Function,
        Complete = 13, Redraw = 14, None = 15
    };
    enum WindowId { Top = 0, Body, Selection, TopLine, BottomLine, LeftTire, RightTire, WindowCount };

    void createTimer() override;
    void runHandleInput() override;
    void restartInputTimer() override;
    void reservedSlot3() override {}
    void reservedSlot4() override {}
    void runRecordEvent(std::string, std::string) override {}
    void getSysInfo() override;
    void runTimeOutEvent() override;
    bool init() override;
    bool loadDialog() override;
    void show(bool on) override;
    bool release() override;
    bool loadingCurrentWindows() override;
    void buttons_getPress(gui::Window* window, int x, int y) override;

    void setCalibMode(bool automatic) { automaticMode = automatic; }
    // Validates and stores the edit model, switches the warning on, writes
    // the settings file and sends the region; false when nothing changed.
    bool setSysInfoT(bool withPopup);
    // Hands an action to the input timer's thread; false when the screen
    // stayed busy for the whole wait (about 255 ms).
    bool postInput(int index);

    // The poll of the automatic calibration (poll timer's thread).
    void onCalibrationPoll();
    void startAutoCalibration();

    bool isLoaded() const { return windows[Top].load() != nullptr; }
    // An action is pending or still running (it may go on after the screen
    // has closed itself).
    bool isBusy() const { return input.busy() || acting.load(); }
    bool isRunning() const { return running.load(); }
    bool savedSinceLoad() const { return saved.load(); }
    // The saved mark, taken once: the page copies a saved calibration into
    // the tiny storage once per save.
    bool takeSaved() { return saved.exchange(false); }
    gui::Window* window(WindowId id) const { return windows[id].load(); }
    CalibLdwsModel model() const;
    // Where a model position lies on the LCD: the model counts in panel
    // pixels of twice the lane frame (800 x 480), the LCD is 480 x 272.
    static int toLcdX(int v);
    static int toLcdY(int v);
    static int fromLcdX(int v);

    // The dialog files, in loading order.
    static const std::array<const char*, WindowCount>& dialogFiles();
    // The image files the screen gives back when it is released.
    static std::vector<std::string> imageTable();

    sigc::signal<void> calibClosed;
    sigc::signal<void> calibTimedOut;

    // How long the poll waits between reads of the lane result, and how many
    // tries it makes for one consistent copy (tests may shorten the period).
    int pollPeriodMs = 1000;

private:
    bool menuWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event);
    void pressTopButtons(int x, int y);
    gui::Widget* releaseTopButtons(int x, int y);
    int indexOf(gui::Widget* w) const;
    void setTitleImage(const std::string& file);
    void setArrowButtonsVisible(bool left, bool right, bool up, bool down, bool function);
    void setArrowImages();
    void showSelectionBar(bool show);
    void showLines(bool top, bool bottom, bool show);
    void showTireMarks(bool left, bool right, bool show);
    void placeLines();
    void placeMarks(bool withOffsets);
    void drawTireMarks();
    void setTireImage(WindowId id, int offset);
    void leaveToLiveView();
    void leaveToPage();
    void cancelAutoCalibration();
    void stopPoll();
    void startPoll();
    void sendRegion(const SysInfo& s);
    bool shown(WindowId id) const;
    bool releaseHere();
    // The steps of an action on the input timer's thread.
    bool openForInput();
    // Runs the action of a button; false when it closed the screen.
    bool act(int index);
    void leaveHome();
    // Back: starts the first automatic calibration, goes back to the
    // selection bar, or leaves to the page below (false).
    bool stepBack();
    void startFirstCalibration();
    void showSelection();
    void editBottomLine();
    void editTopLine();
    void editTireMarks();
    void editTireMark(bool leftMark);
    void moveSideways(bool toLeft);
    void moveLines(bool upward);
    void toggleArrowMode();
    void completeCalibration();

    std::atomic<bool> running{false};
    std::atomic<bool> saved{false};
    std::atomic<bool> automaticMode{false};
    std::atomic<int> pendingIndex{None};
    InputHandOff input;
    std::atomic<bool> acting{false};
    MMSTimer* pollTimer = nullptr;
    sigc::connection pollConnection;
    // The region was sent to the recorder for a calibration but not stored.
    std::atomic<bool> regionSentUnsaved{false};
    // The recorder completed: the measured marks are in the model and wait
    // for the screen to take them.
    std::atomic<bool> completionPending{false};

    gui::Widget* left = nullptr;
    gui::Widget* right = nullptr;
    gui::Widget* up = nullptr;
    gui::Widget* down = nullptr;
    gui::Widget* function = nullptr;
    gui::Widget* commonHome = nullptr;
    gui::Widget* commonBack = nullptr;
    std::array<gui::Widget*, 5> selection{};
    std::array<std::atomic<gui::Window*>, WindowCount> windows{};
    sigc::connection bodyFilter, selectionFilter;

    mutable std::mutex modelMutex;
    CalibLdwsModel m;
    std::vector<std::string> held;
};
