// Playback on the simulated board: the recorder records both cameras, stops
// recording, and plays the closed file through 2042 as the player screen
// asks for it, with this test in frontend's place on queue A. The decoder
// stand-in's request log, its dumped pictures, the speaker's playback file
// and the board viewer's PNG are checked against ffprobe and ffmpeg on the
// same file.
#include "board/launcher/board_prepare.h"
#include "board/launcher/ui_peer.h"
#include "board/scenario/board_scenario.h"
#include "board/sound/board_sound.h"
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/msgq.h"
#include "h264_fixture.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes slurp(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
std::string text_of(const std::string& host) {
    Bytes b = slurp(host);
    return std::string(b.begin(), b.end());
}

double psnr(const Bytes& a, const Bytes& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
    const double mse = se / static_cast<double>(a.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Mean absolute difference of two equally sized grey pictures.
double mad(const uint8_t* a, const uint8_t* b, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    return s / static_cast<double>(n);
}

class PlaybackBoard {
public:
    PlaybackBoard() {
        board_launch::BoardOptions o;
        o.root = root_.path();
        o.standin = STANDIN_PATH;
        o.rear_camera = true;
        std::string err;
        if (board_launch::prepare_board_root(o, err) != 0) ADD_FAILURE() << err;
        bfs::reload_root();
        board_sound::Options sound;
        sound.captureSource = "tone";
        sound.toneHz = 700;
        alsa_ = board_sound::install(root_.path(), sound);
        EXPECT_FALSE(alsa_.empty());
        // frontend's player screen: the whole frame buffer in the colour key,
        // so the video layer shows through.
        std::string fb;
        for (int i = 0; i < 480 * 272; ++i) fb += std::string("\x3C\x32\x32\xFF", 4);
        root_.write("/dev/fb0", fb);
        EXPECT_EQ(board_scenario::mark_board_start(), 0);
        EXPECT_EQ(msgq_open(), 1);
        EXPECT_EQ(board_ui_peer::create_segments(), 0);
    }
    ~PlaybackBoard() {
        if (pid_ > 0) board_launch::stop_child(pid_, 5000);
        msgq_remove();
    }
    const testing_board::BoardRoot& root() const { return root_; }
    std::string log() const { return text_of(root_.path() + "/log/vextor.out"); }

    void start() {
        int fd = ::open((root_.path() + "/log/vextor.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = board_launch::start_program({std::string(INSTALL_DIR) + "/bin/vextor"}, INSTALL_DIR,
                                           {"BOARD_ROOT=" + root_.path(), "ALSA_CONFIG_PATH=" + alsa_}, fd, fd);
        ::close(fd);
        ASSERT_GT(pid_, 0);
        board_ui_peer::Settings s;
        s.camera_count = 2;
        ASSERT_EQ(board_ui_peer::send_burst(s), 0);
        ASSERT_EQ(board_ui_peer::send_complete(), 0);
        ASSERT_TRUE(wait_for(MSG_UI_REC_READY, 60)) << log();
    }
    void send(int32_t id, int32_t value = 0, const std::string& text = "") {
        msgq_message m{};
        m.mtype = MSGQ_SYSTEM;
        m.id = id;
        m.value = value;
        if (!text.empty()) {
            ASSERT_EQ(msgq_set_text(&m, text), 0);
        }
        ASSERT_EQ(msgq_send(&m), 0);
    }
    // Reads MSGQ_UI until id comes or the board clock has gone on for
    // limit_s; every answer is kept.
    bool wait_for(int32_t id, double limit_s, msgq_message* out = nullptr) {
        const double until = board_scenario::elapsed_s() + limit_s;
        while (board_scenario::elapsed_s() < until) {
            msgq_message m;
            if (msgq_recv(&m, MSGQ_UI, 1) > 0) {
                seen_.push_back(m);
                if (m.id == id) {
                    if (out) *out = m;
                    return true;
                }
                continue;
            }
            bclock::sleep_ms(10);
        }
        return false;
    }
    // Calls check every 200 ms until it holds or limit_s of board time pass.
    bool until(const std::function<bool()>& check, double limit_s) {
        const double end = board_scenario::elapsed_s() + limit_s;
        while (board_scenario::elapsed_s() < end) {
            if (check()) return true;
            bclock::sleep_ms(200);
        }
        return check();
    }
    std::vector<msgq_message> seen_;

private:
    testing_board::BoardRoot root_;
    std::string alsa_;
    pid_t pid_ = -1;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The pictures the decoder stand-in had made when the last "43 stop" was
// logged.
long decoded_at_stop(const std::string& log) {
    long n = -1;
    for (const auto& l : lines_of(log))
        if (l.rfind("43 stop decoded ", 0) == 0) n = std::stol(l.substr(16));
    return n;
}

TEST(PlaybackOnTheBoard, ARecordingPlaysWholeOnTheDecoderTheSpeakerAndTheScreen) {
    PlaybackBoard b;
    b.start();
    // Record until the open front file holds a few seconds, then stop: the
    // file closes.
    auto open_file = [&]() -> std::string {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(b.root().host("/mnt/SD0/NORMAL"), ec))
            if (e.path().filename().string().find('-') != std::string::npos) return e.path().string();
        return "";
    };
    const double ready_s = board_scenario::elapsed_s();
    ASSERT_TRUE(b.until([&] {
        const std::string f = open_file();
        std::error_code ec;
        return board_scenario::elapsed_s() > ready_s + 8 && !f.empty() && fs::file_size(f, ec) > 1500000;
    }, 90)) << b.log();
    b.send(MSG_UI_REC_STOP);
    ASSERT_TRUE(b.wait_for(MSG_UI_REC_STOP_CFM, 60)) << b.log();
    std::string name;
    for (const auto& e : fs::directory_iterator(b.root().host("/mnt/SD0/NORMAL")))
        if (e.path().extension() == ".avi" && e.path().filename().string().find('-') == std::string::npos)
            name = e.path().filename().string();
    ASSERT_FALSE(name.empty()) << b.log();
    const std::string board_path = "/mnt/SD0/NORMAL/" + name;
    const std::string host = b.root().host(board_path);

    // What ffprobe finds in the front stream: its frames, and the packets
    // before its first key frame (which a player cannot show).
    const long frames = std::stol(fixture::probe_stream(host, "v:0", "nb_read_frames", true));
    const std::string flags = fixture::run_capture("ffprobe -v error -select_streams v:0 -show_entries packet=flags "
                                                   "-of csv=p=0 '" + host + "'");
    long before_key = 0;
    for (const auto& l : lines_of(flags)) {
        if (l.find('K') != std::string::npos) break;
        ++before_key;
    }
    ASSERT_GT(frames, 30);
    const long shown = frames - before_key;
    const long dump_at = shown / 2;
    b.root().write("/etc/vpu_dec.dump", std::to_string(dump_at) + "\n");

    b.send(MSG_UI_SET_COLORKEY);
    b.seen_.clear();
    b.send(MSG_UI_PLAYER_START, 0, board_path);
    msgq_message m;
    ASSERT_TRUE(b.wait_for(MSG_UI_PLAYER_FRAMES, 30, &m)) << b.log();
    EXPECT_EQ(m.value, frames);
    ASSERT_TRUE(b.wait_for(MSG_UI_PLAYER_FPS, 10, &m)) << b.log();
    EXPECT_EQ(m.value, 30);
    // The rate came from the file's text chunk; the recorder's line about it
    // is in its output while it runs, though that is a file.
    EXPECT_NE(b.log().find("] text chunk "), std::string::npos) << b.log();
    ASSERT_TRUE(b.wait_for(MSG_UI_PLAYER_END, frames / 30.0 + 60, &m)) << b.log();

    // Every sound byte of the file reaches the speaker, in order.
    const std::string raw = b.root().host("/sound.raw");
    int st = 0;
    fixture::run_capture("ffmpeg -nostdin -v error -y -i '" + host + "' -map 0:a -f s16le -acodec pcm_s16le '" + raw +
                             "'",
                         &st);
    ASSERT_EQ(st, 0);
    const Bytes sound = slurp(raw);
    ASSERT_GT(sound.size(), 22050u);
    auto speaker_has_sound = [&] {
        for (const auto& f : board_sound::playback_files(b.root().path())) {
            const Bytes played = slurp(f);
            if (std::search(played.begin(), played.end(), std::boyer_moore_searcher(sound.begin(), sound.end())) !=
                played.end())
                return true;
        }
        return false;
    };
    EXPECT_TRUE(b.until(speaker_has_sound, 60)) << "the speaker's playback files do not hold the file's sound";

    b.send(MSG_UI_PLAYER_STOP);
    ASSERT_TRUE(b.wait_for(MSG_UI_PLAYER_STOP, 30)) << b.log();
    ASSERT_TRUE(b.until([&] { return decoded_at_stop(text_of(b.root().host("/log/vpu_dec.log"))) >= 0; }, 10));
    EXPECT_EQ(decoded_at_stop(text_of(b.root().host("/log/vpu_dec.log"))), shown)
        << "ffprobe: " << frames << " frames, " << before_key << " before the first key frame";

    // The dumped picture against ffmpeg's decode of the same frame, scaled
    // to the decoder's output window the same way.
    const Bytes pic = slurp(b.root().host("/var/decoder/picture-" + std::to_string(dump_at) + ".yuv"));
    ASSERT_EQ(pic.size(), 720u * 480u * 3u / 2u);
    const std::string ref = b.root().host("/ref.yuv");
    fixture::run_capture("ffmpeg -nostdin -v error -y -i '" + host + "' -map 0:v:0 -vf 'select=eq(n\\," +
                             std::to_string(before_key + dump_at - 1) +
                             "),scale=720:480:flags=bilinear' -frames:v 1 -pix_fmt yuv420p -f rawvideo '" + ref + "'",
                         &st);
    ASSERT_EQ(st, 0);
    const Bytes want = slurp(ref);
    ASSERT_EQ(want.size(), pic.size());
    const double db = psnr(pic, want);
    EXPECT_GT(db, 35.0);
    std::printf("[figures] ffprobe frames %ld (%ld before the first key frame), decoded %ld, picture %ld PSNR %.1f dB, "
                "sound %zu bytes\n",
                frames, before_key, decoded_at_stop(text_of(b.root().host("/log/vpu_dec.log"))), dump_at, db,
                sound.size());

    // Played again with the rear stream shown: the board viewer's screen is
    // the rear recording, not the front.
    b.seen_.clear();
    b.send(MSG_UI_PLAYER_START, 0, board_path);
    ASSERT_TRUE(b.wait_for(MSG_UI_PLAYER_FPS, 30)) << b.log();
    b.send(MSG_UI_PLAYER_SWITCH);
    ASSERT_TRUE(b.wait_for(MSG_UI_PLAYER_SWITCH_CFM, 20, &m)) << b.log();
    EXPECT_EQ(m.value, 1);
    // Some rear pictures are shown (the layer is rewritten ten times a second).
    const std::string dec_log = b.root().host("/log/vpu_dec.log");
    const size_t lines_then = lines_of(text_of(dec_log)).size();
    ASSERT_TRUE(b.until([&] { return lines_of(text_of(dec_log)).size() > lines_then + 40; }, 20));
    const std::string png = b.root().host("/screen.png");
    fixture::run_capture(std::string(VIEWER_PATH) + " --root '" + b.root().path() + "' --png '" + png + "' 2>&1", &st);
    ASSERT_EQ(st, 0);
    b.send(MSG_UI_PLAYER_STOP);
    ASSERT_TRUE(b.wait_for(MSG_UI_PLAYER_STOP, 30)) << b.log();

    const std::string grey_screen = b.root().host("/screen.grey");
    fixture::run_capture("ffmpeg -nostdin -v error -y -i '" + png + "' -f rawvideo -pix_fmt gray '" + grey_screen + "'",
                         &st);
    ASSERT_EQ(st, 0);
    const Bytes screen = slurp(grey_screen);
    ASSERT_EQ(screen.size(), 480u * 272u);
    auto best_match = [&](const char* stream) {
        const std::string out = b.root().host(std::string("/frames-") + stream + ".grey");
        fixture::run_capture("ffmpeg -nostdin -v error -y -i '" + host + "' -map 0:" + stream +
                                 " -vf scale=480:272 -f rawvideo -pix_fmt gray '" + out + "'",
                             &st);
        const Bytes all = slurp(out);
        double best = 1e9;
        for (size_t at = 0; at + screen.size() <= all.size(); at += screen.size())
            best = std::min(best, mad(screen.data(), all.data() + at, screen.size()));
        return best;
    };
    const double rear = best_match("v:1"), front = best_match("v:0");
    EXPECT_LT(rear, 12.0) << "the screen is a picture of the played rear stream";
    EXPECT_LT(rear * 2, front) << "rear " << rear << ", front " << front;
    std::printf("[figures] screen against the rear stream %.1f, against the front stream %.1f (mean grey difference)\n",
                rear, front);
}

}  // namespace
