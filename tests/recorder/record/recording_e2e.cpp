// Continuous recording by the recorder program on a fresh simulated board,
// with this test in frontend's place on queue A: minute files of both
// cameras that ffprobe reads, and the repair of the file that a power cut
// (SIGKILL) left open.
#include "board/launcher/board_prepare.h"
#include "board/launcher/ui_peer.h"
#include "common/board_fs.h"
#include "common/msgq.h"
#include "h264_fixture.h"
#include "recorder/record/record.avi.h"
#include "tests/support/board_root.h"
#include "tests/support/files.h"
#include "tests/support/media_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using testing_board::slurp;

class Recorder {
public:
    Recorder() {
        board_launch::BoardOptions o;
        o.root = root_.path();
        o.standin = STANDIN_PATH;
        o.rear_camera = true;
        std::string err;
        if (board_launch::prepare_board_root(o, err) != 0) ADD_FAILURE() << err;
        EXPECT_EQ(msgq_open(), 1);
        EXPECT_EQ(board_ui_peer::create_segments(), 0);
    }
    ~Recorder() {
        if (pid_ > 0) board_launch::stop_child(pid_, 5000);
        msgq_remove();
    }
    const testing_board::BoardRoot& root() const { return root_; }
    std::string log() const { return slurp(root_.path() + "/log/vextor.out"); }

    // Starts the recorder and configures it for driving with both cameras;
    // returns once recording is ready.
    void start() {
        int fd = ::open((root_.path() + "/log/vextor.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        pid_ = board_launch::start_program({std::string(INSTALL_DIR) + "/bin/vextor"}, INSTALL_DIR,
                                           {"BOARD_ROOT=" + root_.path()}, fd, fd);
        ::close(fd);
        ASSERT_GT(pid_, 0);
        board_ui_peer::Settings s;
        s.camera_count = 2;
        s.acc = 1;
        s.front_fps = 30;
        s.rear_fps = 30;
        ASSERT_EQ(board_ui_peer::send_burst(s), 0);
        ASSERT_EQ(board_ui_peer::send_complete(), 0);
        msgq_message m;
        ASSERT_TRUE(board_ui_peer::wait_for(MSG_UI_REC_READY, 30000, &m)) << log();
    }
    // Waits for an announcement of the recorder.
    bool wait_for(int32_t id, int timeout_ms) {
        msgq_message m;
        return board_ui_peer::wait_for(id, timeout_ms, &m);
    }
    void kill_now() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        board_launch::wait_child(pid_, 5000, &status);
        pid_ = -1;
    }
    std::vector<std::string> files(const char* folder) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root_.host(std::string("/mnt/SD0/") + folder), ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    testing_board::BoardRoot root_;
    pid_t pid_ = -1;
};

void expect_readable_recording(const std::string& host) {
    for (const char* v : {"v:0", "v:1"}) {
        EXPECT_EQ(fixture::probe_stream(host, v, "codec_name"), "h264") << host << " " << v;
        EXPECT_EQ(fixture::probe_stream(host, v, "width"), "1280") << host << " " << v;
        EXPECT_EQ(fixture::probe_stream(host, v, "height"), "720") << host << " " << v;
    }
    const std::string frames = fixture::probe_stream(host, "v:0", "nb_read_frames", true);
    const std::string rate = fixture::probe_stream(host, "v:0", "avg_frame_rate");
    const std::string duration = fixture::probe_stream(host, "v:0", "duration");
    ASSERT_FALSE(frames.empty());
    ASSERT_NE(rate.find('/'), std::string::npos);
    const double fps = std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1));
    EXPECT_NEAR(std::stod(duration), std::stod(frames) / fps, 1.0) << host;
    EXPECT_EQ(fixture::decode_errors(host), "") << host;
}

// The encoder numbers each camera's units (the frame header's seqnum, modulo
// 256). Over recordings in time order, every unit each camera made from its
// first recorded one is in exactly one of them: the numbers run on by one,
// across the split too. Returns the units recorded per camera.
std::map<uint32_t, int> expect_every_unit_once(const std::vector<std::string>& hosts) {
    std::map<uint32_t, std::vector<FSH>> units;
    for (const auto& host : hosts)
        for (const FSH& h : testing_board::frame_headers(host)) units[h.channel()].push_back(h);
    std::map<uint32_t, int> recorded;
    for (auto& [ch, list] : units) {
        std::stable_sort(list.begin(), list.end(),
                         [](const FSH& a, const FSH& b) { return uint64_t{a.sec} * 1000 + a.msec < uint64_t{b.sec} * 1000 + b.msec; });
        int gaps = 0, repeats = 0;
        for (size_t i = 1; i < list.size(); ++i) {
            const uint8_t step = static_cast<uint8_t>(list[i].seqnum - list[i - 1].seqnum);
            if (step == 0) ++repeats;
            else if (step != 1) gaps += step - 1;
        }
        EXPECT_EQ(gaps, 0) << "units of camera " << ch << " in no recording";
        EXPECT_EQ(repeats, 0) << "units of camera " << ch << " in two recordings";
        recorded[ch] = static_cast<int>(list.size());
    }
    return recorded;
}

TEST(RecordingE2E, MinuteFilesThenAPowerCutThatTheNextStartRepairs) {
    Recorder rec;
    rec.start();
    // The first file closes a little after a minute.
    ASSERT_TRUE(rec.wait_for(MSG_UI_REC_FILE_NOREND, 120000)) << rec.log();
    // The close is announced before the next file is made; a busy machine
    // can hold that back for a while.
    auto first = rec.files("NORMAL");
    for (int i = 0; i < 300 && first.size() < 2; ++i) {
        ::usleep(100000);
        first = rec.files("NORMAL");
    }
    ASSERT_EQ(first.size(), 2u) << rec.log();  // the closed one and the next, open
    const std::string closed = first[0].find('-') == std::string::npos ? first[0] : first[1];
    const std::string open = closed == first[0] ? first[1] : first[0];
    ASSERT_NE(open.find('-'), std::string::npos);
    const std::string closed_host = rec.root().host("/mnt/SD0/NORMAL/" + closed);
    expect_readable_recording(closed_host);
    {
        avi_handle* h = AVI_scan_file(("/mnt/SD0/NORMAL/" + closed).c_str(), 0, 0);
        ASSERT_NE(h, nullptr);
        // At most a minute of frames at 30 fps. How many the encoder stand-in
        // makes depends on the machine's load, which a test does not judge;
        // the file's rate is the measured one.
        EXPECT_GE(AVI_video_frames(h), 30);
        EXPECT_LE(AVI_video_frames(h), 62 * 30);
        AVI_finish_file(h);
    }
    const auto closed_size = fs::file_size(closed_host);

    // Power cut some seconds into the next file.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    rec.kill_now();
    const std::string open_host = rec.root().host("/mnt/SD0/NORMAL/" + open);
    ASSERT_TRUE(fs::exists(open_host));
    ASSERT_GT(fs::file_size(open_host), 102400u);

    // The next start repairs it before recording again.
    rec.start();
    const std::string repaired = "/mnt/SD0/NORMAL/" + std::string(open).replace(open.find('-'), 1, "_");
    ASSERT_TRUE(rec.root().exists(repaired)) << rec.log();
    EXPECT_FALSE(fs::exists(open_host));
    expect_readable_recording(rec.root().host(repaired));
    EXPECT_EQ(fs::file_size(closed_host), closed_size);  // no other file touched
    const auto recorded = expect_every_unit_once({closed_host, rec.root().host(repaired)});
    EXPECT_EQ(recorded.size(), 2u);
}

}  // namespace
