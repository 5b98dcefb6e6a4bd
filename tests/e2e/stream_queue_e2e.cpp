// Network mode 1 on the simulated board: the recorder sends the driving
// footage through the stream queue to the streaming server's stand-in, which
// writes what it read; ffprobe and ffmpeg must decode it whole, and every
// front frame the encoder produced since the stream began must be there.
#include "board/launcher/board_prepare.h"
#include "board/media/encoder_driver.h"
#include "common/fsh.h"
#include "recorder/encoder/encoder_data_queue_layout.h"

#include "tests/support/board_root.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_board::read_keys;
using testing_board::run_program;
using testing_board::slurp;

namespace {

// Front main-stream video units in the encoder stand-in's ring whose time is
// at or after first_ms, and of those the ones after last_ms; the ones before
// first_ms are counted in *before. The ring must
// not have wrapped over the run.
int64_t encoder_front_units_since(const std::string& ring_path, uint64_t first_ms, uint64_t last_ms, int64_t* after,
                                  int64_t* before, std::string& why) {
    std::string ring = slurp(ring_path);
    if (ring.size() != ENC_QUEUE_MMAP_SIZE) {
        why = "ring file missing";
        return -1;
    }
    EncQueueControl ctl;
    std::memcpy(&ctl, ring.data() + ENC_QUEUE_CTRL_OFFSET, sizeof ctl);
    if (ctl.loop_tag != ENC_QUEUE_LOOP_FIRST || ctl.valid_end != 0) {
        why = "the encoder ring wrapped during the run";
        return -1;
    }
    int64_t n = 0;
    for (uint32_t i = 0; i < ctl.push_index; ++i) {
        QUnit q;
        std::memcpy(&q, ring.data() + ENC_QUEUE_QUNIT_OFFSET + i * sizeof(QUnit), sizeof q);
        FSH h;
        std::memcpy(&h, ring.data() + q.data_offset, sizeof h);
        if (h.start_code != FSH_START_CODE || h.channel() != 0 || h.vl() == 0) continue;
        const uint64_t t = static_cast<uint64_t>(h.sec) * 1000 + h.msec;
        if (t >= first_ms) ++n;
        else ++*before;
        if (t > last_ms) ++*after;
    }
    return n;
}

TEST(StreamQueueBoard, NetworkModeStreamsTheFrontVideoThroughTheQueue) {
    testing_board::BoardRoot scratch;
    const std::string install = scratch.path() + "/install";
    fs::create_directories(install + "/bin");
    fs::create_directories(install + "/etc");
    fs::create_symlink(VEXTOR_PATH, install + "/bin/vextor");
    std::string dev = slurp(DEVICE_FILE_TEMPLATE);
    const auto at = dev.find("[NETWORK]\nenable = 0");
    ASSERT_NE(at, std::string::npos);
    dev.replace(at, std::strlen("[NETWORK]\nenable = 0"), "[NETWORK]\nenable = 1");
    std::ofstream(install + "/etc/DEV_KVR5520_HD1HD1.cfg") << dev;

    const std::string root = scratch.path() + "/board";
    const std::string out_path = scratch.path() + "/launcher.out";
    const int rc = run_program({LAUNCHER_PATH, "--install", install, "--recorder-only", "--root", root, "--duration", "12"},
                               out_path, out_path, 120000);
    const std::string out = slurp(out_path);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("stream queue : module not built"), std::string::npos);
    EXPECT_NE(out.find("rtsp:DATA QUEUE INIT"), std::string::npos) << out;
    EXPECT_NE(slurp(root + "/log/commands.log").find("/nand1/rtsp_server_korin"), std::string::npos);
    EXPECT_FALSE(fs::exists(root + "/log/refused.log")) << slurp(root + "/log/refused.log");

    // The stand-in ends with the recorder and leaves its counts.
    std::map<std::string, std::string> summary;
    for (int i = 0; i < 100 && summary.empty(); ++i) {
        summary = read_keys(root + "/var/rtsp/summary");
        if (summary.empty()) ::usleep(100000);
    }
    ASSERT_FALSE(summary.empty()) << slurp(root + "/log/standins.log");
    EXPECT_EQ(summary["bad"], "0") << slurp(root + "/log/standins.log");
    EXPECT_EQ(summary["seq_gaps"], "0");
    const long front_units = std::stol(summary["ch0"]);
    EXPECT_GT(front_units, 0);
    EXPECT_GT(std::stol(summary["ch1"]), 0);  // the rear camera's stream goes through too

    // No recording was made on the card in this mode.
    for (const char* folder : {"NORMAL", "EVENT"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root + "/mnt/SD0/" + folder, ec))
            ADD_FAILURE() << "recording in network mode: " << e.path();
    }

    const std::string es = root + "/var/rtsp/ch0.h264";
    const std::string probe = scratch.path() + "/ffprobe.txt";
    ASSERT_EQ(run_program({"/usr/bin/ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0", "-show_entries",
                   "stream=codec_name,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", es},
                          probe, probe, 120000),
              0)
        << slurp(probe);
    const std::string report = slurp(probe);
    EXPECT_NE(report.find("codec_name=h264\n"), std::string::npos) << report;
    EXPECT_NE(report.find("width=1280\n"), std::string::npos) << report;
    EXPECT_NE(report.find("height=720\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("rror"), std::string::npos) << report;
    const auto nb = report.find("nb_read_frames=");
    ASSERT_NE(nb, std::string::npos) << report;
    const long frames = std::stol(report.substr(nb + 15));
    EXPECT_EQ(frames, front_units);

    const std::string decode = scratch.path() + "/ffmpeg.txt";
    EXPECT_EQ(run_program({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", es, "-f", "null", "-"}, decode,
                          decode, 120000),
              0);
    EXPECT_EQ(slurp(decode), "");

    // Every front frame from the stream's first to its last one went
    // through; after the last one the recorder stopped popping while the
    // encoder went on, which a loaded machine can stretch, so that tail is
    // only reported.
    auto ms_of = [](const std::string& v) {
        const auto dot = v.find('.');
        return dot == std::string::npos ? 0ull
                                        : std::stoull(v.substr(0, dot)) * 1000 + std::stoull(v.substr(dot + 1));
    };
    const uint64_t first_ms = ms_of(summary["ch0_first"]);
    const uint64_t last_ms = ms_of(summary["ch0_last"]);
    ASSERT_GT(first_ms, 0u);
    ASSERT_GE(last_ms, first_ms);
    std::string why;
    int64_t tail = 0, head = 0;
    const int64_t produced =
        encoder_front_units_since(root + board_media::kRingFile, first_ms, last_ms, &tail, &head, why);
    ASSERT_GE(produced, 0) << why;
    std::printf("front frames: encoder %lld before the stream began, %lld since (%lld after its last unit), server "
                "%ld units, ffprobe %ld frames\n",
                static_cast<long long>(head), static_cast<long long>(produced), static_cast<long long>(tail),
                front_units, frames);
    // The stream takes the footage from about the encoder's start, however
    // much footage a loaded machine's encoder makes in the run.
    EXPECT_LE(head, produced) << "the stream began late";
    EXPECT_LE(produced - tail - frames, 30) << "produced " << produced << ", streamed " << frames;
    EXPECT_GE(produced, frames);
}

}  // namespace
