// The sensitivity page on the whole simulated board, as a driver meets it:
// touches through the touch FIFO open the settings from the live view (the
// recorder stops), step the three sensitivities and save them; the settings
// file holds them, the running recorder takes them in order, and "live"
// brings the live view and the recording back. Every wait is on what the
// board's programs logged, with a bound.
#include "tests/support/touch_board.h"

namespace {

using namespace testing_board;

class MenuBoard : public TouchBoard {
protected:
    MenuBoard() : TouchBoard("frontend-menus") {}
};

TEST_F(MenuBoard, SensitivitiesSavedFromTheMenuReachTheRecorderAndLiveRestartsRecording) {
    auto live = buttons("live.xml"), menu = buttons("menu_main.xml"), system = buttons("menu_system.xml"),
         sens = buttons("menu_sensitive.xml");
    start("", 240);
    // Recording runs before the settings are opened.
    size_t at = waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", 0, 120);
    ASSERT_NE(at, std::string::npos);
    // The live view takes touches once the booting popup is gone and it
    // watches the rear camera again.
    ASSERT_NE(waitLog("Report Enable", 0, 60), std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(stored(112), 3);

    touch(live["bottom_system"]);
    const size_t stop = waitLog("MSG_UI_REC_STOP", at, 30);
    ASSERT_NE(stop, std::string::npos);
    // The mode change ends once the recorder confirmed the stop.
    ASSERT_NE(waitLog("========> END", stop, 30), std::string::npos);
    // The menu's buttons work once the stop is confirmed.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    touch(menu["system"]);
    touch(system["sensitivity"]);
    touch(sens["motion"]);          // 3 -> 4
    touch(sens["park_sensitive"]);  // 2 -> 3
    touch(sens["park_sensitive"]);  // 3 -> 4
    touch(sens["drive_sensitive"]); // 2 -> 3
    const size_t before = log().size();
    touch(sens["save"]);
    const size_t motion = waitLog("MSG_UI_SET_MOTION_SENS : 4", before, 20);
    const size_t park = waitLog("MSG_UI_GSENSOR_SENSORTIVITY changed : 4", before, 20);
    const size_t drive = waitLog("MSG_UI_GSENSOR_SENSORTIVITY changed : 3", before, 20);
    ASSERT_NE(motion, std::string::npos);
    ASSERT_NE(park, std::string::npos);
    ASSERT_NE(drive, std::string::npos);
    EXPECT_LT(motion, park);
    EXPECT_LT(park, drive);
    EXPECT_EQ(stored(112), 4);
    EXPECT_EQ(stored(116), 4);
    EXPECT_EQ(stored(120), 3);
    EXPECT_NE(waitLog("settings saved", before, 10), std::string::npos);

    // Back to the system menu; its "home", then "live" on the main menu.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    touch(system["home"]);
    const size_t leave = log().size();
    touch(menu["live"]);
    ASSERT_NE(waitLog("MODE_START", leave, 30), std::string::npos);
    EXPECT_NE(waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", leave, 60), std::string::npos);
    EXPECT_NE(waitLog("READY", leave, 60), std::string::npos);
}

}  // namespace
