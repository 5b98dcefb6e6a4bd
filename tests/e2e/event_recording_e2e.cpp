// Event recordings of the recorder program on a fresh simulated board: an
// impact while driving through the board launcher with its peers, a manual
// event, motion while parked and an impact while parked with this test in
// frontend's place on queue A.
#include "board/launcher/board_prepare.h"
#include "board/launcher/ui_peer.h"
#include "board/scenario/board_scenario.h"
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/fsh.h"
#include "common/msgq.h"
#include "recorder/record/record.avi.h"
#include "tests/support/board_root.h"
#include "tests/support/log_holds.h"
#include "tests/support/files.h"
#include "tests/support/media_probe.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using board_launch::start_program;
using board_launch::wait_child;
using testing_board::frame_headers;
using testing_board::probe_stream;
using testing_board::slurp;

namespace {

constexpr double kGop = 1.0;  // the encoder's key frame distance, seconds

// A closed recording: its host path and the times of its first and last
// frame headers (seconds).
struct Recording {
    std::string name, host;
    double first = 0, last = 0;
};

// The closed recordings of a folder of the board at root (BOARD_ROOT of this
// process) in time order; open ones are left out.
std::vector<Recording> closed_recordings(const std::string& root, const char* folder) {
    std::vector<Recording> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root + "/mnt/SD0/" + folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() < 15 || name[8] != '_') continue;
        Recording r;
        r.name = name;
        r.host = e.path().string();
        const std::string board = std::string("/mnt/SD0/") + folder + "/" + name;
        if (avi_handle* h = AVI_scan_file(board.c_str(), 1, 0)) {
            r.first = h->s.first_text_sec + h->s.first_text_msec / 1000.0;
            r.last = h->s.last_text_sec + h->s.last_text_msec / 1000.0;
            AVI_finish_file(h);
        }
        out.push_back(r);
    }
    std::sort(out.begin(), out.end(), [](const Recording& a, const Recording& b) { return a.first < b.first; });
    return out;
}

// ffprobe reads both cameras of the recording as H.264 and finds about the
// duration the frame headers span.
void expect_readable(const Recording& r) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(probe_stream(r.host, "v:0", "codec_name"), "h264");
    EXPECT_EQ(probe_stream(r.host, "v:1", "codec_name"), "h264");
    const std::string d = probe_stream(r.host, "v:0", "duration");
    ASSERT_FALSE(d.empty());
    EXPECT_NEAR(std::stod(d), r.last - r.first, 2.0);
}

// The time span of the front camera's frame headers in a recording (the
// length cap measures the front track; the rear track's last frame may
// trail it by a frame or two).
double front_span(const std::string& host) {
    double first = -1, last = -1;
    for (const FSH& h : frame_headers(host)) {
        if (h.channel() != 0) continue;
        const double t = h.sec + h.msec / 1000.0;
        if (first < 0) first = t;
        last = t;
    }
    return first < 0 ? 0 : last - first;
}

// Front frames of a recording before a time (seconds).
long front_frames_before(const std::string& host, double t) {
    long n = 0;
    for (const FSH& h : frame_headers(host))
        if (h.channel() == 0 && h.sec + h.msec / 1000.0 < t) ++n;
    return n;
}

// At most the front camera's share of the pre-event units (6.5 s at 30 fps)
// and the frames of the time the recorder takes to act on the trigger.
constexpr long kPreEventFrontFrames = 9 * 30;

// The open normal recording on the card, or "".
std::string open_normal(const std::string& root) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root + "/mnt/SD0/NORMAL", ec)) {
        const std::string n = e.path().filename().string();
        if (n.size() > 9 && n[8] == '-' && e.path().extension() == ".avi") return e.path().string();
    }
    return "";
}

// The event file holds the pre-event seconds before the trigger and runs on
// to its end time or the length cap; the normal recording before it ends
// where the event footage begins and a new normal file takes over before
// the event footage ends, so no gap exceeds one key frame distance.
void expect_event_within_normal(const std::string& root, const Recording& ev, double trigger) {
    const std::string log = slurp(root + "/log/vextor.out");
    EXPECT_LE(ev.first, trigger - 4.0) << "pre-event footage";
    // The pre-event footage is the ring's last units at the trigger (six
    // seconds of them at the streams' rates): counted in frames, as a busy
    // machine's encoder stand-in gives fewer frames a second and so more
    // seconds for the same units.
    EXPECT_LE(front_frames_before(ev.host, trigger), kPreEventFrontFrames)
        << "pre-event footage: " << trigger - ev.first << " s";
    EXPECT_GE(ev.last - ev.first, 33.0) << "post-event footage up to the 35.5-s cap";
    EXPECT_LE(front_span(ev.host), 35.5 + 0.05) << "the front track's length cap";
    auto normal = closed_recordings(root, "NORMAL");
    const Recording* before = nullptr;
    const Recording* after = nullptr;
    for (const auto& n : normal) {
        if (n.first < ev.first) before = &n;
        if (!after && n.first > ev.first) after = &n;
    }
    ASSERT_NE(before, nullptr) << "normal file before the event";
    ASSERT_NE(after, nullptr) << "normal file after the event";
    EXPECT_GE(before->last, ev.first - kGop) << before->name;
    // The cut-back waits a bounded time for the event writer's first frame;
    // on a busy machine that may come too late, and the normal file then
    // keeps its footage whole (stored twice, none lost). The recorder's log
    // says which happened.
    std::string open_name = before->name;
    open_name[8] = '-';
    if (log.find("Resize File : /mnt/SD0/NORMAL/" + open_name) != std::string::npos)
        EXPECT_LE(before->last, ev.first + kGop) << before->name << " is cut back to the event's first frame";
    else
        std::printf("%s was not cut back: the event writer's first frame came after the close\n",
                    before->name.c_str());
    EXPECT_LE(after->first, ev.last + kGop) << after->name;
    expect_readable(*before);
    expect_readable(*after);
}

// Board time (seconds, with fractions) of a monotonic time in ms.
double board_time_of_mono(int64_t mono_ms) {
    const double now = static_cast<double>(bclock::now());
    return now - static_cast<double>(bclock::mono_ms() - mono_ms) / 1000.0;
}

// A board with the recorder and the accelerometer peer on it, this test in
// frontend's place.
class EventBoard {
public:
    explicit EventBoard(const std::string& scenario) {
        board_launch::BoardOptions o;
        o.root = root_.path();
        o.standin = STANDIN_PATH;
        o.rear_camera = true;
        std::string err;
        if (board_launch::prepare_board_root(o, err) != 0) ADD_FAILURE() << err;
        root_.write("/scenario", scenario);
        // A 16 GiB card: the 1 % region of the manual folder on the default
        // 8 GiB card keeps less room than one manual file takes.
        root_.write("/board/card_regions.cfg",
                    "cluster 32768\nCFT 16384\nNOR 8388608\nPRK 4194304\nEVT 2097152\nUSR 1048576\nKEP 524288\n"
                    "LOG 16384\n");
        bfs::reload_root();
        EXPECT_EQ(board_scenario::mark_board_start(), 0);
        EXPECT_EQ(msgq_open(), 1);
        EXPECT_EQ(board_ui_peer::create_segments(), 0);
    }
    ~EventBoard() {
        if (vextor_ > 0) board_launch::stop_child(vextor_, 5000);
        if (accel_ > 0) board_launch::stop_child(accel_, 2000);
        msgq_remove();
    }
    const testing_board::BoardRoot& root() const { return root_; }
    std::string log() const { return slurp(root_.path() + "/log/vextor.out"); }

    void start(int acc) {
        const std::string accel_out = root_.path() + "/log/accel.out";
        int afd = ::open(accel_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        accel_ = start_program({ACCEL_PEER_PATH, "--root", root_.path()}, "", {"BOARD_ROOT=" + root_.path()}, afd, afd);
        ::close(afd);
        ASSERT_GT(accel_, 0);
        for (int i = 0; i < 500 && slurp(accel_out).find("ready") == std::string::npos; ++i) bclock::sleep_ms(20);
        ASSERT_NE(slurp(accel_out).find("ready"), std::string::npos) << slurp(accel_out);

        int fd = ::open((root_.path() + "/log/vextor.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The scenario's wait lines end on what the recorder prints.
        holds_ = std::make_unique<testing_board::LogHolds>(root_.path() + "/log/vextor.out");
        vextor_ = start_program({std::string(INSTALL_DIR) + "/bin/vextor"}, INSTALL_DIR, {"BOARD_ROOT=" + root_.path()},
                                fd, fd);
        ::close(fd);
        ASSERT_GT(vextor_, 0);
        board_ui_peer::Settings s;
        s.camera_count = 2;
        s.acc = acc;
        ASSERT_EQ(board_ui_peer::send_burst(s), 0);
        ASSERT_EQ(board_ui_peer::send_complete(), 0);
        ASSERT_TRUE(wait_for(MSG_UI_REC_READY, 30000)) << log();
    }
    // Receives from MSGQ_UI until id arrives; every record is kept in seen,
    // and record-mode confirmations are echoed as frontend does.
    bool wait_for(int32_t id, int timeout_ms) {
        msgq_message m;
        auto note = [this](const msgq_message& r) { keep(r); };
        bool got = board_ui_peer::wait_for(id, timeout_ms, &m, note);
        if (got) keep(m);
        return got;
    }
    void pass(int ms) { wait_for(-1, ms); }
    bool saw(int32_t id) const { return std::count(seen_.begin(), seen_.end(), id) > 0; }
    void power_off() {
        ASSERT_EQ(board_ui_peer::send_power_off_instantly(), 0);
        ASSERT_TRUE(wait_for(MSG_UI_CLOSED_VEXTOR, 20000)) << log();
        int status = 0;
        ASSERT_TRUE(wait_child(vextor_, 15000, &status));
        vextor_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

private:
    void keep(const msgq_message& m) {
        seen_.push_back(m.id);
        if (m.id == MSG_UI_SWITCH_PARK_CFM || m.id == MSG_UI_SWITCH_NOR_CFM) MSGQ_POST(MSGQ_SYSTEM, m.id, 0, 0);
    }
    testing_board::BoardRoot root_;
    std::unique_ptr<testing_board::LogHolds> holds_;
    pid_t vextor_ = -1, accel_ = -1;
    std::vector<int32_t> seen_;
};

}  // namespace

TEST(EventRecordingE2E, ImpactWhileDrivingThroughTheLauncher) {
    testing_board::BoardRoot scratch;
    const std::string root = scratch.path() + "/board";
    const std::string scenario = scratch.path() + "/drive.txt";
    // The impact 18 s after the recorder opened its first normal file, however
    // late a busy machine gets there.
    constexpr double kImpactAt = 20.0;
    std::ofstream(scenario) << "1 micom acc on\n2 wait [NOR FILE  OPEN] /mnt/SD0/NORMAL/\n20 gsensor impact 3\n";
    const std::string out_path = scratch.path() + "/launcher.out";
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = start_program({LAUNCHER_PATH, "--install", INSTALL_DIR, "--recorder-only", "--root", root, "--scenario",
                               scenario, "--duration", "72"},
                              "", {}, fd, fd);
    ::close(fd);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(wait_child(pid, 150000, &status));
    const std::string out = slurp(out_path);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("board-accel-peer ready"), std::string::npos) << out;
    EXPECT_NE(out.find("<- 2061 "), std::string::npos) << out;
    EXPECT_NE(out.find("<- 2062 "), std::string::npos) << out;
    EXPECT_EQ(out.find("<- 7015 "), std::string::npos) << "no crash report while driving";

    // The card, read with the board's clock.
    ::setenv("BOARD_ROOT", root.c_str(), 1);
    bfs::reload_root();
    const int64_t start_ns = board_scenario::board_start_ns();
    const double impact_s = board_scenario::board_time_of(kImpactAt);
    ASSERT_GE(impact_s, kImpactAt) << "the hold for the first normal file never ended\n" << out;
    const double impact = board_time_of_mono(start_ns / 1000000 + static_cast<int64_t>(impact_s * 1000));
    auto events = closed_recordings(root, "EVENT");
    ASSERT_EQ(events.size(), 1u) << out << slurp(root + "/log/vextor.out");
    EXPECT_NE(events[0].name.find("_E2.avi"), std::string::npos);
    expect_readable(events[0]);
    EXPECT_TRUE(closed_recordings(root, "PARK").empty());
    EXPECT_TRUE(closed_recordings(root, "MANUAL").empty());
    expect_event_within_normal(root, events[0], impact);
}

// An impact a second after the GPS receiver's first fix, which sets the
// board clock by hours: the event file's pre-event footage carries the clock
// before the step and the rest the new one. One event file keeps the impact
// with its pre-event seconds and its post-event time; no second event file
// is opened for the same impact.
TEST(EventRecordingE2E, ImpactJustAfterTheFirstFixIsOneEventFile) {
    testing_board::BoardRoot scratch;
    const std::string root = scratch.path() + "/board";
    const std::string scenario = scratch.path() + "/drive.txt";
    std::ofstream(scenario) << "1 micom acc on\n2 wait Time Changing\n3 gsensor impact 3\n";
    const std::string out_path = scratch.path() + "/launcher.out";
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = start_program({LAUNCHER_PATH, "--install", INSTALL_DIR, "--recorder-only", "--root", root, "--scenario",
                               scenario, "--duration", "75"},
                              "", {}, fd, fd);
    ::close(fd);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(wait_child(pid, 170000, &status));
    const std::string out = slurp(out_path);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;

    ::setenv("BOARD_ROOT", root.c_str(), 1);
    bfs::reload_root();
    const int64_t start_ns = board_scenario::board_start_ns();
    const double impact_s = board_scenario::board_time_of(3.0);
    ASSERT_GE(impact_s, 3.0) << "the clock was never set\n" << out;
    const double impact = board_time_of_mono(start_ns / 1000000 + static_cast<int64_t>(impact_s * 1000));
    const std::string log = slurp(root + "/log/vextor.out");
    auto events = closed_recordings(root, "EVENT");
    ASSERT_EQ(events.size(), 1u) << log;
    const std::string& host = events[0].host;
    EXPECT_EQ(testing_board::decode_errors(host), "") << events[0].name;
    // The front frames: those stamped by the clock before the step lie
    // hours from the impact; with those stamped before the impact they are
    // the pre-event footage, the rest the post-event time.
    long pre = 0, post = 0, old_clock = 0;
    double first_new = 0, last_new = 0;
    for (const FSH& h : frame_headers(host)) {
        if (h.channel() != 0) continue;
        const double t = h.sec + h.msec / 1000.0;
        if (std::abs(t - impact) > 600) {
            ++old_clock;
            ++pre;
            continue;
        }
        if (first_new == 0) first_new = t;
        last_new = t;
        ++(t < impact ? pre : post);
    }
    std::printf("event file %s: %ld pre-event front frames (%ld before the clock step), %ld after the impact\n",
                events[0].name.c_str(), pre, old_clock, post);
    // The pre-event units the ring offers grow with the time since recording
    // began (the event pop queue's pre-buffer), here only seconds: half a second
    // at least, with the second between the step and the impact.
    EXPECT_GE(pre, 30 / 2) << "pre-event footage";
    EXPECT_LE(pre, kPreEventFrontFrames) << "pre-event footage";
    EXPECT_LE(first_new, impact) << "the impact itself";
    EXPECT_GE(last_new - impact, 25.0) << "post-event footage";
    EXPECT_LE(last_new - first_new, 35.5 + 0.05) << "the length cap";
}

TEST(EventRecordingE2E, ManualEventWhileDriving) {
    EventBoard b("1 acc on\n");
    b.start(1);
    // A normal file with more than the pre-event units: counted in its own
    // frames, however slowly a busy machine's encoder makes them.
    long frames = 0;
    for (int i = 0; i < 240 && frames < 12 * 30; ++i) {
        b.pass(500);
        const std::string f = open_normal(b.root().path());
        frames = f.empty() ? 0 : front_frames_before(f, 1e12);
    }
    ASSERT_GE(frames, 12 * 30) << b.log();
    const double request = static_cast<double>(bclock::now());
    MSGQ_POST(MSGQ_SYSTEM, MSG_UI_MANUAL_EVENT, 0, 0);
    ASSERT_TRUE(b.wait_for(MSG_UI_REC_FILE_EVT, 10000)) << b.log();
    ASSERT_TRUE(b.wait_for(MSG_UI_REC_FILE_EVTEND, 60000)) << b.log();
    b.pass(5000);
    b.power_off();
    auto manual = closed_recordings(b.root().path(), "MANUAL");
    ASSERT_EQ(manual.size(), 1u) << b.log();
    EXPECT_NE(manual[0].name.find("_A2.avi"), std::string::npos);
    expect_readable(manual[0]);
    EXPECT_TRUE(closed_recordings(b.root().path(), "EVENT").empty());
    expect_event_within_normal(b.root().path(), manual[0], request);
}

// The driver's manual key while an impact's event file is being written:
// the impact's file ends at once and a manual file follows, both closed and
// readable.
TEST(EventRecordingE2E, ManualRequestDuringAnImpactsEventMakesAManualFile) {
    EventBoard b("1 acc on\n0 wait [NOR FILE  OPEN] /mnt/SD0/NORMAL/\n14 gsensor impact 3\n");
    b.start(1);
    ASSERT_TRUE(b.wait_for(MSG_UI_REC_FILE_EVT, 120000)) << "the impact made no event file\n" << b.log();
    b.pass(3000);
    const size_t asked = b.log().size();
    MSGQ_POST(MSGQ_SYSTEM, MSG_UI_MANUAL_EVENT, 0, 0);
    ASSERT_TRUE(b.wait_for(MSG_UI_REC_FILE_EVTEND, 20000)) << b.log();
    ASSERT_TRUE(b.wait_for(MSG_UI_REC_FILE_EVT, 20000)) << "no manual file after the request\n" << b.log().substr(asked);
    ASSERT_TRUE(b.wait_for(MSG_UI_REC_FILE_EVTEND, 90000)) << b.log();
    b.pass(5000);
    b.power_off();
    auto events = closed_recordings(b.root().path(), "EVENT");
    auto manual = closed_recordings(b.root().path(), "MANUAL");
    ASSERT_EQ(events.size(), 1u) << b.log();
    ASSERT_EQ(manual.size(), 1u) << b.log();
    EXPECT_NE(manual[0].name.find("_A2.avi"), std::string::npos);
    expect_readable(events[0]);
    expect_readable(manual[0]);
}

// The recorder starts in driving mode; frontend switches it to parking.
void switch_to_parking(EventBoard& b) {
    MSGQ_POST(MSGQ_SYSTEM, MSG_UI_SWITCH_RECMODE, 0, 0);
    ASSERT_TRUE(b.wait_for(MSG_UI_SWITCH_PARK_CFM, 10000)) << b.log();
}

TEST(EventRecordingE2E, ImpactWhileParkedSendsTheCrashReport) {
    // The impact 10 s after the recorder began parking recording.
    EventBoard b("0 micom acc off\n0 wait MSG_RECORD_CHANGE_MODE : START_PARKING\n10 gsensor impact 3\n");
    b.start(0);
    switch_to_parking(b);
    ASSERT_TRUE(b.wait_for(MSG_UI_CRASH, 40000)) << b.log();
    b.power_off();
}

// Needs the event manager to take the parking status word (no recording bit
// set) as an active record manager; it drops the motion report otherwise.
TEST(EventRecordingE2E, MotionWhileParkedMakesAParkFile) {
    // A person walks through the rear camera once the detector has learnt
    // the parked scene (counted from the start of parking recording), and
    // again a little later.
    EventBoard b("0 micom acc off\n0 wait MSG_RECORD_CHANGE_MODE : START_PARKING\n35 motion rear 6\n45 motion rear 6\n");
    b.start(0);
    switch_to_parking(b);
    ASSERT_TRUE(b.wait_for(MSG_UI_REC_FILE_MOT, 60000)) << b.log();
    ASSERT_TRUE(b.wait_for(MSG_UI_REC_FILE_MOTEND, 60000)) << b.log();
    b.pass(2000);
    b.power_off();
    auto park = closed_recordings(b.root().path(), "PARK");
    ASSERT_EQ(park.size(), 1u) << b.log();
    EXPECT_NE(park[0].name.find("_P2.avi"), std::string::npos);
    expect_readable(park[0]);
    EXPECT_GE(park[0].last - park[0].first, 30.0);
    for (const auto& n : closed_recordings(b.root().path(), "NORMAL"))
        EXPECT_LT(n.last, park[0].first) << "no normal recording while parked: " << n.name;
    EXPECT_TRUE(closed_recordings(b.root().path(), "EVENT").empty());
}
