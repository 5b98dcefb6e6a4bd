// The card format sequence on a board with the card's image, the real
// formatter and mount stand-ins, and a recorder child watched by a reaper
// that stands for main's; checked with the real fsck.fat and fatlabel.
#include "frontend/core/CardFormat.h"

#include "board/card/card_slot.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/msg_ids.h"
#include "common/msgq.h"
#include "frontend/core/CardAnalysis.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysInfo.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SystemMsgQ.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The same row checks the preset lookup and the formatter's command line, so the two can't drift
// apart. The first three numbers of the share string must equal normal, parking and event: preset
// 3 gives "20/60/10/5/4/1" and 20, 60, 10. Numbers outside the table, here 7 and -1, get the
// shares of preset 5, so a damaged setting still yields a usable format.
TEST(CardFormatTable, OnePresetTableForEveryPath) {
    struct Row {
        int preset;
        const char* shares;
        int normal, parking, event;
    } rows[] = {
        {0, "50/30/10/5/4/1", 50, 30, 10}, {1, "40/40/10/5/4/1", 40, 40, 10}, {2, "50/20/20/5/4/1", 50, 20, 20},
        {3, "20/60/10/5/4/1", 20, 60, 10}, {4, "30/40/20/5/4/1", 30, 40, 20}, {5, "50/10/30/5/4/1", 50, 10, 30},
        {7, "50/10/30/5/4/1", 50, 10, 30}, {-1, "50/10/30/5/4/1", 50, 10, 30},
    };
    for (const Row& r : rows) {
        const RatioPreset& p = ratioPreset(r.preset);
        EXPECT_STREQ(p.shares, r.shares) << r.preset;
        EXPECT_EQ(p.normal, r.normal) << r.preset;
        EXPECT_EQ(p.parking, r.parking) << r.preset;
        EXPECT_EQ(p.event, r.event) << r.preset;
        // The device and the shares are separate arguments, and the order is part of the check:
        // the device comes before -P.
        const std::vector<std::string> argv = formatterCommand("/dev/mmcblk0p1", r.preset);
        const std::vector<std::string> want = {"/nand1/tarvelin/bin/mkfs.ffat", "-n", "TARVELIN", "-F", "32", "-s",
                                               "128", "/dev/mmcblk0p1", "-P", r.shares};
        EXPECT_EQ(argv, want) << r.preset;
    }
}

// The whole string has to match: "/dev/mmcblk", at least one digit, then optionally "p" and at
// least one digit. So "/dev/mmcblk0p" fails for want of a partition number, and a valid name
// followed by a blank, a semicolon or a line feed fails as well.
TEST(CardFormatTable, OnlyTheCardsDeviceNamesAreFormatted) {
    const std::pair<const char*, bool> names[] = {
        {"/dev/mmcblk0p1", true},  {"/dev/mmcblk0", true},         {"/dev/mmcblk12p3", true},
        {"/dev/mmcblk0p", false},  {"/dev/mmcblkp1", false},       {"/dev/sda1", false},
        {"", false},               {"/dev/mmcblk0p1 -I", false},    {"/dev/mmcblk0p1;reboot", false},
        {"/dev/mmcblk0/../sda", false}, {"mmcblk0p1", false},      {"/dev/mmcblk0p1\n", false},
    };
    for (const auto& [name, ok] : names) EXPECT_EQ(isCardDeviceName(name), ok) << name;
    EXPECT_FALSE(isCardDeviceName(nullptr));
    EXPECT_TRUE(formatLineBusy("mkfs.ffat: /dev/mmcblk0p1: device or resource busy"));
    EXPECT_FALSE(formatLineBusy("Formatting /dev/mmcblk0p1: FAT32"));
}

// What the recorder child does with the power-off message.
enum class Recorder { None, Obeys, Ignores };

// One row of the sequence test. ok and formatterRan are separate because a format can fail on
// either side of the formatter's start: a busy formatter gives false and true, a card that can't
// be unmounted gives false and false.
struct Case {
    const char* name;
    FormatKind kind;
    const char* scenario;  // the card lines of the board
    Recorder recorder;
    bool ok;
    bool formatterRan;
};

class CardFormatSequence : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        for (const char* dir : {"/bin", "/sbin"})
            for (const char* name : {"mkfs.ffat", "mount", "umount", "reboot", "ps"})
                fs::create_symlink(STANDIN_PATH, board.host(std::string(dir) + "/" + name));
        fs::create_directories(board.host("/nand1/tarvelin/bin"));
        fs::create_symlink(STANDIN_PATH, board.host("/nand1/tarvelin/bin/mkfs.ffat"));
        board.write("/scenario", GetParam().scenario);
        std::string err;
        ASSERT_EQ(board_card::prepare_card_slot(err), 0) << err;
        // 4 + 232 = 236 bytes of content that the test later compares whole, so a settings file
        // that is cut short or created anew doesn't pass for the saved one.
        board.write("/mnt/SD0/SYSTEM/sysenv.cfg", std::string("\x5e\xf1\xa9\x3d", 4) + std::string(232, '\7'));
        board.write("/mnt/SD0/SYSTEM/debug.xml.off", "<debug/>");
        board.write("/mnt/SD0/NORMAL/20261227_0101-F.avi", std::string(1000, 'v'));
        g_systemMsgQ = &msgq;
        // IPC_PRIVATE makes new queues on each open, so tests running side by side can't take each
        // other's messages.
        ASSERT_EQ(msgq.open(IPC_PRIVATE, IPC_PRIVATE), 1);
        g_sysStat.plannedStop = 0;
        // The two stored ratios differ on purpose: 2 stands for 50/20/20 and 3 for 20/60/10, so
        // the -P argument shows which one was used, and a copy from one to the other can be seen.
        g_tinyStorage.mmc_ratio = 2;
        g_sysInfo.mmc_ratio = 3;
    }
    // The kill has to come before the join: the reaper thread ends only after monitorRecord
    // returns, and a child that pauses forever ends only by a signal. A thread still joinable when
    // the fixture is destroyed would terminate the whole test program.
    void TearDown() override {
        if (recorder > 0) {
            ::kill(recorder.load(), SIGKILL);
        }
        if (reaper.joinable()) reaper.join();
        msgq.removeQueue();
        // System V queues stay in the kernel after the process ends, so they are removed
        // explicitly.
        msgctl(msgq.queueB(), IPC_RMID, nullptr);
        g_systemMsgQ = nullptr;
        g_recorderPid = 0;
    }
    // A recorder child on the queue, and main's reaper of it.
    void startRecorder(Recorder how) {
        if (how == Recorder::None) return;
        // Read before the fork, so the child needs only the plain queue id.
        const int qid = msgq.queueA();
        recorder = ::fork();
        if (recorder == 0) {
            if (how == Recorder::Ignores) {
                // This child never reads the queue, so the power-off message has no effect and it
                // has to be ended by a signal.
                for (;;) ::pause();
            }
            msgq_message m{};
            // Blocks until a message of type MSGQ_SYSTEM comes; messages with other ids are read
            // and dropped. When the queue is removed, msgrcv fails and the child leaves with 1
            // instead of lingering.
            while (::msgrcv(qid, &m, MSGQ_BODY_SIZE, MSGQ_SYSTEM, 0) >= 0) {
                if (m.id == MSG_POWER_OFF) {
                    // Written to the same log as the commands, which gives the receipt a place in
                    // their order.
                    cmd::log_command("recorder: power-off received");
                    // _exit keeps the child from running the parent's test teardown, destructors
                    // and buffered output a second time.
                    _exit(0);
                }
            }
            _exit(1);
        }
        ASSERT_GT(recorder, 0);
        g_recorderPid = recorder.load();
        // Stores -1 once monitorRecord has returned; the test polls that value to learn that the
        // child is gone.
        reaper = std::thread([this] {
            monitorRecord(recorder.load());
            recorder = -1;
            g_recorderPid = 0;
        });
    }
    std::vector<std::string> commands() { return board.log_lines("commands.log"); }
    // Finds the first line that contains the text. A missing line gives npos, the largest size_t,
    // so it counts as later than every real line in the order checks.
    static size_t indexOf(const std::vector<std::string>& lines, const std::string& what) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(what) != std::string::npos) return i;
        return std::string::npos;
    }

    testing_board::BoardRoot board;
    SystemMsgQ msgq;
    // Atomic because the reaper thread writes it while the test thread polls it. Above 0 it is a
    // running child, -1 means none was started or it has been reaped.
    std::atomic<pid_t> recorder{-1};
    std::thread reaper;
};

TEST_P(CardFormatSequence, FormatsInOrderOrTellsWhyNot) {
    const Case& c = GetParam();
    const std::string settingsBefore = board.read("/mnt/SD0/SYSTEM/sysenv.cfg");
    startRecorder(c.recorder);
    // The button format takes the ratio from g_tinyStorage (2 here), the other kinds take it from
    // g_sysInfo (3 here).
    const int preset = c.kind == FormatKind::Button ? g_tinyStorage.mmc_ratio : g_sysInfo.mmc_ratio;
    const FormatOutcome out = runFormatSequence(c.kind, preset);
    EXPECT_EQ(out.ok, c.ok) << out.why;
    EXPECT_EQ(out.formatterRan, c.formatterRan) << out.why;
    // Expected of failed formats too, not just of successful ones.
    EXPECT_EQ(g_sysStat.plannedStop.load(), 1);
    EXPECT_TRUE(board.refused().empty());
    const auto lines = commands();
    // The text stops at -P, so the line is found whatever the shares are; they are checked on
    // their own below.
    const size_t formatter = indexOf(lines, "/nand1/tarvelin/bin/mkfs.ffat -n TARVELIN -F 32 -s 128 /dev/mmcblk0p1 -P");
    const auto log = board.log_lines("formatter.log");
    const std::string image = board.host("/dev/mmcblk0p1");
    if (c.recorder != Recorder::None) {
        // The recorder has ended, and was told to, before the card was touched.
        for (int i = 0; i < 400 && recorder.load() != -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The loop above allows the reaper 400 x 5 ms = 2 s to store -1, since it runs on its own
        // thread and may lag behind the sequence.
        EXPECT_EQ(recorder.load(), -1);
        const size_t umount = indexOf(lines, "/bin/umount /mnt/SD0");
        // Only the obeying child logs the message; the ignoring one is judged by its end alone.
        if (c.recorder == Recorder::Obeys) {
            const size_t got = indexOf(lines, "recorder: power-off received");
            ASSERT_NE(got, std::string::npos);
            EXPECT_LT(got, umount);
        }
        if (formatter != std::string::npos) {
            EXPECT_LT(umount, formatter);
        }
    }
    if (c.formatterRan) {
        ASSERT_NE(formatter, std::string::npos);
        const std::string shares = ratioPreset(preset).shares;
        // With the seeded ratios a menu format must show "-P 20/60/10/5/4/1" and a button format
        // "-P 50/20/20/5/4/1".
        EXPECT_NE(lines[formatter].find("-P " + shares), std::string::npos) << lines[formatter];
        // The settings folder is saved before and put back after the format.
        if (c.kind != FormatKind::Boot) {
            EXPECT_LT(indexOf(lines, "/bin/cp -a /mnt/SD0/SYSTEM /tmp"), formatter);
            const size_t back = indexOf(lines, "/bin/cp -a /tmp/SYSTEM /mnt/SD0/");
            // Without this assert a missing copy would pass the next check, because npos is
            // greater than any index.
            ASSERT_NE(back, std::string::npos);
            EXPECT_GT(back, formatter);
            // The card must be mounted again before the copy, or the settings would land in the
            // bare mount directory instead of on the card.
            EXPECT_LT(indexOf(lines, "/bin/mount /dev/mmcblk0p1 /mnt/SD0"), back);
        }
    } else {
        EXPECT_EQ(formatter, std::string::npos);
    }
    if (c.ok) {
        std::ifstream in(image, std::ios::binary);
        // A FAT32 boot sector holds its file system type in the 8 bytes from offset 82, and 82 + 8
        // = 90 is the buffer's size. The zero fill makes a missing or short image compare unequal.
        char boot[90] = {};
        in.read(boot, sizeof boot);
        EXPECT_EQ(std::string(boot + 82, 8), "VORNFFAT");
        EXPECT_FALSE(board.exists("/mnt/SD0/NORMAL/20261227_0101-F.avi"));
        if (c.kind != FormatKind::Boot) {
            EXPECT_EQ(board.read("/mnt/SD0/SYSTEM/sysenv.cfg"), settingsBefore);
            EXPECT_EQ(board.read("/mnt/SD0/SYSTEM/debug.xml.off"), "<debug/>");
            EXPECT_NE(indexOf(lines, "sync"), std::string::npos);
        }
    } else {
        // Whatever went wrong, the settings folder is on the card.
        EXPECT_EQ(board.read("/mnt/SD0/SYSTEM/sysenv.cfg"), settingsBefore);
    }
    // The ratios start as 2 and 3, so they can agree only if the sequence stored one. For the menu
    // kind this is checked on failed formats as well.
    if (c.kind == FormatKind::Factory) {
        EXPECT_EQ(g_tinyStorage.mmc_ratio, preset);
    }
    if (c.kind == FormatKind::Menu) {
        EXPECT_EQ(g_tinyStorage.mmc_ratio, g_sysInfo.mmc_ratio);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, CardFormatSequence,
    ::testing::Values(
        Case{"MenuWithRecorder", FormatKind::Menu, "", Recorder::Obeys, true, true},
        Case{"ButtonRecorderKilled", FormatKind::Button, "", Recorder::Ignores, true, true},
        Case{"FactoryNoRecorder", FormatKind::Factory, "", Recorder::None, true, true},
        Case{"BootForeignCard", FormatKind::Boot, "0 card foreign\n", Recorder::None, true, true},
        Case{"FormatterBusy", FormatKind::Menu, "0 card formatter busy\n", Recorder::None, false, true},
        Case{"FormatterFails", FormatKind::Button, "0 card formatter fail 4\n", Recorder::None, false, true},
        Case{"CardStaysMounted", FormatKind::Menu, "0 card umount busy\n", Recorder::Obeys, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing of the host is read, formatted, mounted or removed: a decoy file
// named as the card's device by the board's mount table, and a decoy at the
// host's own place of the card's device and settings copy.
TEST(CardFormatHost, DecoysOutsideTheBoardStayAsTheyAre) {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/card-decoy.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string decoy = std::string(tmpl) + "/mmcblk0p1";
    std::ofstream(decoy) << "decoy card";
    struct stat before {};
    ASSERT_EQ(::stat(decoy.c_str(), &before), 0);
    // The host may already have such a folder, so the test compares before and after instead of
    // demanding that there is none.
    const bool hostTmpSystem = fs::exists("/tmp/SYSTEM");
    {
        // The inner scope destroys the board before the decoy is looked at again, so its cleanup
        // is covered by the checks too.
        testing_board::BoardRoot board;
        for (const char* name : {"mkfs.ffat", "mount", "umount"})
            fs::create_symlink(STANDIN_PATH, board.host(std::string("/bin/") + name));
        board.write("/proc/mounts", decoy + " /mnt/SD0 vfat rw 0 0\n");
        board.write("/mnt/SD0/SYSTEM/sysenv.cfg", "settings");
        // The card analysis reads the board's device (none here), never the decoy.
        EXPECT_EQ(mmc_alalysis_format(), 0);
        uint8_t f32;
        uint16_t ss;
        uint32_t mib;
        EXPECT_EQ(mmc_alalysis(&f32, &ss, &mib), 0);
        // Mounted according to the board's table, although the board has no such device; the
        // format below must still stop before the formatter.
        EXPECT_EQ(isSdCardMounted(), 1);
        const FormatOutcome out = runFormatSequence(FormatKind::Menu, 0);
        EXPECT_FALSE(out.ok);
        EXPECT_FALSE(out.formatterRan);
        EXPECT_EQ(checkMountedCard(), -1);
        for (const auto& l : board.log_lines("commands.log"))
            EXPECT_EQ(l.find("mkfs.ffat"), std::string::npos) << l;
        EXPECT_TRUE(board.refused().empty());
        EXPECT_EQ(board.read("/mnt/SD0/SYSTEM/sysenv.cfg"), "settings");
        EXPECT_TRUE(board.exists("/tmp/SYSTEM/sysenv.cfg"));  // the board's /tmp
        // Puts the decoy's line back, so the mount below starts from a known table whatever the
        // sequence left. 32 is mount's exit status for a failed mount.
        board.write("/proc/mounts", decoy + " /mnt/SD0 vfat rw 0 0\n");
        // The mount stand-in keeps the board's table, not the host's.
        EXPECT_EQ(cmd::run({"/bin/mount", "/dev/mmcblk0p1", "/mnt/SD0"}), 32);
    }
    struct stat after {};
    ASSERT_EQ(::stat(decoy.c_str(), &after), 0);
    // Seconds and nanoseconds both count: a rewrite with the same text within the same second
    // would otherwise go unnoticed.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    std::ifstream in(decoy);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "decoy card");
    EXPECT_EQ(fs::exists("/tmp/SYSTEM"), hostTmpSystem);
    fs::remove_all(tmpl);
}

}  // namespace

