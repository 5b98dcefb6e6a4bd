// quillon on the simulated board: it streams the front main stream as IEEE
// 1722 frames on eth0 of the board's own network, the capture on the other
// end of the veth pair records them, tshark dissects every one, their
// sequence numbers follow each other, and the units joined again decode as
// H.264. The host's network is left as it was.
#include "board/launcher/board_prepare.h"

#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <net/if.h>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using board_launch::start_program;
using board_launch::wait_child;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int run(const std::vector<std::string>& argv, const std::string& out_path, int timeout_ms = 120000) {
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = start_program(argv, "", {}, fd, fd);
    ::close(fd);
    int status = 0;
    if (pid < 0 || !wait_child(pid, timeout_ms, &status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (!l.empty() && l.rfind("Running as user", 0) != 0) out.push_back(l);
    return out;
}

// The interfaces of this process's network namespace (the host's).
std::set<std::string> host_interfaces() {
    std::set<std::string> names;
    struct if_nameindex* list = if_nameindex();
    for (struct if_nameindex* p = list; p && p->if_index; ++p) names.insert(p->if_name);
    if (list) if_freenameindex(list);
    return names;
}

std::map<std::string, std::string> keys(const std::string& text) {
    std::map<std::string, std::string> out;
    for (const auto& l : lines(text)) {
        auto eq = l.find('=');
        if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return out;
}

TEST(QuillonBoard, StreamsTheFrontVideoAsIeee1722Frames) {
    const std::set<std::string> before = host_interfaces();
    testing_board::BoardRoot scratch;
    const std::string root = scratch.path() + "/board";
    const std::string out_path = scratch.path() + "/launcher.out";
    ASSERT_EQ(run({LAUNCHER_PATH, "--install", INSTALL_DIR, "--program", "quillon", "--duration", "8", "--root", root},
                  out_path),
              0)
        << slurp(out_path);
    EXPECT_EQ(host_interfaces(), before);
    EXPECT_EQ(host_interfaces().count("board0"), 0u);

    // The interface and route commands and the drivers went to stand-ins.
    const std::string standins = slurp(root + "/log/standins.log");
    for (const char* line : {"ifconfig eth0 hw ether 02:4b:52:35:35:31", "ifconfig eth0 192.168.10.20 netmask 255.255.255.0",
                             "route add default gw 192.168.10.20 eth0", "insmod //nand1/driver_files/nc_capture3_drv.ko",
                             "insmod /nand1/avb/vpu_encoder.ko", "app_gxlib /dev/fb0"})
        EXPECT_NE(standins.find(line), std::string::npos) << line << "\n" << standins;
    EXPECT_FALSE(fs::exists(root + "/log/refused.log")) << slurp(root + "/log/refused.log");
    EXPECT_EQ(slurp(root + "/proc/sys/kernel/hung_task_timeout_secs"), "0\n");
    // The board ends quillon by a signal, with its output in a file: what
    // it printed on its standard output is there all the same, the settings
    // dump and the frame size line included.
    const std::string out = slurp(root + "/log/quillon.out");
    EXPECT_NE(out.find("create t_video_loop"), std::string::npos);
    for (const char* line : {"\nfront_main_bs.inputType  =0\n", "\nfront_main_bs.resolution  =HD\n",
                             "\nrear_sub_bs.snapshot  =0\n", "\n1046\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out.substr(0, 3000);

    // tshark dissects every frame of EtherType 0x22F0 as IEEE 1722.
    const std::string pcap = root + "/var/net/capture.pcap";
    const std::string t1 = scratch.path() + "/tshark1.txt";
    ASSERT_EQ(run({"/usr/bin/tshark", "-r", pcap, "-Y", "eth.type == 0x22f0", "-T", "fields", "-e", "frame.number"}, t1), 0)
        << slurp(t1);
    const size_t avtp = lines(slurp(t1)).size();
    const std::string t2 = scratch.path() + "/tshark2.txt";
    ASSERT_EQ(run({"/usr/bin/tshark", "-r", pcap, "-Y", "ieee1722", "-T", "fields", "-e", "eth.src", "-e",
                   "iec61883.seqnum", "-e", "iec61883.stream_data_len"},
                  t2),
              0)
        << slurp(t2);
    const auto dissected = lines(slurp(t2));
    EXPECT_GT(avtp, 0u);
    EXPECT_EQ(dissected.size(), avtp);
    // Sequence numbers in order per channel (the source address names it).
    std::map<std::string, int> last;
    size_t out_of_order = 0;
    for (const auto& l : dissected) {
        std::istringstream in(l);
        std::string src, seq, len;
        in >> src >> seq >> len;
        ASSERT_FALSE(seq.empty()) << l;
        const int s = std::stoi(seq, nullptr, 0);
        if (last.count(src) && s != ((last[src] + 1) & 0xFF)) ++out_of_order;
        last[src] = s;
        EXPECT_LE(std::stoi(len), 992) << l;
    }
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(last.size(), 1u);  // the front main stream only
    EXPECT_EQ(last.count("02:4b:52:35:35:30"), 1u);

    // The units joined by their piece flags, with the 8 leading bytes the
    // sender leaves out taken from the encoder's ring, decode as H.264.
    const std::string es = scratch.path() + "/front.h264";
    const std::string joined = scratch.path() + "/reassemble.txt";
    ASSERT_EQ(run({"/usr/bin/python3", std::string(DASHCAM_SOURCE_DIR) + "/tests/e2e/avtp_reassemble.py", pcap,
                   root + "/dev/vpu_enc.ring", es, "0"},
                  joined),
              0)
        << slurp(joined);
    auto counts = keys(slurp(joined));
    const long units = std::stol(counts["units"]);
    const long made = std::stol(counts["ring_units"]);
    std::printf("capture: %zu IEEE 1722 frames, %ld units joined again of the %ld the encoder made\n", avtp, units,
                made);
    // A loaded machine slows the encoder and the sender alike: what counts is
    // that the stream kept up with what the encoder made, not how much that was.
    EXPECT_GT(units, 0);
    EXPECT_GE(units * 4, made * 3);
    const std::string probe = scratch.path() + "/ffprobe.txt";
    ASSERT_EQ(run({"/usr/bin/ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                   "stream=codec_name,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", es},
                  probe),
              0);
    auto p = keys(slurp(probe));
    EXPECT_EQ(p["codec_name"], "h264");
    EXPECT_EQ(p["width"], "1280");
    EXPECT_EQ(p["height"], "720");
    EXPECT_EQ(p["nb_read_frames"], std::to_string(units));
    const std::string decode = scratch.path() + "/ffmpeg.txt";
    EXPECT_EQ(run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", es, "-f", "null", "-"}, decode), 0);
    EXPECT_EQ(slurp(decode), "");
}

}  // namespace
