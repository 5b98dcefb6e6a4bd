// Sound on the simulated board with the recorder program running: the sound
// track of the recordings holds the board's microphone input, and a drift
// across the left lane line at speed brings the departure message, the
// warning chime on the speaker and both lines in the lane result while the
// car keeps its lane. This test stands in frontend's place on queue A and
// creates frontend's shared memory in its own IPC namespace, so it reads the
// lane result the recorder publishes.
#include "board/gps/gps_drive.h"
#include "board/launcher/board_prepare.h"
#include "board/launcher/ui_peer.h"
#include "board/media/road_scene.h"
#include "board/media/scene_script.h"
#include "board/scenario/board_scenario.h"
#include "board/sound/board_sound.h"
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/msg_ids.h"
#include "common/msgq.h"
#include "common/shm.h"
#include "recorder/lanefind/audio.h"
#include "recorder/lanefind/lanefind.h"
#include "tests/recorder/lanefind/painted_line.h"
#include "tests/support/board_root.h"
#include "tests/support/files.h"
#include "tests/support/media_probe.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using board_launch::start_program;
using testing_board::probe_stream;
using testing_board::run_capture;
using testing_board::slurp;

namespace {

constexpr int kRate = 22050;

// A message the recorder sent to MSGQ_UI and when (seconds since the board
// started).
struct Seen {
    double t;
    int32_t id;
    int32_t value;
};

// A board with the recorder and the GPS receiver on it and this test in
// frontend's place.
class SoundBoard {
public:
    SoundBoard(const std::string& scenario, const board_sound::Options& sound) {
        board_launch::BoardOptions o;
        o.root = root_.path();
        o.standin = STANDIN_PATH;
        std::string err;
        if (board_launch::prepare_board_root(o, err) != 0) ADD_FAILURE() << err;
        root_.write("/scenario", scenario);
        bfs::reload_root();
        alsa_ = board_sound::install(root_.path(), sound);
        EXPECT_FALSE(alsa_.empty());
        EXPECT_EQ(board_scenario::mark_board_start(), 0);
        EXPECT_EQ(msgq_open(), 1);
        EXPECT_EQ(board_ui_peer::create_segments(), 0);
    }
    ~SoundBoard() {
        if (vextor_ > 0) board_launch::stop_child(vextor_, 5000);
        if (gps_ > 0) board_launch::stop_child(gps_, 2000);
        msgq_remove();
    }
    const testing_board::BoardRoot& root() const { return root_; }
    std::string log() const { return slurp(root_.path() + "/log/vextor.out"); }
    const std::vector<Seen>& seen() const { return seen_; }

    // The receiver plays the sentences of a log (one cycle a second).
    void start_gps(const std::string& nmea_log) {
        const std::string out = root_.path() + "/log/gps.out";
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        gps_ = start_program({GPS_PEER_PATH, "--root", root_.path(), "--log", nmea_log}, "",
                             {"BOARD_ROOT=" + root_.path()}, fd, fd);
        ::close(fd);
        ASSERT_GT(gps_, 0);
        for (int i = 0; i < 500 && slurp(out).find("ready") == std::string::npos; ++i) bclock::sleep_ms(20);
        ASSERT_NE(slurp(out).find("ready"), std::string::npos) << slurp(out);
    }

    void start_recorder(const board_ui_peer::Settings& s) {
        int fd = ::open((root_.path() + "/log/vextor.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        vextor_ = start_program({std::string(INSTALL_DIR) + "/bin/vextor"}, INSTALL_DIR,
                                {"BOARD_ROOT=" + root_.path(), "ALSA_CONFIG_PATH=" + alsa_}, fd, fd);
        ::close(fd);
        ASSERT_GT(vextor_, 0);
        ASSERT_EQ(board_ui_peer::send_burst(s), 0);
        ASSERT_EQ(board_ui_peer::send_complete(), 0);
        ASSERT_TRUE(run_until([this] { return saw(MSG_UI_REC_READY); }, 30.0)) << log();
    }

    // Reads MSGQ_UI and calls tick every 20 ms until done says so or the
    // board's clock reaches until_s. True when done said so.
    bool run_until(const std::function<bool()>& done, double until_s, const std::function<void(double)>& tick = {}) {
        for (;;) {
            msgq_message m;
            while (msgq_recv(&m, MSGQ_UI, 1) > 0) {
                seen_.push_back({board_scenario::elapsed_s(), m.id, m.value});
                if (m.id == MSG_UI_SWITCH_PARK_CFM || m.id == MSG_UI_SWITCH_NOR_CFM) MSGQ_POST(MSGQ_SYSTEM, m.id, 0, 0);
            }
            const double t = board_scenario::elapsed_s();
            if (tick) tick(t);
            if (done && done()) return true;
            if (t >= until_s) return false;
            bclock::sleep_ms(20);
        }
    }
    bool saw(int32_t id) const {
        return std::any_of(seen_.begin(), seen_.end(), [id](const Seen& s) { return s.id == id; });
    }

    void power_off() {
        ASSERT_EQ(board_ui_peer::send_power_off_instantly(), 0);
        const double end = board_scenario::elapsed_s() + 20;
        ASSERT_TRUE(run_until([this] { return saw(MSG_UI_CLOSED_VEXTOR); }, end)) << log();
        int status = 0;
        ASSERT_TRUE(board_launch::wait_child(vextor_, 15000, &status));
        vextor_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

private:
    testing_board::BoardRoot root_;
    std::string alsa_;
    pid_t vextor_ = -1, gps_ = -1;
    std::vector<Seen> seen_;
};

// An NMEA log of a drive north of Seoul: one cycle a second at the speed
// speed_at(second) gives, from the host's time on.
std::string write_drive_log(const std::string& path, int seconds, const std::function<double(int)>& speed_at) {
    board_gps::DrivePoint p{37.5665, 126.9780, 0, 10};
    const time_t start = std::time(nullptr);
    std::ofstream out(path);
    for (int i = 0; i < seconds; ++i) {
        p.speed_kmh = speed_at(i);
        p.latitude += p.speed_kmh / 3.6 / 111320.0;
        for (const auto& s : board_gps::fix_cycle(p, start + i)) out << s;
    }
    return path;
}

// The frequency (Hz, 1-Hz steps between lo and hi) where a stretch of
// samples has the most energy, by the Goertzel recurrence.
double strongest_frequency(const int16_t* x, size_t n, int lo, int hi) {
    double best = 0, best_hz = 0;
    for (int hz = lo; hz <= hi; ++hz) {
        const double w = 2 * M_PI * hz / kRate;
        const double c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (size_t i = 0; i < n; ++i) {
            const double s0 = x[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (power > best) {
            best = power;
            best_hz = hz;
        }
    }
    return best_hz;
}

double rms(const int16_t* x, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

}  // namespace

TEST(SoundOnTheBoard, RecordingsCarryTheMicrophoneAsTheirSoundTrack) {
    // A tone the chimes and the board's defaults do not use, below full
    // scale.
    constexpr double kToneHz = 733, kLevel = 0.4;
    board_sound::Options sound;
    sound.captureSource = "tone";
    sound.toneHz = kToneHz;
    sound.level = kLevel;
    SoundBoard b("1 acc on\n", sound);
    b.start_gps(write_drive_log(b.root().path() + "/drive.nmea", 300, [](int) { return 30.0; }));
    ASSERT_NO_FATAL_FAILURE(b.start_recorder(board_ui_peer::Settings{}));
    b.run_until({}, board_scenario::elapsed_s() + 16);
    b.power_off();

    // The longest closed recording of the drive.
    fs::path avi;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(b.root().host("/mnt/SD0/NORMAL"), ec))
        if (e.path().extension() == ".avi" && (avi.empty() || fs::file_size(e.path()) > fs::file_size(avi)))
            avi = e.path();
    ASSERT_FALSE(avi.empty()) << b.log();
    SCOPED_TRACE(avi.string());

    // ffprobe finds the sound track in the configured format.
    EXPECT_EQ(probe_stream(avi, "a:0", "codec_name"), "pcm_s16le");
    EXPECT_EQ(probe_stream(avi, "a:0", "sample_rate"), std::to_string(kRate));
    EXPECT_EQ(probe_stream(avi, "a:0", "channels"), "1");
    EXPECT_EQ(probe_stream(avi, "a:0", "bits_per_sample"), "16");

    // Decoded, the track runs as long as the video and holds the tone.
    const std::string pcm = run_capture("ffmpeg -nostdin -v error -i '" + avi.string() + "' -map 0:a:0 -f s16le -acodec pcm_s16le -");
    const size_t n = pcm.size() / 2;
    std::vector<int16_t> x(n);
    std::memcpy(x.data(), pcm.data(), n * 2);
    const std::string video = probe_stream(avi, "v:0", "duration");
    ASSERT_FALSE(video.empty());
    ASSERT_GT(std::stod(video), 5.0);
    EXPECT_NEAR(static_cast<double>(n) / kRate, std::stod(video), 0.5) << "sound track against the video";

    // Every second after the first: the tone's frequency at the board's
    // capture level (the recorder opens the microphone fully once recording
    // runs).
    int seconds = 0;
    for (size_t at = kRate; at + kRate <= n; at += kRate, ++seconds) {
        SCOPED_TRACE("second " + std::to_string(at / kRate));
        EXPECT_NEAR(strongest_frequency(&x[at], kRate, 100, 5000), kToneHz, 1.0);
        EXPECT_NEAR(rms(&x[at], kRate), kLevel * 32767 / std::sqrt(2.0), 0.05 * kLevel * 32767);
    }
    EXPECT_GE(seconds, 4);

    // sox reads the same track with its own frequency estimate.
    const std::string raw = b.root().path() + "/track.raw";
    std::ofstream(raw, std::ios::binary).write(pcm.data(), static_cast<std::streamsize>(pcm.size()));
    const std::string stat = run_capture("sox -t raw -r 22050 -e signed -b 16 -c 1 '" + raw + "' -n stat 2>&1");
    const size_t pos = stat.find("Rough   frequency:");
    ASSERT_NE(pos, std::string::npos) << stat;
    EXPECT_NEAR(std::stod(stat.substr(pos + 18)), kToneHz, kToneHz * 0.02) << stat;
}

TEST(LaneWarningOnTheBoard, DriftAcrossTheLeftLineAtSpeedWarnsWithTheChime) {
    // Town speed first, then the open road; the warning class 1 warns above
    // 60 km/h. The car drifts across the left line once in town and once on
    // the open road, and keeps the lane centre otherwise.
    constexpr int kSlowUntil = 30;  // seconds of the drive at town speed
    constexpr double kTownDrift = 12, kRoadDrift = 44, kDriftFor = board_media::kDriftSeconds;
    constexpr double kCentredFrom = 24, kSettleS = 5;
    constexpr int kBottom = 230;
    board_sound::Options sound;
    sound.captureSource = "silence";
    char scenario[128];
    std::snprintf(scenario, sizeof scenario, "1 acc on\n%g lane drift left\n%g lane center\n%g lane drift left\n",
                  kTownDrift, kTownDrift + kDriftFor, kRoadDrift);
    SoundBoard b(scenario, sound);
    b.start_gps(write_drive_log(b.root().path() + "/drive.nmea", 300,
                                [](int s) { return s < kSlowUntil ? 40.0 : 90.0; }));
    ASSERT_GT(lanefind_speed_threshold(1), 40.0);
    ASSERT_LT(lanefind_speed_threshold(1), 90.0);

    // The lane region where a finished calibration leaves it: the lines at
    // the region's bottom row while the car keeps the lane centre.
    double left = 0, right = 0;
    ASSERT_TRUE(board_media::front_column(LANE_WIDTH, LANE_HEIGHT, kBottom, -board_media::kLaneWidthM / 2, 0, &left));
    ASSERT_TRUE(board_media::front_column(LANE_WIDTH, LANE_HEIGHT, kBottom, board_media::kLaneWidthM / 2, 0, &right));
    board_ui_peer::Settings s;
    s.roi_top = board_media::front_horizon(LANE_HEIGHT) + 25;
    s.roi_bottom = kBottom;
    s.roi_left = static_cast<int>(left);
    s.roi_right = static_cast<int>(right);
    s.ldws_enable = 1;
    ASSERT_NO_FATAL_FAILURE(b.start_recorder(s));

    // The lane result frontend reads, sampled while the car is centred; the
    // speaker's file, watched for the first samples.
    auto* segment = static_cast<const ldws_result*>(get_shm(SHM_KEY_LDWS, LDWS_RESULT_SIZE, false));
    ASSERT_NE(segment, nullptr);
    const std::string playback = board_sound::playback_file(b.root().path());
    double chime_at = -1;
    // Samples of the lane result with the board time they were taken at;
    // which of them show the car centred is decided afterwards from the
    // frames the scene gave the lane finder, not from the script's times,
    // so a busy machine that runs the board late cannot mislead the test.
    std::vector<std::pair<double, ldws_result>> samples;
    double next_sample = kCentredFrom - 4;
    // The drive runs at least until four seconds after the drift on the open
    // road, and on until the warning has ended: the board draws the lane
    // finder's frames paced, so on a busy machine it draws the drift over
    // more of the board's time (bounded).
    const auto warned_and_ended = [&] {
        const auto& seen = b.seen();
        const auto w = std::find_if(seen.begin(), seen.end(), [](const Seen& m) { return m.id == MSG_LDWS_WARNING; });
        return w != seen.end() && std::any_of(w, seen.end(), [](const Seen& m) { return m.id == MSG_LDWS_STATE; }) &&
               board_scenario::elapsed_s() >= kRoadDrift + kDriftFor + 4;
    };
    b.run_until(warned_and_ended, kRoadDrift + 40, [&](double t) {
        std::error_code ec;
        if (chime_at < 0 && fs::exists(playback, ec) && fs::file_size(playback, ec) > 0) chime_at = t;
        if (t >= next_sample && t < kRoadDrift) {
            ldws_result r;
            std::memcpy(&r, segment, sizeof r);
            samples.emplace_back(t, r);
            next_sample += 0.1;
        }
    });
    const std::vector<Seen> seen = b.seen();
    b.power_off();
    put_shm(const_cast<ldws_result*>(segment));

    // The frames the lane finder was given: from the last frame of the town
    // drift that was not yet centred, five seconds of centred frames on, up
    // to the first frame of the drift on the open road, the result shows a
    // centred car. The drift on the open road lasts until the first frame
    // that shows the car where the drift takes it.
    double centred_from = -1, centred_to = -1, drift_end = -1;
    std::vector<double> frame_times;
    {
        std::ifstream frames(b.root().path() + "/log/lane_frames.log");
        double t = 0, lateral = 0, last_off = -1;
        while (frames >> t >> lateral) {
            frame_times.push_back(t);
            if (t < kTownDrift) continue;
            if (std::fabs(lateral) > 0.01) {
                if (t < kRoadDrift) last_off = t;
                else if (centred_to < 0) centred_to = t;
            }
            if (t >= kRoadDrift && drift_end < 0 && lateral <= 0.01 - board_media::kDriftLateralM) drift_end = t;
        }
        if (drift_end < 0 && !frame_times.empty()) drift_end = frame_times.back();
        ASSERT_GT(last_off, kTownDrift) << "the scene drew the town drift";
        ASSERT_GT(centred_to, last_off) << "the scene drew the drift on the open road";
        centred_from = last_off + kSettleS;
    }
    {
        // How many frames a second the lane finder was given, over the drive
        // and over the drift on the open road.
        auto rate = [&](double from, double to) {
            const auto n = std::count_if(frame_times.begin(), frame_times.end(),
                                         [&](double t) { return t >= from && t < to; });
            return to > from ? static_cast<double>(n) / (to - from) : 0.0;
        };
        std::printf("lane frames: %.1f a second from %.0f s to %.0f s, %.1f in the drift on the open road\n",
                    rate(kTownDrift, kRoadDrift), kTownDrift, kRoadDrift, rate(centred_to, drift_end));
    }

    // One departure message, on the left, within the drift on the open road.
    std::vector<Seen> warnings;
    for (const auto& m : seen)
        if (m.id == MSG_LDWS_WARNING) warnings.push_back(m);
    ASSERT_EQ(warnings.size(), 1u) << "none for the drift in town, below the speed gate\n" << b.log();
    EXPECT_EQ(warnings[0].value, 1) << "the left line";
    EXPECT_GT(warnings[0].t, centred_to) << "not before the drift the scene drew";
    EXPECT_LT(warnings[0].t, drift_end) << "within the drift";
    // The warning ends after its three seconds with the speed state.
    const auto state = std::find_if(seen.begin(), seen.end(), [&](const Seen& m) {
        return m.id == MSG_LDWS_STATE && m.t > warnings[0].t;
    });
    ASSERT_NE(state, seen.end());
    EXPECT_EQ(state->value, 1);
    EXPECT_NEAR(state->t - warnings[0].t, 3.0, 1.0);

    // The speaker plays the chime with the message, and it is clip A.
    EXPECT_GT(chime_at, centred_to);
    EXPECT_LT(chime_at, drift_end);
    EXPECT_NEAR(chime_at, warnings[0].t, 0.5);
    // The speaker's file holds the whole clip, its tail padded with silence
    // to a whole period.
    const std::string played = slurp(playback);
    const auto clip = prompt_clip_samples(prompt_clip::A);
    ASSERT_GE(played.size(), clip.size_bytes());
    EXPECT_EQ(std::memcmp(played.data(), clip.data(), clip.size_bytes()), 0) << "clip A to its last sample";
    EXPECT_LE(played.size(), clip.size_bytes() + 2048) << "one clip";
    EXPECT_TRUE(std::all_of(played.begin() + static_cast<std::ptrdiff_t>(clip.size_bytes()), played.end(),
                            [](char c) { return c == 0; }));
    EXPECT_EQ(board_sound::playback_files(b.root().path()).size(), 1u);

    std::vector<ldws_result> centred;
    for (const auto& [t, r] : samples)
        if (t >= centred_from && t < centred_to - 0.5) centred.push_back(r);
    std::printf("centred frames from %.2f s to %.2f s of the board, the drift drawn until %.2f s\n", centred_from,
                centred_to, drift_end);

    // While the car keeps its lane: the solid left line in every sample and
    // both lines in a good part of them (the right line is dashed, its gaps
    // leave it out of some frames), each on its paint. The finder votes for
    // lines in 5-degree steps and extends the segment it picked to the
    // region's rows, so the left line's ends may fall well off the paint's
    // centre while the line runs over the paint; which of the paint's
    // segments its tracking holds once the car is back depends on the frames
    // of the drift and the return it saw (its bottom x settles between 30
    // and 39, where the paint's centre is at 45). The right line is judged at the bottom
    // row (the short dashes give it a looser mark). A lane finder that sees
    // few frames may keep its last track for a frame or two after the car
    // is back in the middle: one sample in twenty may miss the left line's
    // paint, no more.
    ASSERT_GE(centred.size(), 80u);
    size_t both = 0, offLeft = 0;
    for (const auto& r : centred) {
        EXPECT_TRUE(r.laneType == LANE_TYPE_LEFT || r.laneType == LANE_TYPE_BOTH) << r.laneType;
        EXPECT_EQ(r.roiBottom, kBottom);
        const lane_test::PaintFit fit = lane_test::fit_to_paint(r.left, -board_media::kLaneWidthM / 2, 0);
        if (!fit.on_paint()) {
            ++offLeft;
            std::printf("left line %d/%d off its paint by %.1f/%.1f pixels at %.1f degrees\n", r.left.xTop,
                        r.left.xBottom, fit.top_off, fit.bottom_off, fit.angle_deg);
        }
        if (r.laneType != LANE_TYPE_BOTH) continue;
        ++both;
        EXPECT_NEAR(r.right.xBottom, right, 20);
        EXPECT_LT(r.left.xTop, r.right.xTop);
    }
    std::printf("warning %.2f s, chime %.2f s after the board start; both lines in %zu of %zu samples\n", warnings[0].t,
                chime_at, both, centred.size());
    EXPECT_GE(both * 5, centred.size()) << both << " of " << centred.size() << " samples with both lines";
    EXPECT_LE(offLeft * 20, centred.size()) << offLeft << " of " << centred.size() << " samples off the left line";
}
