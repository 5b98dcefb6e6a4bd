// The player screen: laid over the recorder's decoded picture, it shows the
// file name, the elapsed and total time and a progress bar, and offers back,
// previous file, play/pause, next file, keep and front/rear.
#pragma once

#include "frontend/core/BaseCtrl.h"
#include "frontend/core/InputHandOff.h"

#include <atomic>
#include <mutex>
#include <sigc++/sigc++.h>
#include <string>

namespace gui {
class Label;
}

namespace player {
// "%02d:%02d" of a play time in seconds (negative reads 00:00).
std::string timeText(int32_t seconds);
// The play time of a file: frames times the microseconds per frame.
int32_t totalSeconds(uint32_t microSecPerFrame, int32_t frames);
// A position from the recorder taken as a percentage: clamped to 0-100.
int32_t clampPosition(long value);
// Elapsed seconds at a position.
int32_t elapsedSeconds(int32_t position, int32_t total);
// The bar's width in pixels at a position, and the ball's x.
int32_t barWidth(int32_t position);
int32_t ballX(int32_t position);
inline constexpr int32_t kBarMax = 400;
inline constexpr int32_t kBarMin = 4;
inline constexpr int32_t kBallOffset = -4;
// Whether a touch on the buttons is taken: while playing, not in the first
// second nor the last two; a file whose length is not known (total 0) can
// always be controlled, so it can always be left.
bool controlsTakeTouch(bool playing, int32_t total, int32_t current);
}  // namespace player

class PlayerCtrl : public BaseCtrl {
public:
    PlayerCtrl();

    void createTimer() override;
    void runHandleInput() override;
    void restartInputTimer() override;
    void reservedSlot3() override {}
    void reservedSlot4() override {}
    void runRecordEvent(std::string status, std::string value) override;
    void runTimeOutEvent() override;
    bool init() override;
    bool loadDialog() override;
    void show(bool on) override;
    bool release() override;
    bool loadingCurrentWindows() override;

    void startPlayFile(const std::string& path);
    void leavePlayer();
    void togglePause();
    void setPlaying(bool on);
    void pollPosition();

    bool bodyWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event);
    bool bottomWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event);

    sigc::signal<void, bool> nextPrevSignal;

    // State the screen shows (tests).
    bool isPlaying() const { return playing; }
    int32_t getTotalSeconds() const { return totalSecs; }
    int32_t getCurrentSeconds() const { return currentSecs; }
    const std::string& getCurrentPath() const { return currentPath; }
    gui::Window* getBottomWindow() const { return bottomWindow; }

    std::atomic<bool> foundInKeepFolder{false};
    std::atomic<bool> isKept{false};

private:
    void updatePlayButton(bool redraw = false);
    void setControlsHidden(bool hidden);
    void waitInputIdle();
    bool loadDialogOneTime();
    bool initBottomWindow();
    void pressButtons(int x, int y);
    gui::Widget* releaseButtons(int x, int y);
    // Runs window work on the UI thread while this screen's windows live.
    void onScreen(std::function<void()> fn);
    void showUnplayable();

    std::mutex mutex;
    std::atomic<gui::Widget*> handledWidget{nullptr};
    std::atomic<int32_t> frameCount{0};
    std::atomic<uint32_t> microSecPerFrame{0};
    std::atomic<int32_t> fileChangeRequested{0};
    // The recorder opened the current file ("fps" came since it was asked
    // for): an end before that is a file that cannot be played.
    std::atomic<bool> fileOpened{false};
    gui::Window* topWindow = nullptr;
    gui::Window* bodyWindow = nullptr;
    gui::Window* bottomWindow = nullptr;
    gui::Window* progressWindow = nullptr;
    uint64_t bodySerial = 0;
    gui::Label* fileNameLabel = nullptr;
    gui::Label* currTimeLabel = nullptr;
    gui::Label* allTimeLabel = nullptr;
    gui::Widget* barWidget = nullptr;
    gui::Widget* ballWidget = nullptr;
    InputHandOff input;
    gui::Widget* buttons[6] = {};  // back, rewind, play, wind, keep, toggle
    sigc::connection bodyFilterConnection, bottomFilterConnection;
    MMSTimer* pollTimer = nullptr;
    std::string currentPath;
    std::atomic<bool> controlsShown{true};
    std::atomic<bool> playing{false};
    std::atomic<bool> twoChannel{false};
    std::atomic<int32_t> totalSecs{0};
    std::atomic<int32_t> currentSecs{0};
};
