// The settings pages on the whole simulated board as a driver sees them: one
// board a skin, opened from the live view by touches through the touch FIFO,
// every page visited in turn, and the picture board-viewer composes from the
// board's files compared with where the page's dialog file places its title
// and buttons, each option button showing the image of its stored value.
// The standard-skin run also saves a level on each image page, which reaches
// the front sensor's register device and the rear camera's link, and shows
// the recorder using a sensitivity saved on its page: the same scripted road
// bump that the stored driving level lets pass raises an event recording
// once a higher level was saved.
#include "tests/support/dialog_screen.h"
#include "tests/support/media_probe.h"
#include "tests/support/touch_board.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

namespace {

using namespace testing_board;
using namespace testing_screen;

// A bump of the car every few seconds of board time, all through the run:
// below the default driving level's threshold, above the highest one's.
constexpr double kFirstBump = 20, kBumpEvery = 3;
constexpr const char* kBump = "gsensor bump 0.14";

std::string bumpScenario(int seconds) {
    std::string s = "0 gsensor rest\n";
    for (double t = kFirstBump; t < seconds; t += kBumpEvery) s += std::to_string(static_cast<int>(t)) + " " + kBump + "\n";
    return s;
}

class MenuScreens : public TouchBoard {
protected:
    MenuScreens() : TouchBoard("frontend-menu-screens") {}

    // Seconds of board time since the launcher started the board.
    double boardSeconds() {
        const std::string text = readFile(root / "var/board_start");
        if (text.empty()) return -1;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
        return static_cast<double>(ns - std::stoll(text)) / 1e9;
    }

    // The silver skin is chosen by the layout word of the tiny-storage block
    // on the NAND partition, read at start.
    void chooseSilverSkin() {
        struct Block {
            char magic[4] = {'V', 'O', 'R', 'N'};
            int32_t words[12] = {0, 83, 0, 0, 0, 0, 136, 206, 100, 300, 5, 5};
            int32_t ratio = 4;
            double touch[6] = {1, 1, 1, 1, 1, 1};
            int32_t layout = 4;
            uint8_t unused[916] = {};
        } block;
        static_assert(sizeof(Block) == 1024);
        const fs::path nand = root / "dev/ndda1";
        {
            std::ofstream(nand, std::ios::binary).close();
            fs::resize_file(nand, 0x6000000);
        }
        std::fstream f(nand, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0x5900000);
        f.write(reinterpret_cast<const char*>(&block), sizeof block);
        ASSERT_TRUE(f.good());
    }

    // The screen a dialog file describes, its option buttons at the given
    // positions; drawn names the file a widget shows instead of its
    // dialog's (a page that draws a button in another state).
    Picture described(const std::string& dialog, const std::map<std::string, int>& positions,
                      const std::map<std::string, std::string>& drawn) {
        const std::string script = silver ? "share/silver_script/" : "share/script/";
        Dialog d;
        EXPECT_TRUE(read_dialog(std::string(INSTALL_DIR) + "/" + script + dialog, 0, 0, &d)) << dialog;
        std::vector<Piece> pieces{d.window};
        for (Piece p : d.widgets) {
            if (auto it = positions.find(p.name); it != positions.end()) {
                const size_t at = p.image.rfind("_00_n.png");
                EXPECT_NE(at, std::string::npos) << p.name << " is no option button in " << dialog;
                if (at != std::string::npos) {
                    char tail[16];
                    std::snprintf(tail, sizeof tail, "_%02d_n.png", it->second);
                    p.image.replace(at, std::strlen("_00_n.png"), tail);
                }
            }
            if (auto it = drawn.find(p.name); it != drawn.end()) p.image.replace(p.image.rfind('/') + 1, p.image.npos, it->second);
            pieces.push_back(p);
        }
        for (const std::string& name : [&] {
                 std::vector<std::string> n;
                 for (const auto& [k, v] : positions) n.push_back(k);
                 return n;
             }())
            EXPECT_NE(d.find(name), nullptr) << name << " missing in " << dialog;
        for (Piece& p : pieces) {
            EXPECT_EQ(p.image.rfind(silver ? "share/silver_images/" : "share/images/", 0), 0u)
                << p.name << " of " << dialog << " draws " << p.image;
            p.image = std::string(INSTALL_DIR) + "/" + p.image;
        }
        return expected_screen(0, pieces);
    }

    // Waits (bounded) until board-viewer shows the page as its dialog file
    // places it; the last difference is reported when it never does.
    void expectPage(const std::string& dialog, const std::map<std::string, int>& positions = {},
                    const std::map<std::string, std::string>& drawn = {}) {
        SCOPED_TRACE(dialog + (silver ? " (silver)" : ""));
        const Picture want = described(dialog, positions, drawn);
        const std::string png = (dir / ("screen_" + dialog + ".png")).string();
        std::string where = "no picture";
        int wrong = -1;
        for (int i = 0; i < 60; ++i) {
            std::string error;
            const Picture got = viewScreen(BOARD_VIEWER_PROGRAM, root.string(), png, &error);
            if (!error.empty()) {
                where = error;
            } else if (got.w == W && got.h == H) {
                where.clear();
                wrong = mismatches(got, want, &where);
                if (wrong == 0) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        if (const char* keep = std::getenv("DASHCAM_SCREENSHOT_DIR")) {
            std::error_code ec;
            fs::copy_file(png, fs::path(keep) / ((silver ? "silver_" : "") + dialog + ".png"),
                          fs::copy_options::overwrite_existing, ec);
        }
        if (wrong == 0) return;
        ADD_FAILURE() << wrong << " pixels not where " << dialog << " places its images:" << where << " (see " << png
                      << ")";
    }

    // From the live view into the main menu: the recorder stops first.
    void enterMenus() {
        auto live = buttons("live.xml");
        touch(live["bottom_system"]);
        const size_t stop = waitLog("MSG_UI_REC_STOP", 0, 30);
        ASSERT_NE(stop, std::string::npos);
        ASSERT_NE(waitLog("========> END", stop, 30), std::string::npos);
    }

    // Main, system and the pages below it, then sound and back to the main menu.
    void visitPages(const std::map<std::string, int>& sensitivities) {
        auto menu = buttons("menu_main.xml"), system = buttons("menu_system.xml");
        expectPage("menu_main.xml");
        touch(menu["system"]);
        expectPage("menu_system.xml");
        touch(system["sensitivity"]);
        expectPage("menu_sensitive.xml", sensitivities);
        touch(buttons("menu_sensitive.xml")["home"]);
        expectPage("menu_system.xml");
        touch(system["parking"]);
        expectPage("menu_protect.xml", {{"park_r_rec", 1}, {"voltage", 3}, {"time", 1}});
        touch(buttons("menu_protect.xml")["home"]);
        expectPage("menu_system.xml");
        // The lane warning is off: its speed and calibrations are drawn
        // disabled.
        touch(system["ldws"]);
        expectPage("menu_ldws.xml", {{"on_off", 0}},
                   {{"speed", "btn_setting_ldws_speed_01.png"},
                    {"auto", "btn_setting_ldws_auto.png"},
                    {"man", "btn_setting_ldws_manual.png"}});
        touch(buttons("menu_ldws.xml")["home"]);
        expectPage("menu_system.xml");
        touch(system["display"]);
        expectPage("menu_display.xml", {{"lcd_off", 1}, {"menu_hide", 1}, {"f_led", 1}, {"r_led", 1}});
        touch(buttons("menu_display.xml")["home"]);
        expectPage("menu_system.xml");
        touch(system["home"]);
        expectPage("menu_main.xml");
        touch(menu["sound"]);
        expectPage("menu_sound.xml", {{"speaker", 2}, {"sound", 0}, {"alarm", 0}});
        touch(buttons("menu_sound.xml")["home"]);
        expectPage("menu_main.xml");
        touch(menu["camera"]);
        expectPage(cameraDialog(), {{"f_frame", 1}, {"r_frame", 1}});
        auto cam = buttons("menu_cam.xml");
        touch(cam["f_brightness"]);
        expectPage("menu_fbright.xml", {{"f_sharp", 1}, {"f_shade", 1}, {"f_bright", 1}});
        touch(buttons("menu_fbright.xml")["home"]);
        expectPage(cameraDialog(), {{"f_frame", 1}, {"r_frame", 1}});
        touch(cam["r_brightness"]);
        expectPage("menu_rbright.xml", {{"r_sharp", 1}, {"r_shade", 1}, {"r_bright", 1}, {"r_location", 1}});
        touch(buttons("menu_rbright.xml")["home"]);
        expectPage(cameraDialog(), {{"f_frame", 1}, {"r_frame", 1}});
        touch(cam["home"]);
        expectPage("menu_main.xml");
    }

    // From the main menu: a level of each image page stepped and saved goes
    // into the front sensor and to the rear camera's link.
    void saveImageLevels() {
        auto menu = buttons("menu_main.xml"), cam = buttons("menu_cam.xml");
        auto front = buttons("menu_fbright.xml"), rear = buttons("menu_rbright.xml");
        touch(menu["camera"]);
        touch(cam["f_brightness"]);
        touch(front["f_bright"]);  // 1 -> 2
        expectPage("menu_fbright.xml", {{"f_sharp", 1}, {"f_shade", 1}, {"f_bright", 2}});
        const size_t sensor = readFile(root / "log/fio.log").size();
        size_t at = log().size();
        touch(front["save"]);
        ASSERT_NE(waitLog("settings saved", at, 10), std::string::npos);
        // All three levels, in the sensor's register order.
        EXPECT_EQ(readFile(root / "log/fio.log").substr(sensor),
                  "0x0374 0x5B\n0x05B0 0x05\n0x04B0 0x53\n0x04B6 0x22\n0x04BD 0x31\n0x04C0 0x07\n");
        EXPECT_EQ(stored(40), 2);
        expectPage("menu_cam.xml", {{"f_frame", 1}, {"r_frame", 1}});

        const fs::path link = root / "sys/devices/platform/i2c-gpio.2/i2c-2/2-0060";
        ASSERT_EQ(readFile(link / "mirror"), "0\n") << "the start-up's mirror setting";
        touch(cam["r_brightness"]);
        touch(rear["r_location"]);  // 1 -> 0: mirrored
        expectPage("menu_rbright.xml", {{"r_sharp", 1}, {"r_shade", 1}, {"r_bright", 1}, {"r_location", 0}});
        at = log().size();
        touch(rear["save"]);
        ASSERT_NE(waitLog("settings saved", at, 10), std::string::npos);
        EXPECT_EQ(readFile(link / "mirror"), "1\n");
        for (const char* a : {"brightness", "contrast", "sharpness"}) EXPECT_EQ(readFile(link / a), "1\n") << a;
        EXPECT_EQ(stored(60), 0);
        expectPage("menu_cam.xml", {{"f_frame", 1}, {"r_frame", 1}});
        touch(cam["home"]);
        expectPage("menu_main.xml");
    }
    // The camera page's dialog has its own name in the silver skin.
    std::string cameraDialog() const { return silver ? "menu_fcam.xml" : "menu_cam.xml"; }

    bool silver = false;
};

TEST_F(MenuScreens, StandardSkinPagesAsDrawnAndASavedDrivingLevelTakesTheBump) {
    // Room for a slow machine; the test ends as soon as it has seen the event.
    const int seconds = 360;
    start(bumpScenario(seconds), seconds);
    const size_t recording = waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", 0, 120);
    ASSERT_NE(recording, std::string::npos);
    ASSERT_NE(waitLog("Report Enable", 0, 60), std::string::npos);
    ASSERT_EQ(stored(120), 2) << "the stored driving level";

    // Two bumps go by while recording at the stored level: no event.
    const double from = boardSeconds();
    ASSERT_GE(from, 0);
    const int next = from < kFirstBump ? 0 : static_cast<int>(std::floor((from - kFirstBump) / kBumpEvery)) + 1;
    const double last = kFirstBump + kBumpEvery * (next + 1) + 1;
    for (int i = 0; i < 400 && boardSeconds() < last; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(boardSeconds(), last);
    const size_t menus = log().size();
    ASSERT_EQ(log().find("Gsensor Triggered"), std::string::npos) << "a bump raised an event at the stored level";
    ASSERT_EQ(log().find("[EVT FILE  OPEN]"), std::string::npos);

    enterMenus();
    visitPages({{"motion", 3}, {"park_sensitive", 2}, {"drive_sensitive", 2}});
    saveImageLevels();

    // The driving level up to its highest, saved.
    auto menu = buttons("menu_main.xml"), system = buttons("menu_system.xml"), sens = buttons("menu_sensitive.xml");
    touch(menu["system"]);
    touch(system["sensitivity"]);
    for (int i = 0; i < 3; ++i) touch(sens["drive_sensitive"]);  // 2 -> 5
    expectPage("menu_sensitive.xml", {{"motion", 3}, {"park_sensitive", 2}, {"drive_sensitive", 5}});
    const size_t save = log().size();
    touch(sens["save"]);
    ASSERT_NE(waitLog("MSG_UI_GSENSOR_SENSORTIVITY changed : 5", save, 20), std::string::npos);
    ASSERT_NE(waitLog("settings saved", save, 10), std::string::npos);
    EXPECT_EQ(stored(120), 5);
    expectPage("menu_system.xml");  // the "saved" popup has gone
    EXPECT_EQ(log().find("Gsensor Triggered", menus), std::string::npos) << "an event while the menus were open";

    // Back to driving: the next bumps raise an event recording.
    touch(system["home"]);
    const size_t leave = log().size();
    touch(menu["live"]);
    ASSERT_NE(waitLog("MODE_START", leave, 30), std::string::npos);
    ASSERT_NE(waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", leave, 60), std::string::npos);
    const size_t triggered = waitLog("Gsensor Triggered", leave, 60);
    ASSERT_NE(triggered, std::string::npos);
    ASSERT_NE(waitLog("[EVT FILE  OPEN] /mnt/SD0/EVENT/", triggered, 30), std::string::npos);
    // The event recording, once closed, is on the card and holds H.264.
    const std::string closed = "[FILE  CLOSE] ";
    const size_t close = waitLog(closed + "/mnt/SD0/EVENT/", triggered, 120);
    ASSERT_NE(close, std::string::npos);
    const std::string l = log();
    const size_t name = close + closed.size();
    const std::string path = l.substr(name, l.find('(', name) - name);
    ASSERT_NE(path.find("_E"), std::string::npos) << path;
    const fs::path onCard = root / path.substr(1);
    std::error_code ec;
    ASSERT_TRUE(fs::exists(onCard, ec)) << "the event recording is not on the card: " << onCard;
    EXPECT_GT(fs::file_size(onCard, ec), 0u);
    EXPECT_EQ(probe_stream(onCard.string(), "v:0", "codec_name"), "h264") << onCard;
}

TEST_F(MenuScreens, SilverSkinPagesAsDrawn) {
    silver = true;
    chooseSilverSkin();
    start("", 150);
    ASSERT_NE(waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", 0, 120), std::string::npos);
    ASSERT_NE(waitLog("Report Enable", 0, 60), std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    enterMenus();
    visitPages({{"motion", 3}, {"park_sensitive", 2}, {"drive_sensitive", 2}});
}

// The camera and display pages' saves act on the recording that follows the
// menus and on the board: the next recording runs at the saved frame rates
// (ffprobe of the closed AVI, both cameras), and recording shows the saved
// LED patterns on the board's LED attributes.
class MenuScreensRecording : public MenuScreens {
protected:
    // The recording the recorder opened after the offset of the log.
    std::string recordingAfter(size_t from, int boundSeconds) {
        const std::string marker = "[NOR FILE  OPEN] ";
        const size_t at = waitLog(marker + "/mnt/SD0/NORMAL/", from, boundSeconds);
        if (at == std::string::npos) return "";
        const std::string l = log();
        const size_t start = at + marker.size();
        return l.substr(start, l.find_first_of(" \r\n", start) - start);
    }
    // The name a recording has once closed (the recorder renames it), from
    // its close line; "" when it was not closed as a recording.
    std::string closedAs(const std::string& opened) {
        std::string name = opened;
        const size_t dash = name.rfind('-');
        if (dash != std::string::npos) name[dash] = '_';
        return log().find("[FILE  CLOSE] " + name + "(") == std::string::npos ? "" : name;
    }
    // Waits (bounded) until the recording being written holds the bytes.
    bool waitRecorded(const std::string& boardFile, uintmax_t bytes, int boundSeconds) {
        for (int i = 0; i < boundSeconds * 10; ++i) {
            std::error_code ec;
            const uintmax_t n = fs::file_size(root / boardFile.substr(1), ec);
            if (!ec && n >= bytes) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // The driver switches off: the recorder closes its files, the board ends.
    void powerDown() {
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGTERM);
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 900 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(done, pid) << "the board did not end within 90 s of the power key";
        pid = -1;
    }
    double rate(const std::string& boardFile, const char* stream) {
        const std::string r = probe_stream((root / boardFile.substr(1)).string(), stream, "r_frame_rate");
        const size_t slash = r.find('/');
        if (slash == std::string::npos) return -1;
        return std::stod(r.substr(0, slash)) / std::stod(r.substr(slash + 1));
    }
    std::string attr(const std::string& path) {
        std::string s = readFile(root / path.substr(1));
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    // Waits (bounded) until a board attribute holds the value.
    bool waitAttr(const std::string& path, const std::string& value, int boundSeconds) {
        for (int i = 0; i < boundSeconds * 10 && attr(path) != value; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return attr(path) == value;
    }

    const std::string frontLed = "/sys/devices/platform/vorn-gpio/mode";
    const std::string rearLed = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/mode";
};

TEST_F(MenuScreensRecording, SavedRatesRecordTheNextFileAndSavedLedPatternsReachTheBoard) {
    auto menu = buttons("menu_main.xml"), system = buttons("menu_system.xml"), cam = buttons("menu_cam.xml"),
         display = buttons("menu_display.xml");
    start("", 400);
    const std::string first = recordingAfter(0, 120);
    ASSERT_FALSE(first.empty());
    ASSERT_NE(waitLog("Report Enable", 0, 60), std::string::npos);
    ASSERT_EQ(stored(28), 1);
    ASSERT_EQ(stored(44), 1);
    EXPECT_TRUE(waitAttr(frontLed, "1500", 20)) << "recording shows the stored pattern: " << attr(frontLed);
    // The recorder drops a file of under a second of frames when it closes;
    // a busy machine can reach the menus that soon after the first file opened.
    ASSERT_TRUE(waitRecorded(first, 2u << 20, 60)) << first << " does not grow";
    enterMenus();

    // Both rates from 30 to 15 frames a second.
    touch(menu["camera"]);
    touch(cam["f_frame"]);
    touch(cam["r_frame"]);
    expectPage("menu_cam.xml", {{"f_frame", 0}, {"r_frame", 0}});
    size_t save = log().size();
    touch(cam["save"]);
    ASSERT_NE(waitLog("settings saved", save, 20), std::string::npos);
    EXPECT_EQ(stored(28), 0);
    EXPECT_EQ(stored(44), 0);
    expectPage("menu_main.xml");  // the "saved" popup has gone

    // The screen stays lit with the clock, the bottom buttons hide, both
    // LEDs take pattern 0.
    touch(menu["system"]);
    touch(system["display"]);
    touch(display["lcd_off"]);    // 1 -> 2
    touch(display["menu_hide"]);  // 1 -> 0
    for (const char* led : {"f_led", "f_led", "r_led", "r_led"}) touch(display[led]);  // 1 -> 2 -> 0
    expectPage("menu_display.xml", {{"lcd_off", 2}, {"menu_hide", 0}, {"f_led", 0}, {"r_led", 0}});
    save = log().size();
    touch(display["save"]);
    ASSERT_NE(waitLog("settings saved", save, 20), std::string::npos);
    EXPECT_EQ(stored(92), 2);
    EXPECT_EQ(stored(100), 0);
    EXPECT_EQ(stored(104), 0);
    EXPECT_EQ(stored(108), 0);
    expectPage("menu_system.xml");
    EXPECT_NE(attr(frontLed), "800") << "saving touched the LED";

    // Back to driving: the restart takes the new rates, recording shows the
    // new patterns.
    touch(system["home"]);
    const size_t leave = log().size();
    touch(menu["live"]);
    ASSERT_NE(waitLog("MODE_START", leave, 30), std::string::npos);
    const std::string next = recordingAfter(leave, 60);
    ASSERT_FALSE(next.empty());
    ASSERT_NE(next, first);
    EXPECT_TRUE(waitAttr(frontLed, "800", 20)) << attr(frontLed);
    EXPECT_TRUE(waitAttr(rearLed, "800", 20)) << attr(rearLed);
    ASSERT_NE(waitLog("READY", leave, 60), std::string::npos);
    EXPECT_TRUE(waitRecorded(next, 1u << 20, 60)) << next << " does not grow";
    powerDown();

    const std::string firstClosed = closedAs(first), nextClosed = closedAs(next);
    ASSERT_FALSE(firstClosed.empty()) << first << " was not closed";
    ASSERT_FALSE(nextClosed.empty()) << next << " was not closed";
    for (const auto& [file, fps] : {std::pair{firstClosed, 30}, std::pair{nextClosed, 15}}) {
        SCOPED_TRACE(file);
        // Every unit carries the rate its camera's encoder was set to. (The
        // header's rate is the one the recorder measured over the file,
        // which a busy machine's encoder stand-in falls short of.)
        size_t units[2] = {0, 0};
        for (const FSH& h : testing_board::frame_headers((root / file.substr(1)).string())) {
            if (h.channel() > 1 || h.codectype() != 1) continue;
            ++units[h.channel()];
            ASSERT_EQ(h.fps(), static_cast<uint32_t>(fps)) << "camera " << h.channel();
        }
        EXPECT_GT(units[0], 0u);
        EXPECT_GT(units[1], 0u) << "both cameras are recorded";
        EXPECT_GT(rate(file, "v:0"), 0);
        EXPECT_EQ(decode_errors((root / file.substr(1)).string()), "");
    }
}

}  // namespace
