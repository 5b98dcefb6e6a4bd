// The card slot of the simulated board and the card's outside programs,
// checked with the real fsck.fat and fatlabel.
#include "board/card/card_image.h"
#include "board/card/card_regions.h"
#include "board/card/card_slot.h"
#include "board/standins/card_tools.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "recorder/disk/disk_ffat.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using board_card::CardState;

namespace {

// Output and exit status of a host command given as an argument vector.
struct Outcome {
    // Stays -1 when no pipe could be made, and is -1 as well when a signal ended the program.
    int status = -1;
    std::string out;
};

// Runs the program directly, without a shell. execv does not search PATH, so the first element
// must be a path. Standard output and error arrive mixed in one string.
Outcome host_run(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        // execv wants a null-terminated array of char pointers. They point into argv's strings,
        // which live on in the child's copy of memory.
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output that
        // the child inherited from the test program.
        _exit(127);
    }
    ::close(fds[1]);
    Outcome o;
    char buf[4096];
    // Reads to the end before waiting: a child with more output than the pipe holds would
    // otherwise block while the parent waits for it. The end comes because the parent has closed
    // its own write end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) o.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

// Reads the 8-byte file system type text at offset 82 of a FAT32 boot sector, hence the 90-byte
// buffer. It is not the volume label. With no readable image the result is eight zero bytes.
std::string boot_label(const std::string& image) {
    std::ifstream in(image, std::ios::binary);
    char b[90] = {};
    in.read(b, sizeof b);
    return std::string(b + 82, 8);
}

// GoogleTest builds a new fixture for each test, so a card, mount table or log from one test does
// not reach the next.
class CardSlot : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* dir : {"/bin", "/sbin"})
            for (const char* name : {"mkfs.ffat", "fsck.fat", "mount", "umount"})
                fs::create_symlink(STANDIN_PATH, board.host(std::string(dir) + "/" + name));
    }
    void scenario(const std::string& text) { board.write("/scenario", text); }
    std::string image() const { return board.host("/dev/mmcblk0p1"); }
    // -n makes the checker answer no to every repair, so a check leaves the image unchanged.
    Outcome fsck() const { return host_run({board_card::fsck_fat_path(), "-n", image()}); }
    std::string mounts() const { return board.read("/proc/mounts"); }

    testing_board::BoardRoot board;
};

TEST_F(CardSlot, EachScenarioCardIsInTheSlotAndMountedAsTheBootScriptsDo) {
    struct Case {
        const char* line;
        bool image;
        const char* label;
        // Decides which check applies below: a message about free clusters in the output, or a
        // clean exit status.
        bool fsinfoTouched;
        bool indexer;
    } cases[] = {
        {"", true, "VORNFFAT", false, false},
        {"0 card own\n", true, "VORNFFAT", false, false},
        {"0 card missing\n", false, "", false, false},
        {"0 card foreign\n", true, "FAT32   ", false, false},
        {"0 card damaged\n", true, "VORNFFAT", true, false},
        {"0 card indexer\n", true, "VORNFFAT", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A card stays in a board's slot across preparations, so every case needs a board of its
        // own.
        testing_board::BoardRoot fresh;
        // The table starts with the card listed as mounted, so the missing case shows that the
        // preparation removes that line and keeps the others.
        fresh.write("/proc/mounts", "proc /proc proc rw 0 0\n/dev/mmcblk0p1 /mnt/SD0 vfat rw 0 0\n");
        fresh.write("/scenario", c.line);
        std::string err;
        ASSERT_EQ(board_card::prepare_card_slot(err), 0) << err;
        const std::string img = fresh.host("/dev/mmcblk0p1");
        EXPECT_EQ(fs::exists(img), c.image);
        const std::string table = fresh.read("/proc/mounts");
        EXPECT_NE(table.find("proc /proc proc"), std::string::npos);  // other mounts stay
        EXPECT_EQ(table.find("/dev/mmcblk0p1 /mnt/SD0 vfat") != std::string::npos, c.image) << table;
        EXPECT_EQ(fresh.exists("/mnt/SD0/System Volume Information/IndexerVolumeGuid"), c.indexer);
        // The missing case ends here, since there is no image to read a label from or to check.
        if (!c.image) continue;
        EXPECT_TRUE(fs::is_symlink(fresh.host("/dev/mmcblk0")));
        EXPECT_EQ(boot_label(img), c.label);
        // A sound FAT32 file system to the real checker; another system's
        // writes show as a wrong free-cluster summary in FSInfo.
        Outcome o = host_run({board_card::fsck_fat_path(), "-n", img});
        if (c.fsinfoTouched) {
            // The first letter is left out so that both "Free cluster" and "free cluster" match.
            EXPECT_NE(o.out.find("ree cluster"), std::string::npos) << o.out;
        } else {
            EXPECT_EQ(o.status, 0) << o.out;
        }
    }
}

TEST_F(CardSlot, ABoardKeepsItsCardAcrossBootsAndTheBootMountFollowsIt) {
    scenario("0 card foreign\n");
    std::string err;
    ASSERT_EQ(board_card::prepare_card_slot(err), 0) << err;
    board.write("/proc/mounts", "");  // the last run unmounted it
    scenario("0 card missing\n");     // the card stays in the slot
    // The image from the first preparation is still there, so the missing card in the scenario has
    // no effect. The mount line emptied above must come back.
    ASSERT_EQ(board_card::prepare_card_slot(err), 0) << err;
    EXPECT_EQ(boot_label(image()), "FAT32   ");
    EXPECT_NE(mounts().find("/dev/mmcblk0p1 /mnt/SD0"), std::string::npos);
    // A card without a file system is not mounted.
    { std::fstream(image(), std::ios::in | std::ios::out | std::ios::binary).write(std::string(512, '\0').data(), 512); }
    // The zeros wiped the boot sector. The preparation still succeeds, but it has to take out the
    // mount line that the previous one wrote.
    ASSERT_EQ(board_card::prepare_card_slot(err), 0) << err;
    EXPECT_EQ(mounts().find("/mnt/SD0"), std::string::npos);
}

TEST_F(CardSlot, ALargeCardIsASparseImage) {
    scenario("0 card own 64\n");
    std::string err;
    ASSERT_EQ(board_card::prepare_card_slot(err), 0) << err;
    EXPECT_EQ(fs::file_size(image()), 64ull << 30);
    struct stat st {};
    ASSERT_EQ(::stat(image().c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size. A 64 GiB image
    // may occupy less than 128 MiB on the host's disk.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 128ull << 20);
    EXPECT_EQ(fsck().status, 0) << fsck().out;
}

TEST_F(CardSlot, ScenarioLinesAreChecked) {
    // The words are those after "card" on a scenario line. A size must not be 0 and cannot go with
    // a missing card; a failing formatter needs its exit status.
    const std::vector<std::pair<std::vector<std::string>, bool>> lines = {
        {{"own"}, true},          {{"missing"}, true},          {{"indexer", "64"}, true},
        {{"missing", "8"}, false}, {{"foreign", "0"}, false},   {{"formatter", "busy"}, true},
        {{"formatter", "fail", "3"}, true}, {{"formatter", "fail"}, false}, {{"umount", "busy"}, true},
        {{"blue"}, false},         {{}, false},
    };
    for (const auto& [args, ok] : lines) {
        std::string l;
        for (const auto& a : args) l += a + " ";
        EXPECT_EQ(board_card::card_line_ok(args), ok) << l;
    }
}

TEST_F(CardSlot, TheFormatterMakesTheSystemsCardAndEmptiesTheCardFolder) {
    scenario("0 card foreign\n");
    std::string err;
    ASSERT_EQ(board_card::prepare_card_slot(err), 0) << err;
    // The files of the card lie in this folder of the board, apart from the image, so a format has
    // to empty the folder as well as rewrite the image.
    board.write("/mnt/SD0/NORMAL/old.avi", "x");
    board.write("/mnt/SD0/SYSTEM/sysenv.cfg", "y");
    // Mounted: the formatter finds the card busy and leaves it.
    const std::vector<std::string> argv = {"/nand1/tarvelin/bin/mkfs.ffat", "-n", "TARVELIN", "-F", "32", "-s", "128",
                                           "/dev/mmcblk0p1", "-P", "50/30/10/5/4/1"};
    EXPECT_EQ(cmd::run(argv), 1);
    EXPECT_EQ(boot_label(image()), "FAT32   ");
    ASSERT_EQ(cmd::run({"/bin/umount", "/mnt/SD0"}), 0);
    EXPECT_EQ(cmd::run(argv), 0);
    EXPECT_EQ(boot_label(image()), "VORNFFAT");
    EXPECT_EQ(fsck().status, 0) << fsck().out;
    // fatlabel reads the volume label, the name given with -n, which is separate from the type
    // text that boot_label reads.
    Outcome label = host_run({"/usr/sbin/fatlabel", image()});
    EXPECT_NE(label.out.find("TARVELIN"), std::string::npos) << label.out;
    EXPECT_TRUE(fs::is_empty(board.host("/mnt/SD0")));
    // Each run logs a start and an end line. The refused first run took entries 0 and 1, so the
    // successful one is in 2 and 3.
    auto log = board.log_lines("formatter.log");
    ASSERT_GE(log.size(), 4u);
    EXPECT_NE(log[2].find("start mkfs.ffat -n TARVELIN -F 32 -s 128 /dev/mmcblk0p1 -P 50/30/10/5/4/1"),
              std::string::npos);
    EXPECT_NE(log[3].find("end status 0"), std::string::npos);
    EXPECT_TRUE(board.refused().empty());
}

// The formatter divides the card it made among the regions by its shares:
// the recorder's region table then holds the image's own cluster size and
// the shares of its data clusters, as fsck.fat counts them.
TEST_F(CardSlot, TheFormatterLaysOutTheRegionsOfItsShares) {
    std::string err;
    ASSERT_EQ(board_card::prepare_card_slot(err), 0) << err;
    ASSERT_EQ(cmd::run({"/bin/umount", "/mnt/SD0"}), 0);
    // What fsck.fat reads of the image: its cluster size and data clusters.
    auto geometry = [&](uint64_t* clusters, uint64_t* cluster_bytes) {
        const Outcome v = host_run({board_card::fsck_fat_path(), "-n", "-v", image()});
        // Each number stands at the start of the line holding its phrase, so the parsing goes back
        // to the preceding line break and reads from there.
        const size_t c = v.out.find(" bytes per cluster"), d = v.out.find(" data clusters");
        // A failed ASSERT leaves just this lambda, not the test. Both results then stay 0, and the
        // cluster size check after the call ends the test.
        ASSERT_NE(c, std::string::npos) << v.out;
        ASSERT_NE(d, std::string::npos) << v.out;
        *cluster_bytes = std::strtoull(v.out.c_str() + v.out.rfind('\n', c) + 1, nullptr, 10);
        *clusters = std::strtoull(v.out.c_str() + v.out.rfind('\n', d) + 1, nullptr, 10);
    };
    const struct {
        const char* shares;
        const char* sectors;
        std::array<int, 6> percent;  // NOR PRK EVT USR KEP LOG
    } cases[] = {
        {"50/30/10/5/4/1", "128", {50, 30, 10, 5, 4, 1}}, {"40/40/10/5/4/1", "128", {40, 40, 10, 5, 4, 1}},
        {"50/20/20/5/4/1", "128", {50, 20, 20, 5, 4, 1}}, {"20/60/10/5/4/1", "128", {20, 60, 10, 5, 4, 1}},
        {"30/40/20/5/4/1", "128", {30, 40, 20, 5, 4, 1}}, {"50/10/30/5/4/1", "64", {50, 10, 30, 5, 4, 1}},
    };
    // Maps a share's position in the -P argument to its index in the region table. PARTS_CFT has
    // no share and is checked by itself.
    constexpr int kShared[6] = {PARTS_NOR, PARTS_PRK, PARTS_EVT, PARTS_USR, PARTS_KEP, PARTS_LOG};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shares);
        // The card stays unmounted throughout the loop, so each case formats over the result of
        // the one before.
        ASSERT_EQ(cmd::run({"/nand1/tarvelin/bin/mkfs.ffat", "-n", "TARVELIN", "-F", "32", "-s", c.sectors,
                            "/dev/mmcblk0p1", "-P", c.shares}),
                  0);
        uint64_t clusters = 0, cluster = 0;
        geometry(&clusters, &cluster);
        // Sectors have 512 bytes: 128 of them make a cluster of 65536 bytes, 64 make 32768.
        ASSERT_EQ(cluster, std::strtoull(c.sectors, nullptr, 10) * 512);
        const board_card::Layout l = board_card::read_layout();
        EXPECT_EQ(l.cluster, cluster);
        uint64_t laid = 0;
        for (uint64_t kib : l.kib) {
            EXPECT_EQ(kib * 1024 % cluster, 0u);  // whole clusters
            laid += kib * 1024 / cluster;
        }
        // Rounding may leave clusters unused, but the regions together must not run past the end
        // of the card.
        EXPECT_LE(laid, clusters);
        const uint64_t cft = l.kib[PARTS_CFT] * 1024 / cluster;
        EXPECT_GE(l.kib[PARTS_CFT], board_card::kConfigRegionKiB);
        // The configuration region is a fixed size rounded up to whole clusters, so it exceeds
        // that size by less than one cluster.
        EXPECT_LT(l.kib[PARTS_CFT], board_card::kConfigRegionKiB + cluster / 1024);
        for (int i = 0; i < 6; ++i) {
            // The percentages apply to what remains after the configuration region. The two limits
            // together mean rounding down: a share of 123.45 clusters has to give 123.
            const double want = static_cast<double>(clusters - cft) * c.percent[i] / 100.0;
            const double got = static_cast<double>(l.kib[kShared[i]] * 1024 / cluster);
            EXPECT_LE(got, want) << i;
            EXPECT_GT(got, want - 1) << i;
        }
    }
}

TEST_F(CardSlot, TheFormatterRefusesWhatIsNotTheCard) {
    std::string err;
    ASSERT_EQ(board_card::prepare_card_slot(err), 0) << err;
    ASSERT_EQ(cmd::run({"/bin/umount", "/mnt/SD0"}), 0);
    // A decoy beside the card's device that must stay as it is.
    board.write("/dev/sda1", std::string(4096, 'd'));
    // Status 1 is expected for a device that is not the card's partition. Status 2 is for unusable
    // arguments: five shares instead of six, shares adding up to 110, or no device.
    struct Case {
        std::vector<std::string> tail;
        int status;
    } cases[] = {
        {{"/dev/sda1", "-P", "50/30/10/5/4/1"}, 1},
        {{"/dev/mmcblk0p1;reboot", "-P", "50/30/10/5/4/1"}, 1},
        {{"/dev/mmcblk0p", "-P", "50/30/10/5/4/1"}, 1},
        {{"/dev/mmcblk1p1", "-P", "50/30/10/5/4/1"}, 1},
        {{"/dev/mmcblk0p1", "-P", "50/30/10/5/4"}, 2},
        {{"/dev/mmcblk0p1", "-P", "60/30/10/5/4/1"}, 2},
        {{"", "-P", "50/30/10/5/4/1"}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"/nand1/tarvelin/bin/mkfs.ffat", "-n", "TARVELIN", "-F", "32", "-s", "128"};
        // An empty string is dropped rather than passed on, so the last case runs with no device
        // argument at all.
        for (const auto& t : c.tail)
            if (!t.empty()) argv.push_back(t);
        EXPECT_EQ(cmd::run(argv), c.status) << c.tail[0] << " " << c.tail[2];
    }
    EXPECT_EQ(board.read("/dev/sda1"), std::string(4096, 'd'));
    EXPECT_EQ(fsck().status, 0);
}

TEST_F(CardSlot, ScriptedFormatterRunsAndUmount) {
    std::string err;
    ASSERT_EQ(board_card::prepare_card_slot(err), 0) << err;
    board.write("/mnt/SD0/SYSTEM/sysenv.cfg", "y");
    scenario("0 card umount busy\n");
    // The scripted busy state makes umount fail although nothing holds the card, and the mount
    // line has to survive.
    EXPECT_EQ(cmd::run({"/bin/umount", "/mnt/SD0"}), 32);
    EXPECT_NE(mounts().find("/mnt/SD0"), std::string::npos);
    const std::vector<std::string> argv = {"/nand1/tarvelin/bin/mkfs.ffat", "-n", "TARVELIN", "-F", "32", "-s", "128",
                                           "/dev/mmcblk0p1", "-P", "50/30/10/5/4/1"};
    // A busy formatter ends with status 0 and yet formats nothing, so the status alone does not
    // prove a format; the file in the card folder does.
    for (const auto& [line, status] : std::vector<std::pair<std::string, int>>{
             {"0 card formatter busy\n", 0}, {"0 card formatter fail 3\n", 3}}) {
        scenario(line);
        // Clears the mount table by hand, because a card listed as mounted would be refused with
        // status 1 before the scripted result could show.
        board.write("/proc/mounts", "");
        EXPECT_EQ(cmd::run(argv), status) << line;
        EXPECT_TRUE(board.exists("/mnt/SD0/SYSTEM/sysenv.cfg")) << line;  // nothing formatted
    }
}

TEST_F(CardSlot, TheCheckerChecksTheImageAndRepairsOnlyAnUnmountedCard) {
    std::string err;
    ASSERT_EQ(board_card::prepare_card_slot(err), 0) << err;
    EXPECT_EQ(cmd::run({"./bin/fsck.fat", "-n", "/dev/mmcblk0p1"}), -1);  // not in this folder
    EXPECT_EQ(cmd::run({"/bin/fsck.fat", "-n", "/dev/mmcblk0p1"}), 0);
    // Repairing with -a is refused while the card is mounted, whereas the read-only check above
    // works. After the umount below the same command succeeds.
    EXPECT_EQ(cmd::run({"/bin/fsck.fat", "-a", "/dev/mmcblk0p1"}), 8);
    EXPECT_EQ(cmd::run({"/bin/fsck.fat", "-n", "/dev/sda"}), 16);
    ASSERT_EQ(cmd::run({"/bin/umount", "/mnt/SD0"}), 0);
    EXPECT_EQ(cmd::run({"/bin/fsck.fat", "-a", "/dev/mmcblk0p1"}), 0);
    auto log = board.log_lines("checker.log");
    ASSERT_FALSE(log.empty());
    // The first command never started a program and so logged nothing; entry 0 belongs to the
    // /bin/fsck.fat run with -n.
    EXPECT_NE(log[0].find("start fsck.fat -n /dev/mmcblk0p1"), std::string::npos);
}

TEST_F(CardSlot, MountTakesOnlyACardWithAFileSystem) {
    scenario("0 card missing\n");
    std::string err;
    ASSERT_EQ(board_card::prepare_card_slot(err), 0) << err;
    EXPECT_EQ(cmd::run({"/bin/mount", "/dev/mmcblk0p1", "/mnt/SD0"}), 32);
    EXPECT_EQ(mounts().find("/mnt/SD0"), std::string::npos);
    board_card::ImageOptions o;
    o.bytes = 300ull << 20;
    // 300 MiB in 4 KiB clusters gives about 76800 clusters, above the 65525 that FAT32 needs. With
    // 32 KiB clusters there would be about 9600, too few.
    o.clusterKiB = 4;
    ASSERT_EQ(board_card::make_card_image(image(), o), 0);
    EXPECT_EQ(cmd::run({"/bin/mount", "/dev/mmcblk0p1", "/mnt/SD0"}), 0);
    EXPECT_NE(mounts().find("/dev/mmcblk0p1 /mnt/SD0"), std::string::npos);
    EXPECT_EQ(cmd::run({"/bin/mount", "/dev/mmcblk0p1", "/mnt/SD0"}), 32);  // already mounted
}

}  // namespace
