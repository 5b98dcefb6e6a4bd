// The device's sounds on a whole board: the boot prompt and the event sound
// reach the speaker (the board's playback files), and the live view's
// microphone button silences the recordings' sound track through the mixer's
// capture switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the launcher to its end (bounded by the test's own time-out).
int runBoard(const fs::path& dir, const std::string& scenario, int seconds) {
    std::ofstream(dir / "scenario.txt") << scenario;
    pid_t pid = fork();
    if (pid == 0) {
        const std::string out = (dir / "launcher.log").string();
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        const std::string root = (dir / "board").string(), s = (dir / "scenario.txt").string(),
                          d = std::to_string(seconds);
        execl(LAUNCHER_PATH, LAUNCHER_PATH, "--install", INSTALL_DIR, "--root", root.c_str(), "--scenario", s.c_str(),
              "--duration", d.c_str(), (char*)nullptr);
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// True when the played file begins with the clip (the player may stop a
// little short of the clip's end, at a whole period).
bool playedClip(const std::string& played, const std::string& clip) {
    if (clip.empty() || played.size() < clip.size() * 9 / 10) return false;
    const size_t n = std::min(played.size(), clip.size());
    return played.compare(0, n, clip, 0, n) == 0;
}

std::vector<int16_t> soundTrack(const fs::path& avi) {
    const std::string cmd = "ffmpeg -nostdin -v error -i '" + avi.string() + "' -map 0:a:0 -f s16le -ac 1 -";
    std::vector<int16_t> out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    int16_t buf[4096];
    while (size_t n = std::fread(buf, sizeof(int16_t), 4096, p)) out.insert(out.end(), buf, buf + n);
    ::pclose(p);
    return out;
}

int peak(const std::vector<int16_t>& s, size_t from, size_t to) {
    int m = 0;
    for (size_t i = from; i < std::min(to, s.size()); ++i) m = std::max(m, std::abs(static_cast<int>(s[i])));
    return m;
}

class SoundBoard : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sound-board.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }
    fs::path dir;
};

}  // namespace

TEST_F(SoundBoard, BootPromptAndEventSoundReachTheSpeaker) {
    // The impact 19 s after the first drive (the recorder has settled by then),
    // however late the device comes up.
    ASSERT_EQ(runBoard(dir, "0 gsensor rest\n0 wait EVT FILES = \n19 gsensor impact 3\n", 45), 0)
        << readFile(dir / "launcher.log");
    ASSERT_NE(readFile(dir / "launcher.log").find("\"EVT FILES =\" printed"), std::string::npos);
    const std::string boot = readFile(fs::path(INSTALL_DIR) / "share/themes/default/sound/000.pcm");
    const std::string event = readFile(fs::path(INSTALL_DIR) / "share/sound/event.pcm");
    ASSERT_FALSE(boot.empty());
    ASSERT_FALSE(event.empty());
    bool heardBoot = false, heardEvent = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "board/var/sound", ec)) {
        if (e.path().filename().string().rfind("playback.raw", 0) != 0) continue;
        const std::string played = readFile(e.path());
        heardBoot = heardBoot || playedClip(played, boot);
        heardEvent = heardEvent || playedClip(played, event);
    }
    EXPECT_TRUE(heardBoot);
    EXPECT_TRUE(heardEvent);
    const std::string standins = readFile(dir / "board/log/standins.log");
    EXPECT_NE(standins.find("share/themes/default/sound/000.pcm"), std::string::npos);
    EXPECT_NE(standins.find("share/sound/event.pcm"), std::string::npos);
}

// MIC OFF 8 s after the recording has taken the GPS time's clock change (a
// touch on the live view's microphone button): the file that runs across it,
// the one begun at the clock change, holds the microphone's tone before and
// silence after. The touch keeps clear of the new file's opening, while the
// live view is still busy with it and drops touches; on a busy machine the
// writer comes to the change seconds after the clock was set.
TEST_F(SoundBoard, MicOffSilencesTheRecordedSoundTrack) {
    ASSERT_EQ(runBoard(dir,
                       "0 gsensor rest\n0 wait EVT FILES = \n0 wait Time Changing\n"
                       "0 wait System time has been changed!\n8 touch 181 238\n",
                       60),
              0)
        << readFile(dir / "launcher.log");
    ASSERT_NE(readFile(dir / "launcher.log").find("touch 181,238 (scenario)"), std::string::npos);
    const std::string standins = readFile(dir / "board/log/standins.log");
    EXPECT_NE(standins.find("amixer -q cset numid=59 0"), std::string::npos);
    EXPECT_NE(standins.find("amixer -q cset numid=66 0"), std::string::npos);
    // The last recording: opened before the touch, closed at the end.
    fs::path last;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "board/mnt/SD0/NORMAL", ec))
        if (e.path().extension() == ".avi" && (last.empty() || e.path().filename() > last.filename())) last = e.path();
    ASSERT_FALSE(last.empty());
    const auto track = soundTrack(last);
    constexpr size_t kRate = 22050;
    ASSERT_GT(track.size(), 15 * kRate) << last;
    EXPECT_GT(peak(track, 0, 3 * kRate), 4000) << "microphone on: the tone";
    EXPECT_EQ(peak(track, track.size() - 3 * kRate, track.size()), 0) << "microphone off: silence";
}
