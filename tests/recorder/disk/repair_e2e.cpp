// The recorder program starting on a simulated board whose card holds huge
// files under open names and a link that leads out of the card: the repair
// at start-up is bounded, recording starts, and nothing outside the card is
// touched. The huge files are sparse: their holes read as zeros and cost no
// disk.
#include "board/launcher/board_prepare.h"
#include "board/launcher/ui_peer.h"
#include "common/board_fs.h"
#include "common/msgq.h"
#include "crashed_recording.h"
#include "recorder/record/record.avi.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct FileState {
    uintmax_t size = 0;
    std::string head;  // the first 64 KiB
    bool operator==(const FileState&) const = default;
};
FileState state_of(const std::string& host) {
    FileState s;
    s.size = fs::file_size(host);
    std::ifstream in(host, std::ios::binary);
    s.head.resize(65536);
    in.read(s.head.data(), static_cast<std::streamsize>(s.head.size()));
    s.head.resize(static_cast<size_t>(in.gcount()));
    return s;
}

TEST(RepairE2E, HugeFilesUnderOpenNamesNeitherStallTheStartNorReachOutOfTheCard) {
    testing_board::BoardRoot root;
    board_launch::BoardOptions o;
    o.root = root.path();
    o.standin = STANDIN_PATH;
    o.rear_camera = true;
    std::string err;
    ASSERT_EQ(board_launch::prepare_board_root(o, err), 0) << err;
    ASSERT_EQ(msgq_open(), 1);
    ASSERT_EQ(board_ui_peer::create_segments(), 0);
    for (const char* f : {"NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"})
        ASSERT_EQ(bfs::mkdirs((std::string("/mnt/SD0/") + f).c_str()), 0);

    // 600 MiB of zeros behind a recorder's header (a file of another device,
    // or a card that filled up): no frame to keep.
    const std::string header_only = "/mnt/SD0/NORMAL/20260101-080000_N2.avi";
    fixture::crashed_recording(header_only, 0);
    ASSERT_EQ(::truncate(root.host(header_only).c_str(), 600LL << 20), 0);
    // 3 GiB of zeros: larger than any recording.
    const std::string huge = "/mnt/SD0/EVENT/20260101-081000_E2.avi";
    root.write(huge, "");
    ASSERT_EQ(::truncate(root.host(huge).c_str(), 3LL << 30), 0);
    // A recording cut by the power, and 700 MiB of zeros behind its data.
    const std::string cut = "/mnt/SD0/NORMAL/20260101-082000_N2.avi";
    const auto chunks = fixture::crashed_recording(cut, 60);
    ASSERT_EQ(::truncate(root.host(cut).c_str(), 700LL << 20), 0);
    // A link under an open name that leads out of the card, to a recording.
    char tmpl[] = "/tmp/outside-card.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string outside = std::string(tmpl) + "/20260101-083000_N2.avi";
    fixture::crashed_recording("/mnt/SD0/NORMAL/source.avi", 60);
    fs::copy_file(root.host("/mnt/SD0/NORMAL/source.avi"), outside);
    fs::remove(root.host("/mnt/SD0/NORMAL/source.avi"));
    const std::string link = "/mnt/SD0/NORMAL/20260101-083000_N2.avi";
    fs::create_symlink(outside, root.host(link));

    const FileState before_header_only = state_of(root.host(header_only));
    const FileState before_huge = state_of(root.host(huge));
    const FileState before_outside = state_of(outside);

    const std::string log_path = root.path() + "/log/vextor.out";
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = board_launch::start_program({std::string(INSTALL_DIR) + "/bin/vextor"}, INSTALL_DIR,
                                            {"BOARD_ROOT=" + root.path()}, fd, fd);
    ::close(fd);
    ASSERT_GT(pid, 0);
    board_ui_peer::Settings s;
    s.camera_count = 2;
    s.acc = 1;
    ASSERT_EQ(board_ui_peer::send_burst(s), 0);
    ASSERT_EQ(board_ui_peer::send_complete(), 0);
    msgq_message m;
    // Recording starts: the first normal file is announced.
    EXPECT_TRUE(board_ui_peer::wait_for(MSG_UI_REC_FILE_NOR, 60000, &m)) << slurp(log_path);
    board_launch::stop_child(pid, 10000);
    const std::string log = slurp(log_path);

    // The repair's share of the start, as the recorder measured it.
    long long repair_ms = 0;
    int folders = 0;
    const std::regex seen(": [0-9]+ open recordings seen to in ([0-9]+) ms");
    for (std::sregex_iterator i(log.begin(), log.end(), seen), e; i != e; ++i) {
        repair_ms += std::stoll((*i)[1]);
        ++folders;
    }
    EXPECT_EQ(folders, 2) << log;
    EXPECT_LT(repair_ms, 5000) << log;
    std::printf("start-up repair of the card: %lld ms\n", repair_ms);

    // Refused files stay as they were, under their open names.
    EXPECT_EQ(state_of(root.host(header_only)), before_header_only);
    EXPECT_EQ(state_of(root.host(huge)), before_huge);
    EXPECT_FALSE(root.exists("/mnt/SD0/NORMAL/20260101_080000_N2.avi"));
    EXPECT_FALSE(root.exists("/mnt/SD0/EVENT/20260101_081000_E2.avi"));
    // The recording keeps every frame but the last, which no chunk header
    // follows (zeros may have torn it); the zeros behind it go.
    const std::string repaired = "/mnt/SD0/NORMAL/20260101_082000_N2.avi";
    ASSERT_TRUE(root.exists(repaired)) << log;
    avi_handle* h = AVI_scan_file(repaired.c_str(), 0, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->index.size(), chunks.size() - 1);
    AVI_finish_file(h);
    EXPECT_LT(fs::file_size(root.host(repaired)), 100u << 20);
    // The link's target is untouched, and so is the link.
    EXPECT_EQ(state_of(outside), before_outside);
    EXPECT_TRUE(fs::is_symlink(root.host(link)));
    EXPECT_FALSE(root.exists("/mnt/SD0/NORMAL/20260101_083000_N2.avi"));
    fs::remove_all(tmpl);
    msgq_remove();
}

}  // namespace
