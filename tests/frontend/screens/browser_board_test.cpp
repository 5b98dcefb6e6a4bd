// The recording browser and the player on the whole simulated board: touches
// through the touch FIFO open the browser from the settings, play the newest
// recording, pause it, keep it in MYFOLDER (a byte-identical copy) and go
// back; the live view records again. Every wait is on what the board's
// programs logged, with a bound.
#include <algorithm>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Centre {
    int x = -1, y = -1;
};

// The centres of a dialog file's buttons (the page windows sit at 0,0).
std::map<std::string, Centre> buttons(const std::string& dialog) {
    std::map<std::string, Centre> out;
    const std::string text = readFile(fs::path(INSTALL_DIR) / "share/script" / dialog);
    std::regex re(R"re(<button name="([^"]+)" x="(\d+)" y="(\d+)" w="(\d+)" h="(\d+)")re");
    // A window's own place moves its buttons (the player's bottom row).
    std::smatch win;
    int wx = 0, wy = 0;
    if (std::regex_search(text, win, std::regex(R"re(<window name="[^"]+" kind="[^"]+" x="(\d+)" y="(\d+)")re"))) {
        wx = std::stoi(win[1]);
        wy = std::stoi(win[2]);
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        out[m[1]] = {wx + std::stoi(m[2]) + std::stoi(m[4]) / 2, wy + std::stoi(m[3]) + std::stoi(m[5]) / 2};
    }
    return out;
}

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

class BrowserBoard : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/frontend-browser.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        root = dir / "board";
        fs::create_directories(root / "dev/input");
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }
    void start(const std::string& scenario, int seconds) {
        const fs::path fifo = root / "dev/input/event0";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0660), 0);
        std::ofstream(dir / "scenario.txt") << scenario;
        pid = fork();
        if (pid == 0) {
            std::string out = (dir / "launcher.log").string();
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(o, 2);
            std::string r = root.string(), s = (dir / "scenario.txt").string(), d = std::to_string(seconds);
            execl(LAUNCHER_PATH, LAUNCHER_PATH, "--install", INSTALL_DIR, "--root", r.c_str(), "--scenario", s.c_str(),
                  "--duration", d.c_str(), (char*)nullptr);
            _exit(127);
        }
        // Read-write, so the open never waits for the reader.
        fd = ::open(fifo.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
    }
    std::string log() { return readFile(dir / "launcher.log"); }
    // Waits until the log holds what after the offset; its position, or npos.
    size_t waitLog(const std::string& what, size_t from, int boundSeconds) {
        for (int i = 0; i < boundSeconds * 10; ++i) {
            const std::string l = log();
            size_t at = l.find(what, from);
            if (at != std::string::npos) return at;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "not logged within " << boundSeconds << " s: " << what;
        return std::string::npos;
    }
    void touch(Centre c) {
        ASSERT_GE(c.x, 0);
        auto put = [this](int type, int code, int value) {
            struct input_event ev {};
            ev.type = static_cast<uint16_t>(type);
            ev.code = static_cast<uint16_t>(code);
            ev.value = value;
            ASSERT_EQ(::write(fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
        };
        put(EV_ABS, ABS_X, c.x);
        put(EV_ABS, ABS_Y, c.y);
        put(EV_KEY, BTN_TOUCH, 1);
        put(EV_SYN, SYN_REPORT, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        put(EV_KEY, BTN_TOUCH, 0);
        put(EV_SYN, SYN_REPORT, 0);
        // A page takes the next touch once its action has run.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    int32_t stored(size_t offset) {
        const std::string f = readFile(root / "mnt/SD0/SYSTEM/sysenv.cfg");
        int32_t v = -1;
        if (f.size() >= 4 + offset + 4) std::memcpy(&v, f.data() + 4 + offset, 4);
        return v;
    }

    fs::path dir, root;
    pid_t pid = -1;
    int fd = -1;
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
