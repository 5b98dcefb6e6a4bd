// The shutdowns on the whole simulated board, as the driver sees them: the
// power key, the ignition going off with parking recording switched off, and
// a rear camera plugged in each put their own picture into the shutdown
// popup. board-viewer's PNG of the screen is compared with the popup frame
// and the picture where popup_main.xml and popup_shutdown.xml place them.
// The tap that switches parking recording off on the live view clicks.
#include "tests/support/dialog_screen.h"
#include "tests/support/touch_board.h"

#include <array>

namespace {

using namespace testing_board;
using namespace testing_screen;

constexpr std::array<const char*, 3> kPictures{"popup_shutdown.png", "popup_parking_shutdown.png",
                                               "popup_rcam_in_restart.png"};

class ShutdownScreenBoard : public TouchBoard {
protected:
    ShutdownScreenBoard() : TouchBoard("frontend-shutdown-screen") {}

    // Pixels of the popup frame that differ from the frame with the picture
    // drawn into it.
    int mismatchesWith(const Picture& shot, const std::string& picture, Rect* frameRect = nullptr) {
        Dialog frame, child;
        EXPECT_TRUE(read_dialog(std::string(INSTALL_DIR) + "/share/script/popup_main.xml", 0, 0, &frame));
        EXPECT_TRUE(read_dialog(std::string(INSTALL_DIR) + "/share/script/popup_shutdown.xml", frame.window.rect.x,
                                frame.window.rect.y, &child));
        Piece f = frame.window, c = child.window;
        f.image = std::string(INSTALL_DIR) + "/" + f.image;
        c.image = std::string(INSTALL_DIR) + "/share/images/popup/" + picture;
        const Picture want = expected_screen(0, {f, c});
        // Where the picture is opaque the screen shows it whatever lies under
        // the popup (its rounded corners let the live view through).
        int iw = 0, ih = 0;
        const std::vector<uint8_t> alpha = image_alpha(c.image, &iw, &ih);
        const Rect r = c.rect;
        if (frameRect) *frameRect = r;
        EXPECT_EQ(iw, r.w) << c.image;
        EXPECT_EQ(ih, r.h) << c.image;
        if (shot.w != W || shot.h != H || r.w <= 0 || iw != r.w || ih != r.h) return -1;
        int n = 0, opaque = 0;
        for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x) {
                if (alpha[static_cast<size_t>(y) * iw + x] != 255) continue;
                ++opaque;
                n += !near(shot.at(r.x + x, r.y + y), want.at(r.x + x, r.y + y));
            }
        EXPECT_GT(opaque, r.w * r.h / 2) << c.image;
        return n;
    }

    // Once the shutdown has begun: the first of the pictures the screen
    // shows in the popup frame, looked at until the board has gone (and once
    // more after); "" when none.
    std::string shutdownPicture(int boundSeconds) {
        if (waitLog("requestShutDown", 0, boundSeconds) == std::string::npos) return "";
        const std::string png = (dir / "shutdown.png").string();
        for (int i = 0; i < boundSeconds * 4; ++i) {
            const bool gone = ended();
            std::string error;
            const Picture shot = viewScreen(BOARD_VIEWER_PROGRAM, root.string(), png, &error);
            EXPECT_EQ(error, "");
            for (const char* p : kPictures)
                if (mismatchesWith(shot, p) == 0) return p;
            if (gone) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        ADD_FAILURE() << "no shutdown picture on the screen (last: " << png << ")";
        return "";
    }

    // Whether the launcher has ended by itself (without waiting).
    bool ended() {
        int st = 0;
        if (pid > 0 && ::waitpid(pid, &st, WNOHANG) == pid) pid = -1;
        return pid <= 0;
    }
};

// The three pictures are told apart by the comparison itself.
TEST_F(ShutdownScreenBoard, ThePicturesDifferFromEachOther) {
    for (const char* a : kPictures) {
        Rect r;
        Picture drawn;
        {
            Dialog frame;
            ASSERT_TRUE(read_dialog(std::string(INSTALL_DIR) + "/share/script/popup_main.xml", 0, 0, &frame));
            Piece f = frame.window, c = frame.window;
            f.image = std::string(INSTALL_DIR) + "/" + f.image;
            c.image = std::string(INSTALL_DIR) + "/share/images/popup/" + a;
            drawn = expected_screen(0, {f, c});
        }
        for (const char* b : kPictures) {
            const int n = mismatchesWith(drawn, b, &r);
            if (a == b)
                EXPECT_EQ(n, 0) << a;
            else
                EXPECT_GT(n, r.w * r.h / 50) << a << " and " << b << " look alike";
        }
    }
}

TEST_F(ShutdownScreenBoard, ThePowerKeyShowsTheShutdownPicture) {
    start("0 wait EVT FILES = \n10 micom powerkey 1\n", 150);
    EXPECT_EQ(shutdownPicture(150), "popup_shutdown.png");
    EXPECT_NE(log().find("m3PowerKeyCallback"), std::string::npos);
    EXPECT_TRUE(ended() || waitLauncherEnd(120));
}

TEST_F(ShutdownScreenBoard, ATapClicksAndIgnitionOffWithoutParkingShowsTheParkingShutdownPicture) {
    // The ignition goes off long after the first drive; the test's taps
    // come first.
    start("0 wait EVT FILES = \n0 wait System time has been changed!\n45 micom acc 0\n", 180);
    ASSERT_NE(waitLog("System time has been changed!", 0, 120), std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(8));
    auto clicks = [this] {
        int n = 0;
        const std::string s = readFile(root / "log/standins.log");
        for (size_t at = s.find("share/sound/waterdrop.pcm"); at != std::string::npos;
             at = s.find("share/sound/waterdrop.pcm", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(clicks(), 0);
    // Parking recording off (offset 20 of the settings): a tap on hidden
    // buttons only shows them, and one the busy live view drops does
    // nothing, so the button is tapped until the setting is stored.
    const Centre parking = buttons("live.xml")["bottom_parking"];
    for (int i = 0; i < 8 && stored(20) != 1; ++i) {
        touch(parking);
        for (int k = 0; k < 20 && stored(20) != 1; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(stored(20), 1);
    // The tap that switched it clicked on the prompt player.
    for (int k = 0; k < 50 && clicks() == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(clicks(), 1);
    ASSERT_EQ(log().find("requestShutDown"), std::string::npos) << "the ignition went off before the tap";

    EXPECT_EQ(shutdownPicture(150), "popup_parking_shutdown.png");
    EXPECT_TRUE(ended() || waitLauncherEnd(120));
}

TEST_F(ShutdownScreenBoard, ARearCameraPluggedInShowsTheRestartPicture) {
    start("0 wait EVT FILES = \n10 report rcamin\n", 150);
    EXPECT_EQ(shutdownPicture(150), "popup_rcam_in_restart.png");
    EXPECT_TRUE(ended() || waitLauncherEnd(120));
}

}  // namespace
