// The modal popup service of frontend: notices, yes/no questions and the
// loading animation, one popup at a time, inside the popup frame.
//
// Threads. Every change of the popup state (the dialog loaded, the flags,
// the button connections, the count-down label) and every window call is
// made on the UI thread, under mutex, in the *Here operations below; a
// popup operation called on another thread hands its work to the UI thread
// and waits for it (gui::invoke), then polls active on its own thread. The
// timers' handlers post their work there too. onParking and onEventCount
// are emitted on the UI thread only. A closing for a hide that a newer
// popup has overtaken does nothing (generation).
#pragma once

#include "framework/dialog_manager.h"
#include "framework/mms_timer.h"
#include "framework/window.h"
#include "frontend/core/AppRecord.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <sigc++/sigc++.h>
#include <string>

class PopupCtrl {
public:
    PopupCtrl(gui::DialogManager* dialogManager, gui::Window* dialogHandle);
    ~PopupCtrl();

    bool loadDialog();
    bool init();
    void setSilverTheme(bool on) { silver = on; }

    // Queries.
    bool isPopupActive();  // sleeps 10 ms first
    bool isYesReleased() const { return yesReleased; }
    bool isNoReleased() const { return noReleased; }
    bool isRearCameraPopup() const { return rearCameraPopup; }
    int32_t getLanguageChoice() const { return languageChoice; }
    bool isShown() const;

    // Showing and hiding.
    void showWindow(bool show, bool withChild);
    bool loadChildPopupDialog(const std::string& path);
    bool formatNotiloadChildPopupDialog(const std::string& path);
    bool showloadingWindow(int duration);
    void showPopupFrame(bool show);
    void setParkingPopupDuration(int duration);

    // Notices.
    bool popup_booting(int duration);
    bool popup_c1_booting(int duration);
    bool popup_set_factory(int duration);
    bool popup_in_mmc(int duration);
    bool popup_set_ldws(int duration);
    bool popup_stop_drive(int duration);
    bool popup_start_drive(int duration);
    bool popup_keep_empty(int duration);
    bool popup_keep_replace(int duration);
    bool popup_keep(int duration);
    bool popup_gps_conn(int duration);
    bool popup_mmc_error(int duration);
    bool popup_check_mmc_empty(int duration);
    bool popup_check_mmc(int duration);
    bool popup_rcam_out(int duration);
    bool popup_rcam_in(int duration);
    bool popup_lcd_off(int duration);
    bool popup_protect_shutdown(int duration);
    bool popup_tvout(int duration);
    bool popup_mycar_guide(int duration);
    bool popup_parking(int duration);
    bool popup_parking_mode(int duration, int cutVoltOff);
    bool popup_shutdown(int duration, int kind);
    bool popup_use_general(int duration, const std::string& imagePath);
    bool popup_save_check(int duration, bool wait);
    bool popup_save_reboot(int duration, bool wait);
    bool popup_start_format(int duration);
    // Yes/no questions; the answer is read with isYesReleased afterwards.
    bool popup_mmc_data(int duration);
    bool popup_mmc_ratio(int duration);
    bool popup_factory_reset(int duration);
    bool popup_damage_ffat(int duration);
    bool popup_keep_full(int duration);
    bool show_format_Window(int duration);
    bool show_event_Window(int duration, int count);
    bool popup_voltage_cut(int duration, const std::string& text1, const std::string& text2,
                           const std::string& imagePath);
    bool show_park_rec_Window(int duration);
    bool showLangOptionWindow();

    // Slots.
    void onYesRelease(gui::Widget* w);
    void onNoRelease(gui::Widget* w);
    void onLanguageRelease(gui::Widget* w);
    bool popupWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event);
    void onPopupWindowHide(gui::Window* window);
    void hideTimeOut();
    void refreshTimeOut();
    void updateTimeOut();
    void evtCountWindow();
    void countdownTimeOut();

    // true when a parking popup shows (and on every press on it), false when it closes.
    sigc::signal<void, bool> onParking;
    // true when the event-count popup was answered yes; false when it closes.
    sigc::signal<void, bool> onEventCount;

    // Fields.
    std::string name = "PopupCtrl";
    std::atomic<int32_t> duration{0};
    gui::DialogManager* dialogManager;
    gui::Window* dialogHandle;
    std::atomic<bool> yesReleased{false};
    std::atomic<bool> noReleased{false};
    std::atomic<bool> active{false};
    std::atomic<bool> rearCameraPopup{false};
    std::atomic<int32_t> languageChoice{0};
    std::atomic<int32_t> countdown{10};
    std::atomic<bool> silver{false};
    // The popup lock: held by the UI thread around every state change.
    std::recursive_mutex mutex;
    std::unique_ptr<MMSTimer> hideTimer;
    std::unique_ptr<MMSTimer> refreshTimer;
    gui::Window* popupWindow = nullptr;
    std::atomic<gui::Window*> childWindow{nullptr};
    std::atomic<gui::Window*> formatWindow{nullptr};
    gui::Window* loadingWindow = nullptr;
    gui::Image* loadingImage = nullptr;
    std::unique_ptr<MMSTimer> loadingTimer;
    std::unique_ptr<MMSTimer> eventTimer;
    std::unique_ptr<MMSTimer> countdownTimer;
    std::atomic<int32_t> eventPopupPressed{0};

private:
    enum class Kind { Notice, YesNo, NoOnly, Language };
    // What a popup operation adds to its dialog before it is shown, and after.
    struct Extra {
        std::function<void(gui::Window*)> fill;
        bool parking = false;     // emits onParking(true) once shown
        bool rearCamera = false;  // sets rearCameraPopup once shown
    };
    // Waits for the previous popup (closing it), then loads, fills and shows
    // the dialog. False when it is not shown.
    bool present(const char* op, const std::string& stem, Kind kind, bool bothSkins, int seconds,
                 const Extra& extra);
    bool present(const char* op, const std::string& stem, Kind kind, bool bothSkins, int seconds) {
        return present(op, stem, kind, bothSkins, seconds, Extra());
    }
    bool presentPath(const char* op, const std::string& path, Kind kind, int seconds, const Extra& extra);
    // One try of it on the UI thread: -1 the previous popup is still up.
    int presentHere(const char* op, const std::string& path, Kind kind, int seconds, const Extra& extra);
    std::string dialogPath(const std::string& stem, bool bothSkins) const;
    void showWindowHere(bool show, bool withChild);
    // The closing work (UI thread, under mutex).
    void onHide();
    // The closing chain's end: closes unless a newer popup came meanwhile.
    void closeAfterHide();
    // A yes or no button was released.
    void answer(std::atomic<bool>& released);
    // Polls isPopupActive until it clears; false (logged) when it does not
    // within the bound. Never waits on the UI thread.
    bool waitPopupEnd(const char* op, int boundMs);

    // The current dialog's widgets and button connections (UI thread).
    gui::Label* countdownLabel = nullptr;
    sigc::connection yesConn, noConn, langConn[3];
    bool lastLoadBadFile = false;
    // Counts the popups shown; the closing chain closes only the one that hid.
    uint64_t generation = 0;
    uint64_t hiddenGeneration = 0;
};
