#include "board/launcher/board_prepare.h"
#include "board/launcher/ui_peer.h"
#include "common/board_clock.h"
#include "common/command.h"

#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <sys/wait.h>

namespace fs = std::filesystem;

TEST(BoardPrepare, AttributesFoldersAndStandins) {
    testing_board::BoardRoot board;
    board.write("/proc/sys/vm/dirty_ratio", "33\n");  // an existing file keeps its value
    board_launch::BoardOptions o;
    o.root = board.path();
    o.standin = STANDIN_PATH;
    o.rear_camera = false;
    std::string err;
    ASSERT_EQ(board_launch::prepare_board_root(o, err), 0) << err;
    EXPECT_EQ(board.read("/proc/sys/vm/dirty_ratio"), "33\n");
    EXPECT_EQ(board.read("/proc/sys/vm/vfs_cache_pressure"), "100\n");
    EXPECT_EQ(board.read("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check"), "0\n");
    EXPECT_EQ(board.read("/var/rear_camera"), "0\n");
    // No rear camera: switching its link's check on finds no answer.
    ASSERT_EQ(cmd::write_attr("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check", 1), 0);
    EXPECT_EQ(board.read("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check"), "0\n");
    // The rear camera's power is on even without a camera; it is the link's check that shows 0.
    EXPECT_EQ(board.read("/sys/devices/platform/vorn-gpio/rcamenable"), "1\n");
    EXPECT_TRUE(fs::is_directory(board.path() + "/mnt/SD0"));
    // Linked in both folders, since programs are called by either path, such as /bin/sync and
    // /sbin/hwclock.
    for (const auto& name : board_launch::standin_names()) {
        EXPECT_TRUE(fs::is_symlink(board.path() + "/bin/" + name)) << name;
        EXPECT_TRUE(fs::is_symlink(board.path() + "/sbin/" + name)) << name;
    }
    // Preparing again (a given root) is harmless.
    ASSERT_EQ(board_launch::prepare_board_root(o, err), 0) << err;
}

TEST(BoardPrepare, MissingStandinIsAnError) {
    testing_board::BoardRoot board;
    board_launch::BoardOptions o;
    o.root = board.path();
    o.standin = board.path() + "/nothing";
    std::string err;
    EXPECT_EQ(board_launch::prepare_board_root(o, err), -1);
    EXPECT_NE(err.find("stand-in"), std::string::npos);
}

TEST(BoardStandins, LogTheirCallsAndKeepToTheBoard) {
    testing_board::BoardRoot board;
    board_launch::BoardOptions o;
    o.root = board.path();
    o.standin = STANDIN_PATH;
    std::string err;
    ASSERT_EQ(board_launch::prepare_board_root(o, err), 0) << err;
    EXPECT_EQ(cmd::run({"insmod", "/nand1/driver_files/vpu_encoder.ko"}), 0);
    EXPECT_EQ(cmd::run({"/bin/sync"}), 0);
    EXPECT_EQ(cmd::run({"mount", "-t", "vfat", "/dev/sda1", "/mnt/USB"}), 0);
    // The mount is only a line in the board's own /proc/mounts, which umount takes out again; that
    // is why a second umount fails.
    EXPECT_NE(board.read("/proc/mounts").find("/dev/sda1 /mnt/USB vfat rw 0 0"), std::string::npos);
    EXPECT_EQ(cmd::run({"umount", "/mnt/USB"}), 0);
    EXPECT_EQ(board.read("/proc/mounts").find("/mnt/USB"), std::string::npos);
    EXPECT_NE(cmd::run({"umount", "/mnt/USB"}), 0);  // not mounted any more
    EXPECT_EQ(cmd::run({"reboot"}), 0);  // logged only: the host goes on
    time_t before = bclock::hwclock_read();
    ASSERT_EQ(bclock::set_time(bclock::now() + 3600), 0);
    EXPECT_EQ(cmd::run({"/sbin/hwclock", "-w"}), 0);
    // Ten seconds less than the hour, as the two clocks need not agree exactly at the start.
    EXPECT_GE(bclock::hwclock_read(), before + 3590);
    auto lines = board.log_lines("standins.log");
    // The failed second umount is logged too: insmod, sync, mount, umount, umount, reboot, hwclock
    // make seven, with reboot at index 5. Names are logged without their folder, so /bin/sync
    // appears as sync.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[5], "reboot");
    EXPECT_EQ(lines[0], "insmod /nand1/driver_files/vpu_encoder.ko");
    EXPECT_EQ(lines[1], "sync");
    EXPECT_EQ(lines.back(), "hwclock -w");
    EXPECT_TRUE(board.refused().empty());
}

TEST(BoardStandins, HwclockTakesItsOptionsClusteredAsTheDeviceWritesThem) {
    testing_board::BoardRoot board;
    board_launch::BoardOptions o;
    o.root = board.path();
    o.standin = STANDIN_PATH;
    std::string err;
    ASSERT_EQ(board_launch::prepare_board_root(o, err), 0) << err;
    const struct {
        std::vector<std::string> argv;
        int moveHours;  // the board clock moves; "-w" forms hand it to the hardware clock
        bool written;
    } cases[] = {
        {{"/sbin/hwclock", "-wu"}, 2, true},
        {{"/sbin/hwclock", "-uw"}, 3, true},
        {{"/sbin/hwclock", "--systohc"}, 4, true},
        {{"/sbin/hwclock", "-u"}, 5, false},  // only reads
    };
    // Every case moves the board clock by at least two hours, so a missing or unwanted write
    // cannot hide within the five seconds of tolerance. For "-u" the board clock goes five hours
    // on while the hardware clock must still read about hc.
    for (const auto& c : cases) {
        const time_t hc = bclock::hwclock_read();
        const time_t want = bclock::now() + c.moveHours * 3600;
        ASSERT_EQ(bclock::set_time(want), 0);
        EXPECT_EQ(cmd::run(c.argv), 0) << c.argv[1];
        const time_t expected = c.written ? want : hc;
        EXPECT_NEAR(static_cast<double>(bclock::hwclock_read()), static_cast<double>(expected), 5) << c.argv[1];
    }
    EXPECT_TRUE(board.refused().empty());
}

TEST(BoardPrepare, ProgramsSeeTheDevicesZoneNotTheHosts) {
    testing_board::BoardRoot board;
    const char* was = std::getenv("TZ");
    // Copied, because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = was ? was : "";
    ::setenv("TZ", "XST-9", 1);
    // Starts a shell that prints its own TZ into a file on the board and returns that text. The
    // escaped quotes leave $TZ for the child to expand, so the result is the zone the child was
    // given.
    auto zone_of = [&](const std::vector<std::string>& env) {
        const std::string out = board.path() + "/tz.out";
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_t pid = board_launch::start_program({"/bin/sh", "-c", "echo \"$TZ\""}, "", env, fd, -1);
        ::close(fd);
        int status = 0;
        EXPECT_TRUE(board_launch::wait_child(pid, 10000, &status));
        return board.read("/tz.out");
    };
    // Both programs start while the host's zone is XST-9: the first must not inherit it, and the
    // second must get the zone asked for.
    const std::string plain = zone_of({}), asked = zone_of({"TZ=EST5"});
    // Put back before the checks, so later tests see the host's zone; a TZ that was unset is unset
    // again, not left empty.
    if (was) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    EXPECT_EQ(plain, "UTC0\n");
    EXPECT_EQ(asked, "EST5\n");
}

TEST(UiPeer, BurstInFrontendsOrder) {
    board_ui_peer::Settings s;
    auto b = board_ui_peer::burst(s);
    ASSERT_EQ(b.size(), 17u);
    EXPECT_EQ(b.front().id, MSG_UI_SET_TIMEZONE);
    EXPECT_EQ(b.front().value, 83);
    EXPECT_EQ(b.back().id, MSG_LDWS_SET_ENABLE);
    // Each debug flag adds one message straight after the zone, so 17 become 19. The zone 97 is
    // replaced by 83, the value the default settings send.
    s.gsensor_debug = s.gps_debug = true;
    s.time_zone = 97;
    b = board_ui_peer::burst(s);
    ASSERT_EQ(b.size(), 19u);
    EXPECT_EQ(b[0].value, 83);  // outside 0..96
    EXPECT_EQ(b[1].id, MSG_UI_SET_GSENSOR_DEBUG);
    EXPECT_EQ(b[2].id, MSG_UI_SET_GPS_DEBUG);
    for (const auto& m : b) EXPECT_EQ(m.mtype, MSGQ_SYSTEM);
}

// What a healthy board has for the boot: the front sensor's start-up
// attribute answers 1 to a written 2, the rear link's attributes are there,
// and the raw NAND partition holds the tiny-storage block's offset.
TEST(BoardPrepare, TheBoardHasWhatTheBootReads) {
    testing_board::BoardRoot board;
    board_launch::BoardOptions o;
    o.root = board.path();
    o.standin = STANDIN_PATH;
    std::string err;
    ASSERT_EQ(board_launch::prepare_board_root(o, err), 0) << err;
    const char* start = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/write";
    ASSERT_EQ(cmd::write_attr(start, 2), 0);
    EXPECT_EQ(board.read(start), "1\n");
    // Another value is kept as written, so the answer 1 belongs to the written 2.
    ASSERT_EQ(cmd::write_attr(start, 5), 0);
    EXPECT_EQ(board.read(start), "5\n");
    // The log holds the value written, 2, and not the 1 that the attribute then shows.
    EXPECT_NE(board.read("/log/commands.log").find("/bin/echo 2 > /sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/write"),
              std::string::npos);
    // Switching the rear link's check off or on leaves it showing whether
    // the rear camera answers: while it is powered.
    const char* check = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check";
    const char* power = "/sys/devices/platform/vorn-gpio/rcamenable";
    struct Step {
        const char* path;
        long value;
        // What check reads after the step, also when the step writes power. Power off turns it to
        // 0, writing 1 to check cannot bring it back, and power on makes it 1 without a write to
        // check.
        const char* shows;
    } steps[] = {{check, 0, "1\n"}, {check, 1, "1\n"}, {power, 0, "0\n"}, {check, 1, "0\n"},
                 {power, 1, "1\n"}, {check, 0, "1\n"}};
    for (const Step& s : steps) {
        ASSERT_EQ(cmd::write_attr(s.path, s.value), 0);
        EXPECT_EQ(board.read(check), s.shows) << s.path << " " << s.value;
    }
    EXPECT_EQ(board.read(power), "1\n");
    EXPECT_NE(board.read("/log/commands.log").find(std::string("/bin/echo 0 > ") + check), std::string::npos);
    for (const char* a : {"/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/powerdown",
                          "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/disable",
                          "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/enable"})
        EXPECT_TRUE(board.exists(a)) << a;
    // 0x5900800 is 93325312, so with 1024 bytes from that offset the file needs at least 93326336
    // bytes.
    EXPECT_GE(fs::file_size(board.host("/dev/ndda1")), 0x5900800u + 1024u);
}

// A start on a board folder is a power-up: what the last run left of its own
// course goes, what the card, the tiny storage and the clock hold stays.
TEST(BoardPrepare, AStartIsAPowerUpThatKeepsTheCardTheTinyStorageAndTheClock) {
    testing_board::BoardRoot board;
    for (const char* left : {"/var/power", "/var/scenario_resumed", "/scenario"}) board.write(left, "from the last run\n");
    board.write("/var/clock", "12345\n");
    // Far shorter than a prepared partition, so the later read also shows that power-up neither
    // refills nor extends it.
    board.write("/dev/ndda1", "VORN");
    board.write("/mnt/SD0/NORMAL/20260101_000000_N2.avi", "x");
    std::string err;
    ASSERT_EQ(board_launch::power_up_board_root(board.path(), err), 0) << err;
    // Left in place, these would carry the last run's power state and scenario into the next one.
    for (const char* left : {"/var/power", "/var/scenario_resumed", "/scenario"}) EXPECT_FALSE(board.exists(left)) << left;
    EXPECT_EQ(board.read("/var/clock"), "12345\n");
    EXPECT_EQ(board.read("/dev/ndda1"), "VORN");
    EXPECT_TRUE(board.exists("/mnt/SD0/NORMAL/20260101_000000_N2.avi"));
    // A folder that never ran is powered up as well.
    testing_board::BoardRoot fresh;
    // Nothing has been written here, so the absence of the files to remove must not count as an
    // error.
    EXPECT_EQ(board_launch::power_up_board_root(fresh.path(), err), 0) << err;
}
