// The upgrade program's settings: the tiny-storage block on the board's
// NAND partition (never overwritten from a failed read, replaced by this
// program's own default record when its magic is wrong), the debug
// switches, and the device switches' commands.
#include "common/board_fs.h"
#include "tests/support/board_root.h"
#include "updater/DeviceSettings.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include <thread>

namespace {

constexpr long kOffset = 0x5900000;

std::string bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

class TinyStorageLoad : public ::testing::Test {
protected:
    void SetUp() override {
        // The record is global and outlives a test, so without this reset one test's loaded values
        // could satisfy the next test's checks.
        upd::g_tinyStorage = upd::defaultTinyStorageRecord();
        board.write("/tmp/.keep", "");  // the board's /tmp
    }
    // The partition: a marker byte before and after the block, and the
    // block's content (may be short: the partition ends there).
    void writeNand(const std::string& block, bool tail = true) {
        // Written from kOffset - 1, the "A" lands just before the block and the block starts
        // exactly at kOffset; a loader that writes one byte too early or too late changes a
        // marker.
        std::string data = "A" + block + (tail ? "Z" : "");
        // The file has to exist first, because the open below passes no O_CREAT. The pwrite far
        // beyond its end then leaves a gap that reads as zeros.
        board.write("/dev/ndda1", "");
        int fd = bfs::open("/dev/ndda1", O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), kOffset - 1), static_cast<ssize_t>(data.size()));
        ::close(fd);
    }
    // The block with the byte before it and the byte after it.
    std::string nandBlock() {
        int fd = bfs::open("/dev/ndda1", O_RDONLY);
        std::string out(sizeof(TinyStorage) + 2, '\0');
        ssize_t n = fd >= 0 ? ::pread(fd, out.data(), out.size(), kOffset - 1) : -1;
        if (fd >= 0) ::close(fd);
        // Cut to what was really read: a partition ending inside the block gives a shorter string,
        // and a failed open or read gives an empty one.
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    off_t nandSize() {
        struct stat st {};
        return bfs::stat("/dev/ndda1", &st) == 0 ? st.st_size : -1;
    }

    testing_board::BoardRoot board;
};

// The offset of 17 differs from the default record's 81, so a test can tell a block that was
// really loaded from a fallback to defaults. Only the four magic bytes are copied, without a
// terminator.
TinyStorage block(const char* magic, int language) {
    TinyStorage t = defaultTinyStorage();
    std::memcpy(t.magic, magic, 4);
    t.language = language;
    t.utcOffset = 17;
    t.viewLayout = 4;
    return t;
}

TEST_F(TinyStorageLoad, GoodBlockIsReadAndLeftAsItIs) {
    TinyStorage t = block("VORN", 1);
    writeNand(bytes(&t, sizeof t));
    // The && fixes the order: the load runs only after tinyStorageToSysConfig has returned true.
    EXPECT_TRUE(upd::tinyStorageToSysConfig() && upd::loadTinyStorage());
    EXPECT_EQ(upd::g_tinyStorage.block.language, 1);
    EXPECT_EQ(upd::g_tinyStorage.block.utcOffset, 17);
    EXPECT_EQ(std::count(upd::g_tinyStorage.memoryOnly, upd::g_tinyStorage.memoryOnly + 24, 0), 24);
    EXPECT_EQ(nandBlock(), "A" + bytes(&t, sizeof t) + "Z");
}

// A foreign block gives way to this program's own default record, the one
// it then holds and logs: utcOffset 81, language 0, the rest of the block 0.
TEST_F(TinyStorageLoad, WrongMagicWritesTheProgramsOwnDefaults) {
    TinyStorage t = block("XXXX", 2);
    writeNand(bytes(&t, sizeof t));
    ::testing::internal::CaptureStderr();
    // The result is false even though a valid default block ends up on the partition: true is kept
    // for a block that was accepted as found.
    EXPECT_FALSE(upd::loadTinyStorage());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(upd::g_tinyStorage.block.language, 0);
    EXPECT_EQ(upd::g_tinyStorage.block.utcOffset, 81);
    const upd::TinyStorageRecord own = upd::defaultTinyStorageRecord();
    const std::string written = bytes(&own.block, sizeof own.block);
    EXPECT_EQ(board.read("/tmp/tinyStorage.cfg"), written);
    // Written in place: the partition around the block is untouched.
    EXPECT_EQ(nandBlock(), "A" + written + "Z");
    TinyStorage back;
    // Skips the "A" marker at the front of the string; the temporary string lives until this
    // statement ends.
    std::memcpy(&back, nandBlock().data() + 1, sizeof back);
    EXPECT_EQ(std::memcmp(back.magic, "VORN", 4), 0);
    EXPECT_EQ(back.language, 0);
    EXPECT_EQ(back.utcOffset, 81);
    const auto* raw = reinterpret_cast<const unsigned char*>(&back);
    // Every byte from the 12th on must be zero, so the magic and the 81 have to lie within the
    // first 12 bytes.
    EXPECT_EQ(std::count(raw + 12, raw + sizeof back, 0), static_cast<long>(sizeof back - 12));
    // What the log says after the load is what the block now holds.
    const size_t after = log.find("LOADING AFTER");
    // Stops here if the heading is missing, as the next search starts from its position so that a
    // value logged before the load cannot match.
    ASSERT_NE(after, std::string::npos) << log;
    EXPECT_NE(log.find("utcOffset = 81", after), std::string::npos) << log;
}

TEST_F(TinyStorageLoad, ReadFailuresWriteNothingBack) {
    // A partition that ends inside the block.
    TinyStorage t = block("VORN", 1);
    // The magic is good and only the length is wrong: 500 bytes and no end marker, so the file
    // stops inside the block.
    writeNand(bytes(&t, 500), false);
    const std::string before = nandBlock();
    EXPECT_FALSE(upd::loadTinyStorage());
    EXPECT_EQ(upd::g_tinyStorage.block.language, 0);
    EXPECT_EQ(upd::g_tinyStorage.block.utcOffset, 81);
    EXPECT_EQ(nandBlock(), before);
    // Writing a full default block back would have made the file longer than kOffset + 500.
    EXPECT_EQ(nandSize(), kOffset + 500);
    // The work file holds just the 500 bytes that could be read, not a block filled up to full
    // size.
    EXPECT_EQ(board.read("/tmp/tinyStorage.cfg").size(), 500u);

    // No partition at all: a work file left from before is no copy of it.
    TinyStorage stale = block("VORN", 2);
    // This leftover has a valid magic and language 2, so a loader that trusted it would show 2
    // instead of the default 0 below.
    board.write("/tmp/tinyStorage.cfg", bytes(&stale, sizeof stale));
    ASSERT_EQ(bfs::unlink("/dev/ndda1"), 0);
    EXPECT_FALSE(upd::loadTinyStorage());
    EXPECT_EQ(upd::g_tinyStorage.block.language, 0);
    // The failed load must not create the partition as an ordinary file either.
    EXPECT_FALSE(board.exists("/dev/ndda1"));
}

TEST(DebugSwitches, NamesAndValues) {
    struct Case {
        const char* name;
        const char* enable;
        int32_t upd::SysStat::*field;
        int32_t expected;
    };
    // Switches turn on only for the exact lower-case "true"; "TRUE" and "yes" give 0. The check
    // time has a lower bound: 100 is raised to 250, while 900 is kept.
    const Case cases[] = {
        {"nodelete", "true", &upd::SysStat::nodelete, 1},
        {"nodelete", "TRUE", &upd::SysStat::nodelete, 0},
        {"temperature", "true", &upd::SysStat::temperature, 1},
        {"displayTimeoutDisable", "true", &upd::SysStat::displayTimeoutDisable, 1},
        {"highTempNoCheck", "yes", &upd::SysStat::highTempNoCheck, 0},
        {"versionDebug", "true", &upd::SysStat::versionDebug, 1},
        {"tempCheckTimeSet", "100", &upd::SysStat::tempCheckTimeSet, 250},
        {"tempCheckTimeSet", "900", &upd::SysStat::tempCheckTimeSet, 900},
    };
    for (const auto& c : cases) {
        upd::SysStat st;
        // No case expects -1, so a field the parser never wrote shows up as a failure, even where
        // 0 is expected.
        st.*(c.field) = -1;
        upd::parseDebugAttribute(st, c.name, c.enable);
        EXPECT_EQ(st.*(c.field), c.expected) << c.name << "=" << c.enable;
    }
    upd::SysStat st;
    upd::parseDebugAttribute(st, "debugGps", "true");  // frontend's, not ours
    EXPECT_EQ(st.nodelete, 0);
}

TEST(DebugSwitches, FileGivesTheActiveFunctionsSwitches) {
    testing_board::BoardRoot board;
    upd::SysStat st;
    // Captures st by reference, so the switches from successive loads in this test collect in the
    // same object.
    auto handler = [&](const std::string& n, const std::string& e) { upd::parseDebugAttribute(st, n, e); };
    EXPECT_EQ(upd::loadDebugConfig(upd::DEBUG_CONFIG_PATH, handler), 0);  // no file: nothing
    // The inactive function's versionDebug must not reach st. The entry without an enable
    // attribute must not stop the load, and the second active function still supplies 300.
    board.write(upd::DEBUG_CONFIG_PATH,
                "<debug>\n"
                " <function name=\"inactive\"><func name=\"versionDebug\" enable=\"true\"/></function>\n"
                " <function name=\"active\"><func name=\"nodelete\" enable=\"true\"/>"
                "<func name=\"tempCheckTimeSet\"/></function>\n"
                " <function name=\"active\"><func name=\"tempCheckTimeSet\" enable=\"300\"/></function>\n"
                "</debug>\n");
    EXPECT_EQ(upd::loadDebugConfig(upd::DEBUG_CONFIG_PATH, handler), 0);
    EXPECT_EQ(st.nodelete, 1);
    EXPECT_EQ(st.tempCheckTimeSet, 300);
    EXPECT_EQ(st.versionDebug, 0);
    // Cut off inside a tag: a malformed file returns -1, whereas a missing one returned 0 above.
    board.write(upd::DEBUG_CONFIG_PATH, "<debug><function");
    EXPECT_EQ(upd::loadDebugConfig(upd::DEBUG_CONFIG_PATH, handler), -1);
}

// The same bound as frontend's: more than 64 KiB is no debug file, and is
// not parsed.
TEST(DebugSwitches, AFileLongerThanADebugFileHoldsIsNotRead) {
    testing_board::BoardRoot board;
    const std::string head = "<debug><function name=\"active\"><func name=\"nodelete\" enable=\"true\"/></function>";
    const std::string tail = "</debug>\n";
    // Covers the limit itself (65536 bytes, accepted), one byte more (refused) and 3 MiB, far
    // beyond it.
    for (size_t size : {size_t{64 * 1024}, size_t{64 * 1024 + 1}, size_t{3 << 20}}) {
        SCOPED_TRACE(size);
        // The 7 is the length of "<!--" plus "-->", which makes the file exactly size bytes. The
        // padding is a well-formed comment, so length alone decides the outcome.
        const std::string padding = "<!--" + std::string(size - head.size() - tail.size() - 7, 'x') + "-->";
        board.write(upd::DEBUG_CONFIG_PATH, head + padding + tail);
        upd::SysStat st;
        auto handler = [&](const std::string& n, const std::string& e) { upd::parseDebugAttribute(st, n, e); };
        ::testing::internal::CaptureStderr();
        const int rc = upd::loadDebugConfig(upd::DEBUG_CONFIG_PATH, handler);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, size <= 64 * 1024 ? 0 : -1);
        // The switch stands before the padding, so a loader that handled just the start of an
        // oversized file could still set it; 0 shows that it did not.
        EXPECT_EQ(st.nodelete, size <= 64 * 1024 ? 1 : 0);
        EXPECT_EQ(log.find("is longer than 65536 bytes") != std::string::npos, size > 64 * 1024) << log;
    }
}

TEST(DeviceSwitches, CommandsOfEachSwitch) {
    testing_board::BoardRoot board({"amixer"});
    for (const char* a : {"/sys/devices/platform/vorn-gpio/backlight", "/proc/ak4184", "/sys/devices/platform/vorn-gpio/mode",
                          "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/mode"})
        board.write(a, "");
    upd::setBacklight(2);
    EXPECT_EQ(board.read("/sys/devices/platform/vorn-gpio/backlight"), "2900\n");
    upd::setBacklight(255);
    EXPECT_EQ(board.read("/sys/devices/platform/vorn-gpio/backlight"), "0\n");
    upd::setTouchPower(1);
    EXPECT_EQ(board.read("/proc/ak4184"), "i\n");
    upd::setTouchPower(0);
    EXPECT_EQ(board.read("/proc/ak4184"), "d\n");
    // One call has to reach both mode files, the second of them under the i2c device.
    upd::setGpioMode(0);
    EXPECT_EQ(board.read("/sys/devices/platform/vorn-gpio/mode"), "0\n");
    EXPECT_EQ(board.read("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/mode"), "0\n");
    upd::setVolume(0);
    upd::setVolume(3);
    upd::setVolume(6);  // no such level: nothing runs
    upd::setVolume(-1);
    auto calls = board.log_lines("standins.log");
    // Four calls leave two commands: level 0 sends 0 and level 3 sends 21, while 6 and -1 add no
    // line.
    EXPECT_EQ(calls, (std::vector<std::string>{"amixer cset numid=17 0", "amixer cset numid=17 21"}));
    EXPECT_TRUE(board.refused().empty());
    // Paired by index with levels: 0 to 3 have their own values, and both 4 and -1 fall back to 0.
    const int expected[] = {500, 1600, 2900, 5000, 0, 0};
    const int levels[] = {0, 1, 2, 3, 4, -1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(upd::backlightValue(levels[i]), expected[i]) << levels[i];
}

}  // namespace

#include "updater/AudioPlayCtrl.h"

namespace {

TEST(SoundPlayer, PlaysQueuedClipsWithAplay) {
    testing_board::BoardRoot board({"aplay"});
    upd::AudioPlayCtrl player;
    ASSERT_TRUE(player.start());
    player.enqueuePromptWait("share/sound/a.pcm");
    player.enqueuePromptWait("share/sound/b.pcm");
    const std::vector<std::string> want = {
        "aplay -Dplug:tcc -t raw -r 22050 -f S16_LE -q -M share/sound/a.pcm",
        "aplay -Dplug:tcc -t raw -r 22050 -f S16_LE -q -M share/sound/b.pcm"};
    // The clips are played on the player's own thread, so this polls for up to 5 seconds (500
    // times 10 ms) and ends early once both commands are logged.
    for (int i = 0; i < 500 && board.log_lines("standins.log").size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(board.log_lines("standins.log"), want);
    // quit comes before join, since join waits for the player to end; isRunning is checked only
    // after that.
    player.quit();
    player.join();
    EXPECT_FALSE(player.isRunning());
}

}  // namespace
