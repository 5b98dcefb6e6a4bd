// The recording browser and the player on the whole simulated board: touches
// through the touch FIFO open the browser from the settings; each tab lists
// its folder's recordings on screen (the viewer's picture against
// browser.xml drawn with the names, dates and pages the listing rules give);
// the newest recording plays with the played picture under the player's bar,
// pauses, is kept in MYFOLDER (a byte-identical copy), the next button plays
// the next recording and its end returns to the list; the live view records
// again. Every wait is on what the board's programs logged or drew, with a
// bound.
#include "tests/support/dialog_screen.h"
#include "tests/support/screen_picture.h"
#include "tests/support/touch_board.h"

#include "tests/support/process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace testing_board;

// A closed recording's name, as the browser lists it.
bool listed(const std::string& name) {
    static const std::regex re(R"(^[0-9]{8}_[0-9]{6}(_N|_P|_E|_A|_M)[0-9]{1}\.avi$)",
                               std::regex::extended | std::regex::icase);
    return std::regex_match(name, re);
}

// A folder's listed names in alphabetical order.
std::vector<std::string> folderList(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file() && listed(e.path().filename().string())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The first index of the page the browser opens on: the last page.
size_t lastPageStart(size_t n) { return n == 0 ? 0 : (n % 4 == 0 ? n - 4 : n - n % 4); }

class BrowserBoard : public TouchBoard {
protected:
    BrowserBoard() : TouchBoard("frontend-browser") {}

    // The browser page as browser.xml draws it with one tab highlighted
    // (-1: none), the page of names from first and the page label.
    Picture browserPage(DialogPicture& want, int tab, const std::vector<std::string>& names, size_t first) {
        static const char* const tabs[] = {"play_list_a", "play_list_n", "play_list_p",
                                           "play_list_e", "play_list_c", "play_list_k"};
        for (int i = 0; i < 6; ++i) want.widget(tabs[i])->setSelected(i == tab, false);
        auto* items = dynamic_cast<gui::Menu*>(want.widget("file_items"));
        EXPECT_NE(items, nullptr);
        if (!items) return {};
        items->clear(false);
        for (size_t i = first; i < first + 4 && i < names.size(); ++i) {
            const std::string& n = names[i];
            const int item = items->addItem(false);
            // Date and time with their colons; two-channel names show both
            // cameras.
            const bool two = n.find("N2") != std::string::npos || n.find("E2") != std::string::npos ||
                             n.find("P2") != std::string::npos || n.find("A2") != std::string::npos ||
                             n.find("M2") != std::string::npos;
            const std::string stem = std::string("share/images/browser/") + (two ? "text_frontrear" : "text_front");
            dynamic_cast<gui::Button*>(items->getItemWidget(item, "type"))
                ->setImages(stem + "_n.png", stem + "_n.png", stem + "_p.png", stem + "_p.png", false);
            dynamic_cast<gui::Label*>(items->getItemWidget(item, "prefix"))
                ->setText(n.substr(0, 4) + ":" + n.substr(4, 2) + ":" + n.substr(6, 2), false);
            dynamic_cast<gui::Label*>(items->getItemWidget(item, "surfix"))
                ->setText(n.substr(9, 2) + ":" + n.substr(11, 2) + ":" + n.substr(13, 2), false);
        }
        const size_t pages = (names.size() + 3) / 4;
        want.setText("files", std::to_string(names.empty() ? 0 : first / 4 + 1) + "/" + std::to_string(pages));
        return want.draw();
    }

    // Waits (bounded) until the viewer's picture is the expected one.
    void waitScreen(const Picture& expected, const std::string& what) {
        const fs::path png = dir / "screen.png";
        int off = -1;
        for (int i = 0; i < 60 && off != 0; ++i) {
            const Picture shot = viewScreen(VIEWER_PATH, root.string(), png.string());
            ASSERT_FALSE(shot.empty()) << "the viewer made no picture";
            off = differing(expected, shot);
            if (off <= kNoise) off = 0;
            else std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        if (off != 0) {
            fs::copy_file(png, dir / (what + ".png"), fs::copy_options::overwrite_existing);
            ADD_FAILURE() << what << ": the screen never matched browser.xml (" << off << " pixels off; kept "
                          << (dir / (what + ".png")) << ")";
        }
    }

    static constexpr int kNoise = 12;
    // Pixels a label drawn with its text may differ by from frontend's.
    static constexpr int kTextNoise = 8;
};

TEST_F(BrowserBoard, PlaysAClosedRecordingKeepsItAndReturnsToRecording) {
    auto live = buttons("live.xml"), menu = buttons("menu_main.xml"), br = buttons("browser.xml");
    start("", 280);
    ASSERT_NE(waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", 0, 120), std::string::npos);
    ASSERT_NE(waitLog("Report Enable", 0, 60), std::string::npos);
    // The GPS fix sets the board's clock; a recording open then closes and
    // the next one opens under the new time (the writer logs the change
    // first). The recording to play is one opened after that.
    const size_t clockSet = waitLog("Time Changing", 0, 90);
    ASSERT_NE(clockSet, std::string::npos);
    size_t split = std::string::npos;
    for (int i = 0; i < 100 && split == std::string::npos; ++i) {
        split = log().find("System time has been changed!");
        if (split == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    size_t at = waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", split != std::string::npos ? split : clockSet, 30);
    ASSERT_NE(at, std::string::npos);
    // Some seconds of recording, then the settings stop the recorder and
    // the recording closes.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    touch(live["bottom_system"]);
    const size_t stop = waitLog("MSG_UI_REC_STOP", at, 30);
    ASSERT_NE(stop, std::string::npos);
    ASSERT_NE(waitLog("========> END", stop, 30), std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(2));

    std::vector<fs::path> closed;
    for (const auto& e : fs::directory_iterator(root / "mnt/SD0/NORMAL"))
        if (std::regex_match(e.path().filename().string(), std::regex(R"(\d{8}_\d{6}_N[12]\.avi)")))
            closed.push_back(e.path());
    ASSERT_FALSE(closed.empty());
    std::sort(closed.begin(), closed.end());
    const fs::path played = closed.back();
    const std::string playedName = played.filename().string();

    // More recordings on the card (the same closed file under other names):
    // a later one in NORMAL to go on to, one in PARK, five in EVENT (two
    // pages), none in MANUAL.
    const fs::path card = root / "mnt/SD0";
    const std::string laterName = "20991231_000000_N1.avi";
    auto seed = [&](const std::string& folder, const std::string& name) {
        fs::create_directories(card / folder);
        fs::create_hard_link(played, card / folder / name);
    };
    seed("NORMAL", laterName);
    seed("PARK", "20250102_030405_P1.avi");
    for (int i = 0; i < 5; ++i) seed("EVENT", "20250103_10000" + std::to_string(i) + "_E1.avi");
    fs::create_directories(card / "MANUAL");
    fs::create_directories(card / "MYFOLDER");
    const char* const folders[] = {"", "NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"};
    auto listing = [&](int tab) {
        if (tab > 0) return folderList(card / folders[tab]);
        std::vector<std::string> all;
        for (int t = 1; t < 6; ++t)
            for (const auto& n : folderList(card / folders[t])) all.push_back(n);
        std::sort(all.begin(), all.end());
        return all;
    };

    DialogPicture want(INSTALL_DIR);
    ASSERT_NE(want.load("share/script/browser.xml"), nullptr);

    // The browser opens on the all tab's last page.
    size_t before = log().size();
    touch(menu["playback"]);
    ASSERT_NE(waitLog("Not Yet : MSG_UI_PLAYER_READY", before, 20), std::string::npos);
    {
        const auto all = listing(0);
        waitScreen(browserPage(want, 0, all, lastPageStart(all.size())), "all");
    }
    // Each tab lists its folder, on its last page; the event tab's next page
    // wraps round to its first.
    static const char* const tabNames[] = {"play_list_a", "play_list_n", "play_list_p",
                                           "play_list_e", "play_list_c", "play_list_k"};
    for (int tab : {2, 3, 4, 5, 1}) {
        touch(br[tabNames[tab]]);
        const auto names = listing(tab);
        waitScreen(browserPage(want, tab, names, lastPageStart(names.size())), tabNames[tab]);
        if (tab == 3) {
            ASSERT_EQ(names.size(), 5u);
            touch(br["next_page"]);
            waitScreen(browserPage(want, tab, names, 0), "event_next_page");
            touch(br["front_page"]);
            waitScreen(browserPage(want, tab, names, 4), "event_front_page");
        }
    }

    // The played file's frames as ffmpeg decodes them, scaled to the screen.
    const std::string frames = (dir / "frames.gray").string();
    int st = 0;
    run_capture("ffmpeg -nostdin -v error -y -i '" + played.string() +
                    "' -vf scale=480:272 -f rawvideo -pix_fmt gray '" + frames + "'",
                &st);
    ASSERT_EQ(st, 0);
    const std::string all = readFile(frames);
    ASSERT_GE(all.size(), 480u * 272u);

    // In the NORMAL tab, the newest recording of the board plays.
    const auto normal = listing(1);
    const auto at_ = std::find(normal.begin(), normal.end(), playedName);
    ASSERT_NE(at_, normal.end());
    const size_t index = static_cast<size_t>(at_ - normal.begin());
    ASSERT_GE(index, lastPageStart(normal.size())) << "the recording is not on the last page";
    const int row = static_cast<int>(index - lastPageStart(normal.size()));
    before = log().size();
    touch(Centre{240, 52 + 42 * row + 21});
    const std::string boardPath = "/mnt/SD0/NORMAL/" + playedName;
    ASSERT_NE(waitLog("MSG_UI_PLAYER_START " + boardPath, before, 20), std::string::npos);
    const size_t time = waitLog("PLAY TIME ", before, 30);
    ASSERT_NE(time, std::string::npos);
    // The total time is the file's length as ffprobe reads it (whole seconds).
    const std::string probe = run_capture("ffprobe -v error -select_streams v:0 -show_entries format=duration -of "
                                          "csv=p=0 '" + played.string() + "'");
    const int secs = static_cast<int>(std::atof(probe.c_str()));
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", secs / 60, secs % 60);
    const std::string l = log();
    const std::string shown = l.substr(time + 10, 5);
    // The recorder's frame count may end a frame short of the container's.
    EXPECT_TRUE(shown == text || std::abs(std::stoi(shown.substr(3)) - secs % 60) <= 1) << shown << " vs " << text;

    // The play runs: the decoder stand-in decodes pictures of it.
    const fs::path decLog = root / "log/vpu_dec.log";
    const size_t decFrom = readFile(decLog).size();
    bool decoded = false;
    for (int i = 0; i < 200 && !decoded; ++i) {
        const std::string d = readFile(decLog);
        static const std::regex re(R"(decoded ([0-9]+))");
        for (auto it = std::sregex_iterator(d.begin() + std::min(decFrom, d.size()), d.end(), re);
             it != std::sregex_iterator(); ++it)
            if (std::stoi((*it)[1]) >= 3) decoded = true;
        if (!decoded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(decoded) << "the decoder stand-in decoded nothing of the play";

    // The player's bottom bar as frontend drew it into the frame buffer (the
    // screen before the video is blended in), against player_bottom.xml
    // drawn with a label's text: the label's white text against the dark bar
    // (whatever lies under the bar), the same pixels lit in both. The bar is
    // drawn only until those checks are done: later pictures are the
    // browser's alone.
    auto bottom = std::make_unique<DialogPicture>(INSTALL_DIR);
    ASSERT_NE(bottom->load("share/script/player_bottom.xml"), nullptr);
    auto frameBuffer = [&] {
        const std::string fb = readFile(root / "dev/fb0");
        Picture ui;
        if (fb.size() < 480u * 272u * 4u) return ui;
        ui.w = 480, ui.h = 272;
        ui.px.resize(480 * 272);
        for (size_t i = 0; i < ui.px.size(); ++i) {
            auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(fb[i * 4 + k])); };
            ui.px[i] = byte(2) << 16 | byte(1) << 8 | byte(0);
        }
        return ui;
    };
    auto lit = [](uint32_t v) { return ((v >> 16 & 0xFF) + (v >> 8 & 0xFF) + (v & 0xFF)) > 3 * 128; };
    auto labelOff = [&](const Picture& ui, const std::string& label, const std::string& t) {
        const Area area = bottom->area(label);
        bottom->setText(label, t);
        const Picture d = bottom->draw();
        int n = 0;
        for (int y = area.y; y < area.y + area.h; ++y)
            for (int x = area.x; x < area.x + area.w; ++x) n += lit(d.at(x, y)) != lit(ui.at(x, y));
        return n;
    };
    auto timeText = [](int t) {
        char txt[16];
        std::snprintf(txt, sizeof txt, "%02d:%02d", t / 60, t % 60);
        return std::string(txt);
    };

    // Pause. The player takes a touch on its buttons while playing only from
    // its first elapsed second on and while two seconds are still to play,
    // by the elapsed time it shows: the touch waits until the "currtime"
    // label drawn says the player takes it.
    const int total = std::stoi(shown.substr(0, 2)) * 60 + std::stoi(shown.substr(3));
    ASSERT_GE(total, 4) << "the recording is too short to pause inside its touch window";
    int elapsed = -1;
    for (int i = 0; i < 300 && elapsed < 1; ++i) {
        const Picture ui = frameBuffer();
        ASSERT_FALSE(ui.px.empty()) << "no frame buffer";
        elapsed = -1;
        for (int t = 0; t <= total && elapsed < 0; ++t)
            if (labelOff(ui, "currtime", timeText(t)) <= kTextNoise) elapsed = t;
        if (elapsed < 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(elapsed, 1) << "the elapsed time drawn never passed 00:00";
    ASSERT_LE(elapsed, total - 3) << "the play was within two seconds of its end when the elapsed time was read";
    auto pl = buttons("player_bottom.xml");
    touch(pl["btn_play"]);

    // The player's total time on screen is the file's length: the "alltime"
    // label is player_bottom.xml's, drawn with that text. The recorder's
    // frame count may end a frame short of the container's.
    {
        const Picture ui = frameBuffer();
        ASSERT_FALSE(ui.px.empty()) << "no frame buffer";
        int shownSecs = -1;
        for (int t : {secs, secs - 1, secs + 1})
            if (labelOff(ui, "alltime", timeText(t)) <= kTextNoise) shownSecs = t;
        EXPECT_NE(shownSecs, -1) << "the total time drawn is not the file's " << text << " ("
                                 << labelOff(ui, "alltime", text) << " pixels off)";
        // Against another time the label is told apart: "00:00" differs
        // from "00:08" by the 8's middle stroke alone, about 20 pixels.
        EXPECT_GT(labelOff(ui, "alltime", "00:00"), 2 * kTextNoise) << "the label's text cannot be told apart";
    }
    bottom.reset();

    // The viewer's picture: the played video shows through the player (the
    // paused picture stays on the video layer), with the progress bar drawn
    // over it. Between the top bar and the progress bar the screen is a
    // frame of the file; the video layer is rewritten a few times a second,
    // so the viewer looks again (bounded) until it is.
    auto chan = [](uint32_t v, int c) { return static_cast<int>((v >> (16 - 8 * c)) & 0xFF); };
    auto grey = [&](uint32_t v) { return (chan(v, 0) * 299 + chan(v, 1) * 587 + chan(v, 2) * 114) / 1000; };
    const fs::path png = dir / "player.png";
    Picture shot;
    double best = 1e9;
    for (int i = 0; i < 40 && best >= 16.0; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        shot = viewScreen(VIEWER_PATH, root.string(), png.string());
        ASSERT_EQ(shot.w, 480);
        best = 1e9;
        for (size_t f = 0; f + 480 * 272 <= all.size(); f += 480 * 272) {
            double sum = 0;
            int n = 0;
            for (int y = 40; y < 180; y += 2)
                for (int x = 0; x < 480; x += 2, ++n)
                    sum += std::abs(grey(shot.at(x, y)) - static_cast<unsigned char>(all[f + y * 480 + x]));
            best = std::min(best, sum / n);
        }
    }
    EXPECT_LT(best, 16.0) << "the screen under the player is no frame of the played file";
    std::printf("[figures] screen under the player against the played file's frames: %.1f (mean grey difference)\n",
                best);
    // The bar's first pixels show the bar image's blue over the played
    // picture (a grey road there): blended by the screen's alpha, blue still
    // leads red by most of the bar's own lead.
    const Picture bar = readPng(std::string(INSTALL_DIR) + "/share/images/player/progress_bar.png");
    ASSERT_EQ(bar.w, 400);
    const uint32_t ref = bar.at(1, 4);
    const int lead = chan(ref, 2) - chan(ref, 0);
    ASSERT_GT(lead, 100);
    for (int x : {41, 42, 43}) {
        const uint32_t b = shot.at(x, 200);
        EXPECT_GT(chan(b, 2) - chan(b, 0), lead / 3) << "no bar at " << x << ",200: " << std::hex << b;
    }

    // Paused: the recorder hands the decoder stand-in no more of the file,
    // well short of its end.
    auto pushes = [&] {
        const std::string d = readFile(decLog);
        int n = 0;
        for (size_t at = std::min(decFrom, d.size()); (at = d.find("41 length", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    int last = -1;
    bool still = false;
    for (int i = 0; i < 20 && !still; ++i) {
        const int n = pushes();
        still = n == last;
        last = n;
        if (!still) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ASSERT_TRUE(still) << "the decoder was still fed after the pause";
    const int frameCount = std::atoi(l.c_str() + l.find('(', time) + 1);
    EXPECT_GT(frameCount, 0);
    EXPECT_LT(last, frameCount) << "the file played to its end instead of pausing";
    // Keep it.
    before = log().size();
    touch(pl["btn_keep"]);
    ASSERT_NE(waitLog("Complete MYFOLDER : " + boardPath, before, 60), std::string::npos);
    std::string keptName = playedName;
    keptName.replace(keptName.find("_N"), 2, "_M");
    const fs::path kept = card / "MYFOLDER" / keptName;
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(run_program({"cmp", "-s", played.string(), kept.string()}, "", ""), 0);

    // The next button plays the next recording of the list; at its end the
    // player goes on past the last one, closes, and the list is back.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    before = log().size();
    touch(pl["btn_wind"]);
    ASSERT_NE(waitLog("MSG_UI_PLAYER_START /mnt/SD0/NORMAL/" + laterName, before, 20), std::string::npos);
    ASSERT_NE(waitLog("PLAY TIME ", before, 30), std::string::npos);
    ASSERT_NE(waitLog("Next End", before, 90), std::string::npos);
    // The list shows again, as it was left (the list takes touches once
    // the player's windows and the closing popup are gone from it), and
    // MYFOLDER holds the kept copy.
    waitScreen(browserPage(want, 1, normal, lastPageStart(normal.size())), "list_after_next_end");
    touch(br["play_list_k"]);
    {
        const auto names = listing(5);
        ASSERT_EQ(names, std::vector<std::string>{keptName});
        waitScreen(browserPage(want, 5, names, 0), "myfolder_after_keep");
    }

    // Back to the menu, and live restarts the recording.
    touch(br["save"]);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t leave = log().size();
    touch(menu["live"]);
    ASSERT_NE(waitLog("MODE_START", leave, 30), std::string::npos);
    EXPECT_NE(waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", leave, 60), std::string::npos);
}


// Recordings that cannot be played, tapped in the browser: an empty file,
// one whose RIFF size is 0, a text file named .avi and one gone from the
// card since the list was read. The recorder answers that the file ended
// before it played; the player says so with its notice over the player and
// stays on that file (its name in the top bar) instead of going on to the
// next recording of the list, and its back button returns to the list.
TEST_F(BrowserBoard, AFileThatCannotBePlayedIsSaidSoAndThePlayerStaysOnIt) {
    auto live = buttons("live.xml"), menu = buttons("menu_main.xml"), br = buttons("browser.xml");
    auto pl = buttons("player_bottom.xml");
    start("", 240);
    ASSERT_NE(waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", 0, 120), std::string::npos);
    ASSERT_NE(waitLog("Report Enable", 0, 60), std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    touch(live["bottom_system"]);
    const size_t stop = waitLog("MSG_UI_REC_STOP", 0, 30);
    ASSERT_NE(stop, std::string::npos);
    ASSERT_NE(waitLog("========> END", stop, 30), std::string::npos);

    // The MANUAL folder holds only the damaged files, one page of four.
    const fs::path card = root / "mnt/SD0";
    fs::path recording;
    for (const auto& e : fs::directory_iterator(card / "NORMAL"))
        if (listed(e.path().filename().string())) recording = e.path();
    ASSERT_FALSE(recording.empty()) << "no closed recording to damage";
    fs::create_directories(card / "MANUAL");
    const std::vector<std::string> names = {"20990101_000001_A1.avi", "20990101_000002_A1.avi",
                                            "20990101_000003_A1.avi", "20990101_000004_A1.avi"};
    std::ofstream(card / "MANUAL" / names[0], std::ios::binary);  // 0 bytes
    {
        std::string riff = readFile(recording);
        ASSERT_GT(riff.size(), 8u);
        riff.replace(4, 4, std::string(4, '\0'));  // RIFF size 0
        std::ofstream(card / "MANUAL" / names[1], std::ios::binary) << riff;
    }
    std::ofstream(card / "MANUAL" / names[2]) << "This is not a recording.\n";
    std::ofstream(card / "MANUAL" / names[3], std::ios::binary) << readFile(recording);

    DialogPicture want(INSTALL_DIR);
    ASSERT_NE(want.load("share/script/browser.xml"), nullptr);
    size_t before = log().size();
    touch(menu["playback"]);
    ASSERT_NE(waitLog("Not Yet : MSG_UI_PLAYER_READY", before, 20), std::string::npos);
    touch(br["play_list_c"]);
    waitScreen(browserPage(want, 4, names, 0), "manual_tab");
    // Listed, then gone from the card before it is tapped.
    fs::remove(card / "MANUAL" / names[3]);

    // The screen as the board's viewer shows it.
    const fs::path png = dir / "screen.png";
    auto screen = [&] { return viewScreen(VIEWER_PATH, root.string(), png.string()); };
    // Pixels of the popup frame's place (popup_main.xml: 60,36, 360 x 200)
    // that differ from where a notice image is opaque.
    auto noticeOff = [&](const Picture& ui, const std::string& image) {
        const Picture img = readPng(std::string(INSTALL_DIR) + "/" + image);
        int iw = 0, ih = 0;
        const std::vector<uint8_t> alpha = testing_screen::image_alpha(std::string(INSTALL_DIR) + "/" + image, &iw, &ih);
        if (ui.w != 480 || img.w != 360 || img.h != 200 || iw != 360 || ih != 200) return 360 * 200;
        Picture expected = ui;
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 360; ++x)
                if (alpha[static_cast<size_t>(y) * 360 + x] == 255)
                    expected.px[static_cast<size_t>(36 + y) * 480 + 60 + x] = img.at(x, y);
        return differing(expected, ui, Area{60, 36, 360, 200});
    };
    const std::string notice = "share/images/popup/play_error.png";
    // Pixels of the top bar's "filename" label lit otherwise than in
    // player_top.xml drawn over the player's body with each name.
    auto nameOffs = [&](const Picture& ui) {
        DialogPicture bar(INSTALL_DIR);
        std::vector<int> offs;
        if (!bar.load("share/script/player_body.xml") || !bar.load("share/script/player_top.xml")) return offs;
        auto lit = [](uint32_t v) { return ((v >> 16 & 0xFF) + (v >> 8 & 0xFF) + (v & 0xFF)) > 3 * 128; };
        const Area area = bar.area("filename");
        for (const auto& n : names) {
            bar.setText("filename", n);
            const Picture d = bar.draw();
            int off = 0;
            for (int y = area.y; y < area.y + area.h; ++y)
                for (int x = area.x; x < area.x + area.w; ++x) off += lit(d.at(x, y)) != lit(ui.at(x, y));
            offs.push_back(off);
        }
        return offs;
    };

    for (size_t row = 0; row < names.size(); ++row) {
        SCOPED_TRACE(names[row]);
        const std::string path = "/mnt/SD0/MANUAL/" + names[row];
        before = log().size();
        touch(Centre{240, 52 + 42 * static_cast<int>(row) + 21});
        ASSERT_NE(waitLog("MSG_UI_PLAYER_START " + path, before, 20), std::string::npos);
        // The recorder answers that the file cannot be played; the notice
        // is then drawn over the player.
        ASSERT_NE(waitLog(path + " cannot be played", before, 30), std::string::npos);
        int off = 360 * 200;
        for (int i = 0; i < 60 && off > kNoise; ++i) {
            off = noticeOff(screen(), notice);
            if (off > kNoise) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_LE(off, kNoise) << "the notice was never drawn";
        std::printf("[figures] %s: notice drawn with %d pixels off\n", names[row].c_str(), off);
        {
            // It is this notice, not another one of the same frame.
            const Picture ui = screen();
            EXPECT_GT(noticeOff(ui, "share/images/popup/popup_general.png"), off + 200);
            // The player stays on the tapped file: its name, not another's,
            // is in the top bar.
            const std::vector<int> offs = nameOffs(ui);
            ASSERT_EQ(offs.size(), names.size());
            std::string all;
            for (int o : offs) all += " " + std::to_string(o);
            EXPECT_LE(offs[row], kTextNoise) << all;
            for (size_t other = 0; other < names.size(); ++other)
                if (other != row) EXPECT_GT(offs[other], offs[row] + kTextNoise) << all;
        }
        // Nothing else was asked to play, and the player did not end.
        const std::string since = log().substr(before);
        size_t starts = 0;
        for (size_t at = 0; (at = since.find("MSG_UI_PLAYER_START ", at)) != std::string::npos; ++at) {
            EXPECT_EQ(since.compare(at + 20, path.size(), path), 0) << since.substr(at, 80);
            ++starts;
        }
        EXPECT_EQ(starts, 1u);
        EXPECT_EQ(since.find("Next End"), std::string::npos);
        EXPECT_EQ(since.find("Not Exist File"), std::string::npos);
        // The notice closes after its 3 s; the back button leads to the list.
        for (int i = 0; i < 100 && noticeOff(screen(), notice) <= kNoise; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        touch(pl["btn_back"]);
        // The list as it was read, the file gone since included.
        waitScreen(browserPage(want, 4, names, 0), "list_after_" + std::to_string(row));
    }
}

}  // namespace
