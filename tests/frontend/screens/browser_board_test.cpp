// The recording browser and the player on the whole simulated board: touches
// through the touch FIFO open the browser from the settings, play the newest
// recording, pause it, keep it in MYFOLDER (a byte-identical copy) and go
// back; the live view records again. Every wait is on what the board's
// programs logged, with a bound.
#include "tests/support/touch_board.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace testing_board;

// A PNG's pixels as RGB bytes, read by ffmpeg.
std::vector<uint8_t> rgb(const fs::path& png, int w, int h) {
    FILE* p = popen(("ffmpeg -v error -i '" + png.string() + "' -f rawvideo -pix_fmt rgb24 -").c_str(), "r");
    std::vector<uint8_t> out;
    if (!p) return out;
    uint8_t buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.insert(out.end(), buf, buf + n);
    pclose(p);
    if (out.size() != static_cast<size_t>(w) * h * 3) out.clear();
    return out;
}

class BrowserBoard : public TouchBoard {
protected:
    BrowserBoard() : TouchBoard("frontend-browser") {}
};

TEST_F(BrowserBoard, PlaysAClosedRecordingKeepsItAndReturnsToRecording) {
    auto live = buttons("live.xml"), menu = buttons("menu_main.xml"), br = buttons("browser.xml"),
         pl = buttons("player_bottom.xml");
    start("", 280);
    size_t at = waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", 0, 120);
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(waitLog("Report Enable", 0, 60), std::string::npos);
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

    // The all tab opens on its last page; the newest file is its last item.
    size_t before = log().size();
    touch(menu["playback"]);
    ASSERT_NE(waitLog("Not Yet : MSG_UI_PLAYER_READY", before, 20), std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int items = static_cast<int>((closed.size() - 1) % 4);  // index on the last page
    before = log().size();
    touch(Centre{240, 52 + 42 * items + 21});
    const fs::path played = closed.back();
    const std::string boardPath = "/mnt/SD0/NORMAL/" + played.filename().string();
    ASSERT_NE(waitLog("MSG_UI_PLAYER_START " + boardPath, before, 20), std::string::npos);
    const size_t time = waitLog("PLAY TIME ", before, 30);
    ASSERT_NE(time, std::string::npos);
    // The total time is the file's length as ffprobe reads it (whole seconds).
    FILE* p = popen(("ffprobe -v error -select_streams v:0 -show_entries format=duration -of csv=p=0 '" +
                     played.string() + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    const int secs = static_cast<int>(std::atof(buf));
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", secs / 60, secs % 60);
    const std::string l = log();
    const std::string shown = l.substr(time + 10, 5);
    // The recorder's frame count may end a frame short of the container's.
    EXPECT_TRUE(shown == text || std::abs(std::stoi(shown.substr(3)) - secs % 60) <= 1) << shown << " vs " << text;

    // The viewer's picture: the played video shows through the player, with
    // the progress bar drawn over it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const fs::path png = dir / "player.png";
    ASSERT_EQ(std::system(("'" + std::string(VIEWER_PATH) + "' --root '" + root.string() + "' --png '" + png.string() +
                           "' >'" + (dir / "viewer.txt").string() + "' 2>&1").c_str()),
              0);
    const auto shot = rgb(png, 480, 272);
    const auto bar = rgb(fs::path(INSTALL_DIR) / "share/images/player/progress_bar.png", 400, 8);
    ASSERT_EQ(shot.size(), 480u * 272 * 3);
    ASSERT_EQ(bar.size(), 400u * 8 * 3);
    auto px = [&](int x, int y) { return std::vector<uint8_t>(shot.begin() + (y * 480 + x) * 3, shot.begin() + (y * 480 + x) * 3 + 3); };
    // The bar's pixel is the bar image's colour blended over the video
    // (the screen's alpha): the same colour scaled by one factor.
    const auto b = px(41, 200);
    const uint8_t* ref = &bar[(4 * 400 + 1) * 3];
    ASSERT_GT(ref[2], 0);
    const double k = static_cast<double>(b[2]) / ref[2];
    EXPECT_GT(k, 0.3);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(b[c], ref[c] * k, 4.0) << c;
    // The picture between the top bar and the progress bar is keyed: the
    // UI shows the video there, not its own key colour.
    int keyed = 0;
    for (int y = 40; y < 180; y += 4)
        for (int x = 0; x < 480; x += 4)
            if (px(x, y) == std::vector<uint8_t>{50, 50, 60}) ++keyed;
    EXPECT_LT(keyed, 20);

    // Pause, then keep it.
    touch(pl["btn_play"]);
    before = log().size();
    touch(pl["btn_keep"]);
    ASSERT_NE(waitLog("Complete MYFOLDER : " + boardPath, before, 60), std::string::npos);
    std::string keptName = played.filename().string();
    keptName.replace(keptName.find("_N"), 2, "_M");
    const fs::path kept = root / "mnt/SD0/MYFOLDER" / keptName;
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(std::system(("cmp -s '" + played.string() + "' '" + kept.string() + "'").c_str()), 0);

    // Back to the list, back to the menu, and live restarts the recording.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    touch(pl["btn_back"]);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    touch(br["save"]);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t leave = log().size();
    touch(menu["live"]);
    ASSERT_NE(waitLog("MODE_START", leave, 30), std::string::npos);
    EXPECT_NE(waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", leave, 60), std::string::npos);
}

}  // namespace
