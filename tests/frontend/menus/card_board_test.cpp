// The memory card on the whole simulated board, as a driver meets it: the
// memory-card page formats the card with a new preset by touches through the
// touch FIFO, a foreign card gets the format question at start, a boot
// without a card ends in the power-off frame; after a format the device
// reboots and the next boot records on the new card. The card image is
// checked with the real fsck.fat and fatlabel. Every wait is on what the
// board's programs logged, with a bound.
#include "tests/support/touch_board.h"

#include <cstdio>
#include <fstream>

namespace {

using namespace testing_board;

// The popups' frame sits at 60,36; "yes" at 40,136 and "no" at 200,136 of a
// question, 120 x 44.
constexpr Centre kYes{60 + 100, 36 + 158};
constexpr Centre kNo{60 + 260, 36 + 158};

struct HostRun {
    int status = -1;
    std::string out;
};

HostRun host(const std::string& line) {
    HostRun r;
    FILE* p = ::popen(line.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class CardBoard : public TouchBoard {
protected:
    CardBoard() : TouchBoard("frontend-card") {}

    // Starts the board again on the same root (the card stays in its slot).
    void boot(const std::string& scenario, int seconds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        std::error_code ec;
        fs::remove(root / "dev/input/event0", ec);
        // A new power-on: the last run's end is over.
        fs::remove(root / "var/power", ec);
        if (fs::exists(dir / "launcher.log")) fs::rename(dir / "launcher.log", dir / ("launcher." + std::to_string(runs) + ".log"), ec);
        ++runs;
        start(scenario, seconds);
    }
    bool ended(int boundSeconds) { return waitLauncherEnd(boundSeconds); }
    std::string image() const { return (root / "dev/mmcblk0p1").string(); }
    // The file-system type field of the boot sector (only the sector is
    // read: the image is the size of a card).
    std::string bootLabel() const {
        std::ifstream in(image(), std::ios::binary);
        char sector[90] = {};
        in.read(sector, sizeof sector);
        return in ? std::string(sector + 82, 8) : std::string();
    }
    std::string power() const {
        std::string p = readFile(root / "var/power");
        while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
        return p;
    }
    // The format ran: the system's card, a sound file system, its label.
    void expectFormattedWith(const std::string& shares) {
        const std::string formatter = readFile(root / "log/formatter.log");
        EXPECT_NE(formatter.find("start mkfs.ffat -n TARVELIN -F 32 -s 128 /dev/mmcblk0p1 -P " + shares),
                  std::string::npos)
            << formatter;
        EXPECT_NE(formatter.find("end status 0"), std::string::npos) << formatter;
        EXPECT_EQ(bootLabel(), "VORNFFAT");
        const HostRun fsck = host("/usr/sbin/fsck.fat -n '" + image() + "' 2>&1");
        EXPECT_EQ(fsck.status, 0) << fsck.out;
        const HostRun label = host("/usr/sbin/fatlabel '" + image() + "' 2>&1");
        EXPECT_NE(label.out.find("TARVELIN"), std::string::npos) << label.out;
        EXPECT_TRUE(readFile(root / "log/refused.log").empty());
    }

    // Starts the board until it records and its report is on; *at is where
    // the recording's line stands in the log.
    void bootRecording(const std::string& scenario, int seconds, size_t* at) {
        start(scenario, seconds);
        *at = waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", 0, 120);
        ASSERT_NE(*at, std::string::npos);
        ASSERT_NE(waitLog("Report Enable", 0, 60), std::string::npos);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // The live view's settings button, then the wait until recording (from
    // at in the log) has stopped under the main menu.
    void openMainMenu(size_t at) {
        touch(buttons("live.xml")["bottom_system"]);
        const size_t stop = waitLog("MSG_UI_REC_STOP", at, 30);
        ASSERT_NE(stop, std::string::npos);
        ASSERT_NE(waitLog("========> END", stop, 30), std::string::npos);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // A touch on a button that asks "<question> question", the wait until it
    // is shown and the reply; *before is the log's length before the touch.
    void ask(Centre button, const std::string& question, Centre reply, size_t* before) {
        *before = log().size();
        touch(button);
        ASSERT_NE(waitLog(question + " question shown", *before, 20), std::string::npos);
        touch(reply);
    }
    // A start on a foreign card, up to the card question.
    void bootToCardQuestion() {
        start("0 card foreign\n", 200);
        ASSERT_NE(waitLog("card question shown (format)", 0, 120), std::string::npos);
    }

    int runs = 0;
};

TEST_F(CardBoard, APresetChangeOnTheMemoryCardPageFormatsTheCardAndTheNextBootRecords) {
    auto menu = buttons("menu_main.xml"), mmc = buttons("menu_mmc.xml");
    size_t at = std::string::npos;
    ASSERT_NO_FATAL_FAILURE(bootRecording("", 300, &at));
    ASSERT_EQ(stored(64), 0);

    ASSERT_NO_FATAL_FAILURE(openMainMenu(at));
    touch(menu["memory"]);
    touch(mmc["mmc_ratio"]);  // preset 0 -> 1
    size_t before = 0;
    ASSERT_NO_FATAL_FAILURE(ask(mmc["save"], "ratio", kYes, &before));
    ASSERT_NE(waitLog("ratio question: yes", before, 20), std::string::npos);
    const size_t done = waitLog("card formatted", before, 120);
    ASSERT_NE(done, std::string::npos) << log().substr(before);
    ASSERT_TRUE(ended(120)) << "the board did not reset after the format";
    EXPECT_EQ(power(), "reset");
    const std::string out = readFile(dir / "launcher.log");

    // The side effects in their order: the log writer and the recorder
    // stopped (the recorder took the power-off and main's monitor reaped
    // it), the card unmounted, formatted, mounted again, the settings put
    // back, then the reboot.
    const size_t logger = out.find("loggerCtrl Quit Waiting", before);
    const size_t got202 = out.find("Waiting for recording module closing : record", before);
    const size_t reaped = out.find("VXT PID:", before);
    const size_t unmounted = out.find("MMC Unmount OK", before);
    const size_t formatter = out.find("mkfs.ffat 1.2 (board)", before);
    const size_t ending = out.find("Format Ending...", before);
    for (size_t p : {logger, got202, reaped, unmounted, formatter, ending}) ASSERT_NE(p, std::string::npos) << out.substr(before);
    EXPECT_LT(logger, got202);
    EXPECT_LT(got202, reaped);
    EXPECT_LT(reaped, unmounted);
    EXPECT_LT(unmounted, formatter);
    EXPECT_LT(formatter, ending);
    EXPECT_LT(ending, done);
    const std::string commands = readFile(root / "log/commands.log");
    const size_t cpOut = commands.find("/bin/cp -a /mnt/SD0/SYSTEM /tmp");
    const size_t fmt = commands.find("/nand1/tarvelin/bin/mkfs.ffat");
    const size_t mount = commands.find("/bin/mount /dev/mmcblk0p1 /mnt/SD0", fmt);
    const size_t cpBack = commands.find("/bin/cp -a /tmp/SYSTEM /mnt/SD0/", fmt);
    const size_t umount = commands.find("/bin/umount /mnt/SD0", cpBack);
    for (size_t p : {cpOut, fmt, mount, cpBack, umount}) ASSERT_NE(p, std::string::npos) << commands;
    EXPECT_LT(cpOut, fmt);
    EXPECT_LT(mount, cpBack);
    // Then the reset frame: the board's reset (above) ended the run.

    expectFormattedWith("40/40/10/5/4/1");
    // The settings folder is the one saved before the format, byte for byte,
    // holding the new preset; the tiny storage holds it too.
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(root / "tmp/SYSTEM")) {
        if (!e.is_regular_file()) continue;
        ++files;
        const fs::path rel = fs::relative(e.path(), root / "tmp/SYSTEM");
        EXPECT_EQ(readFile(root / "mnt/SD0/SYSTEM" / rel), readFile(e.path())) << rel;
    }
    EXPECT_GT(files, 0u);
    EXPECT_EQ(stored(64), 1);
    const std::string tiny = readFile(root / "tmp/tinyStorage.cfg");
    ASSERT_GE(tiny.size(), 56u);
    EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(tiny[52])), 1);
    // Nothing but the settings folder is left of the old card's recordings.
    EXPECT_TRUE(!fs::exists(root / "mnt/SD0/NORMAL") || fs::is_empty(root / "mnt/SD0/NORMAL"));

    // The next boot takes the card as the system's own and records on it.
    boot("", 120);
    const size_t rec = waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", 0, 120);
    EXPECT_NE(rec, std::string::npos);
    EXPECT_EQ(log().find("card question shown"), std::string::npos);
}

TEST_F(CardBoard, AForeignCardIsFormattedOnAYesAtStartAndTheNextBootRecords) {
    ASSERT_NO_FATAL_FAILURE(bootToCardQuestion());
    EXPECT_EQ(log().find("[NOR FILE  OPEN]"), std::string::npos);
    touch(kYes);
    ASSERT_NE(waitLog("card formatted", 0, 120), std::string::npos);
    ASSERT_TRUE(ended(120)) << "the board did not reset after the format";
    EXPECT_EQ(power(), "reset");
    // A new board's tiny storage holds its default preset, 4.
    expectFormattedWith("30/40/20/5/4/1");
    boot("", 120);
    EXPECT_NE(waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", 0, 120), std::string::npos);
    EXPECT_EQ(log().find("card question shown"), std::string::npos);
}

TEST_F(CardBoard, ABootWithoutACardAsksForOneThenPowersOff) {
    start("0 card missing\n", 200);
    ASSERT_NE(waitLog("no memory card", 0, 60), std::string::npos);
    ASSERT_TRUE(ended(150)) << "the board did not power off";
    EXPECT_EQ(power(), "off");
    const std::string out = log();
    EXPECT_EQ(out.find("[NOR FILE  OPEN]"), std::string::npos);
    EXPECT_EQ(out.find("mkfs.ffat"), std::string::npos);
    EXPECT_EQ(readFile(root / "log/micom.log").find("reset"), std::string::npos);
    EXPECT_NE(readFile(root / "log/micom.log").find("poweroff"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "dev/mmcblk0p1"));
}

TEST_F(CardBoard, ACardTouchedByTheIndexerIsCleanedOnceAndNotAskedAbout) {
    start("0 card indexer\n", 120);
    ASSERT_NE(waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", 0, 120), std::string::npos);
    const std::string first = log();
    EXPECT_NE(first.find("Matching"), std::string::npos);
    EXPECT_EQ(first.find("card question shown"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "mnt/SD0/System Volume Information"));
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(ended(60));
    // The card is the system's own again: the next boot neither cleans nor asks.
    boot("", 120);
    ASSERT_NE(waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", 0, 120), std::string::npos);
    const std::string second = log();
    EXPECT_EQ(second.find("WIN10"), std::string::npos);
    EXPECT_EQ(second.find("card question shown"), std::string::npos);
    EXPECT_EQ(bootLabel(), "VORNFFAT");
}

TEST_F(CardBoard, TheFactoryResetFormatsWithTheFactoryPresetAndKeepsBothRecordsAlike) {
    auto menu = buttons("menu_main.xml"), info = buttons("menu_info.xml");
    size_t at = std::string::npos;
    ASSERT_NO_FATAL_FAILURE(bootRecording("", 200, &at));
    // A new board's tiny storage holds its own default preset, 4; the
    // settings' factory preset is 0.
    const std::string tinyBefore = readFile(root / "tmp/tinyStorage.cfg");
    ASSERT_GE(tinyBefore.size(), 56u);
    ASSERT_EQ(tinyBefore[52], 4);
    ASSERT_NO_FATAL_FAILURE(openMainMenu(at));
    touch(menu["info"]);
    size_t before = 0;
    ASSERT_NO_FATAL_FAILURE(ask(info["factory"], "factory", kYes, &before));
    ASSERT_NE(waitLog("factory question: yes", before, 20), std::string::npos);
    ASSERT_NE(waitLog("card formatted", before, 120), std::string::npos) << log().substr(before);
    ASSERT_TRUE(ended(120)) << "the board did not reset after the factory reset";
    EXPECT_EQ(power(), "reset");
    expectFormattedWith("50/30/10/5/4/1");
    EXPECT_EQ(stored(64), 0);
    EXPECT_EQ(stored(68), 2);  // the factory speaker level
    const std::string tiny = readFile(root / "tmp/tinyStorage.cfg");
    ASSERT_GE(tiny.size(), 56u);
    EXPECT_EQ(tiny[52], 0) << "the tiny storage's preset differs from the settings file's";
}

TEST_F(CardBoard, ADeclinedFormatAtStartPowersOffAndStartUpGoesNoFurther) {
    ASSERT_NO_FATAL_FAILURE(bootToCardQuestion());
    touch(kNo);
    ASSERT_TRUE(ended(120)) << "the board did not power off";
    EXPECT_EQ(power(), "off");
    const std::string out = log();
    EXPECT_EQ(out.find("[NOR FILE  OPEN]"), std::string::npos);
    EXPECT_EQ(out.find("mkfs.ffat"), std::string::npos);
    EXPECT_EQ(bootLabel(), "FAT32   ");
}

TEST_F(CardBoard, AFormatterThatFindsTheCardBusyShowsAFailureAndNeverSuccess) {
    auto menu = buttons("menu_main.xml"), mmc = buttons("menu_mmc.xml");
    size_t at = std::string::npos;
    ASSERT_NO_FATAL_FAILURE(bootRecording("0 card formatter busy\n", 200, &at));
    ASSERT_NO_FATAL_FAILURE(openMainMenu(at));
    touch(menu["memory"]);
    size_t before = 0;
    ASSERT_NO_FATAL_FAILURE(ask(mmc["mmc_format"], "format", kYes, &before));
    ASSERT_NE(waitLog("card not formatted: the card was busy", before, 120), std::string::npos);
    ASSERT_TRUE(ended(120)) << "the board did not reset";
    EXPECT_EQ(power(), "reset");
    const std::string out = log();
    EXPECT_EQ(out.find("Format Ending...", before), std::string::npos);
    EXPECT_EQ(out.find("card formatted", before), std::string::npos);
    EXPECT_TRUE(fs::exists(root / "mnt/SD0/SYSTEM/sysenv.cfg"));
    const std::string formatter = readFile(root / "log/formatter.log");
    EXPECT_NE(formatter.find("end status 0 (scenario: busy)"), std::string::npos) << formatter;
}

}  // namespace
