// The lane-departure page: the warning on or off, its speed class, and the
// calibration screen in the automatic ("auto") or manual ("man") mode. The
// calibration needs live video while the menus run with recording stopped:
// the page restarts recording before it opens the calibration and takes the
// recorder's "ready", "drive" and "parking" over from the live view while it
// is loaded; leaving it stops recording again, or hands those events back.
#pragma once

#include "frontend/menus/MenuPage.h"

#include <atomic>

class CalibLdwsCtrl;

class MenuLdwsCtrl : public MenuPage {
public:
    MenuLdwsCtrl();

    enum Index { OnOff = 0, Speed, Auto, Man, Save, Home, Refresh, None };

    void show(bool on) override;
    void runRecordEvent(std::string status, std::string value) override;
    void runTimeOutEvent() override;
    void getSysInfo() override;
    void setSysInfo() override;
    bool loadingCurrentWindows() override;
    void buttons_getPress(gui::Window* window, int x, int y) override;

    // Hands an action to the input timer's thread without a touch; false when
    // the page stayed busy for the whole wait (about 255 ms).
    bool postInput(int index);
    void onTinyDefSavingThread();

    CalibLdwsCtrl* calibCtrl() const { return calib; }
    bool sawReady() const { return readySeen; }
    bool sawDrive() const { return driveSeen; }
    bool sawParking() const { return parkingSeen; }
    int warningOn() const { return onValue; }
    // How many times the calibration went to the tiny storage.
    int tinySaves() const { return tinySaveCount; }

    // How long the page waits for recording to run before the calibration
    // opens: checks of 100 ms (tests may shorten it).
    int recordWaitChecks = 151;

protected:
    void runHandleInput() override;

private:
    void refreshDependent();
    void showSetLdwsPopup();
    void openCalibration(bool automatic);
    bool mayPress(int index) const;

    std::atomic<bool> readySeen{false}, driveSeen{false}, parkingSeen{false};
    std::atomic<int> onValue{0};
    std::atomic<int> tinySaveCount{0};
    CalibLdwsCtrl* calib = nullptr;
    MMSTimer tinyTimer{true};
};
