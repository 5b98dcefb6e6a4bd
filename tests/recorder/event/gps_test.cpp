// The GPS receiver on a pseudo-terminal pair with real termios: the test
// holds the master side as the receiver, the module opens the slave through
// the board's /dev/ttyTCC1 link.
#include "recorder/event/event.gps.h"
#include "recorder/system/hooks.h"
#include "recorder/system/system.config.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The sink is a plain function pointer and cannot carry state, so the captures land in this
// file-wide vector. SetUp() clears it, and the thread test reads it only after gps_thread_stop().
std::vector<gps_capture_info> g_captured;
int record_capture(const gps_capture_info& c) {
    g_captured.push_back(c);
    return 0;
}

// Goes through timegm(), so the result does not depend on the time zone of the machine running the
// test. struct tm counts years from 1900 and months from 0: May 2026 is stored as 126 and 4.
double utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<double>(timegm(&t));
}

class GpsReceiver : public ::testing::Test {
protected:
    testing_board::BoardRoot board;
    // The start lies months before the date in the sentences, so a clock set from the receiver
    // cannot be mistaken for one left alone.
    testing_board::VirtualClock clock{1767225600};  // 2026-01-01 00:00:00
    int master = -1;
    // Every rmc() call advances this, also for sentences a test then corrupts or marks void. The
    // last sentence built therefore has index second - 1.
    int second = 0;  // seconds after 2026-05-17 08:30:00 of the next sentence

    void SetUp() override {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        // The slave side cannot be opened until grantpt() and unlockpt() have run on the master,
        // so both come before gps_init_state().
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const char* slave = ::ptsname(master);
        ASSERT_NE(slave, nullptr);
        // symlink() does not create directories, so a file is written first to have /dev under the
        // board root.
        board.write("/dev/.keep", "");
        ASSERT_EQ(::symlink(slave, board.host("/dev/ttyTCC1").c_str()), 0);
        board.write("/sys/devices/platform/report/gps", "1\n");
        config_set_gps_debug(0);
        // Index 31 has an offset of zero, so tests that keep it can compare the clock with
        // rmc_time() directly.
        config_store_time_zone(31);
        g_captured.clear();
        gps_set_capture_sink(record_capture);
        // Zero lets captures through to the sink; a test that wants them held back installs its
        // own hook.
        vextor_hooks_table().record_is_mode_changing = [] { return 0; };
        gps_init_state(GPS_DEVICE);
    }

    // Runs even when an assertion in SetUp() failed, hence the check on master. The sink and the
    // hook table outlive the fixture and must be put back for later tests.
    void TearDown() override {
        gps_release_state();
        gps_set_capture_sink(gps_capture_to_hal);
        vextor_hooks_table().record_is_mode_changing = nullptr;
        if (master >= 0) ::close(master);
    }

    void write_raw(const std::string& bytes) {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // nmea_send() completes the body with its checksum and line end, so callers pass only the text
    // between the dollar sign and the asterisk.
    static std::string sentence(const std::string& body) {
        char buf[NMEA_SEND_BUFFER];
        const int n = nmea_send(buf, sizeof(buf), "$" + body);
        return std::string(buf, n);
    }

    // One RMC of the drive, one second after the previous one.
    std::string rmc(const char* status = "A") {
        // The time is counted from 08:30:00 with carries into minutes and hours: s = 1805 gives
        // 3605 seconds past eight, which prints as 090005. The date is fixed, so a test must not
        // run past midnight.
        const int s = second++;
        char body[128];
        std::snprintf(body, sizeof body, "GPRMC,%02d%02d%02d.00,%s,3747.0873,S,17518.8938,E,21.6,181.4,170526,,,A",
                      8 + (30 * 60 + s) / 3600, ((30 * 60 + s) / 60) % 60, s % 60, status);
        return sentence(body);
    }
    double rmc_time(int index) { return utc(2026, 5, 17, 8, 30, 0) + index; }

    // One sentence for one pass: the fix logic counts passes, so tests rely on this pairing to hit
    // exact thresholds.
    void send_pass(const std::string& s) {
        write_raw(s);
        gps_pass(200);
    }
    void silent(int passes) {
        for (int i = 0; i < passes; ++i) gps_pass(10);
    }
    std::string report() const { return board.read("/sys/devices/platform/report/gps"); }
    int hwclock_runs() const {
        auto lines = board.log_lines("commands.log");
        return static_cast<int>(std::count(lines.begin(), lines.end(), "hwclock -w"));
    }
    // Six is the smallest number of valid sentences that gives a fix from none. The sixth does not
    // set the clock yet; callers send one more for that.
    void fix_now() {
        for (int i = 0; i < 6; ++i) send_pass(rmc());
        ASSERT_EQ(config_get_gps_fixed(), 1);
    }
};

TEST_F(GpsReceiver, PortIsSetTo9600EightBitsNoParityLineMode) {
    const int fd = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    struct termios t {};
    // Terminal settings belong to the device and not to a descriptor, so this second open of the
    // slave reads back what the module set through its own.
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_cflag & PARENB);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    // ICRNL turns the carriage return into a newline, so a sentence ending in CR LF is followed by
    // an empty line.
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR | ICRNL));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, static_cast<tcflag_t>(ICANON));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(GpsReceiver, SixthValidSentenceDeclaresTheFixAndTheClockIsSetOnce) {
    config_store_time_zone(67);  // +5.5 h
    for (int i = 0; i < 5; ++i) send_pass(rmc());
    EXPECT_EQ(config_get_gps_fixed(), 0);
    EXPECT_EQ(report(), "1\n");
    send_pass(rmc());
    EXPECT_EQ(config_get_gps_fixed(), 1);
    EXPECT_EQ(report(), "0\n");
    EXPECT_EQ(hwclock_runs(), 0);  // the fix came after that sentence's time

    send_pass(rmc());  // sentence 6 (from 0): the first with the fix
    // Index 67 stands for 19800 seconds, so the sentence of 08:30:06 UTC must set the clock to
    // 14:00:06.
    const time_t expected = static_cast<time_t>(rmc_time(6)) + 19800;
    EXPECT_EQ(bclock::now(), expected);
    EXPECT_EQ(bclock::hwclock_read(), expected);
    EXPECT_EQ(hwclock_runs(), 1);

    // Moves the clock away from the receiver's time, so that a second setting would show.
    bclock::set_time(expected + 1000);
    for (int i = 0; i < 3; ++i) send_pass(rmc());
    EXPECT_EQ(bclock::now(), expected + 1000);  // once per fix
    EXPECT_EQ(hwclock_runs(), 1);
    EXPECT_NEAR(config_get_gps_speed(), 21.6 * 1.852, 1e-9);
}

TEST_F(GpsReceiver, SilentSecondsAfterOneSentenceDoNotMakeAFix) {
    send_pass(rmc());
    silent(10);
    EXPECT_EQ(config_get_gps_fixed(), 0);
    // With the one before the silence these make six valid sentences. There is still no fix, so
    // the silent passes must have restarted the count.
    for (int i = 0; i < 5; ++i) send_pass(rmc());
    EXPECT_EQ(config_get_gps_fixed(), 0);
    send_pass(rmc());
    EXPECT_EQ(config_get_gps_fixed(), 1);
}

TEST_F(GpsReceiver, ElevenPassesWithoutStatusLoseTheFixAndTheNextFixSetsTheClockAgain) {
    fix_now();
    send_pass(rmc());
    EXPECT_EQ(hwclock_runs(), 1);
    // Ten passes without a status are tolerated; the eleventh drops the fix and clears speed,
    // status and position.
    silent(10);
    EXPECT_EQ(config_get_gps_fixed(), 1);
    silent(1);
    EXPECT_EQ(config_get_gps_fixed(), 0);
    EXPECT_EQ(report(), "1\n");
    EXPECT_EQ(config_get_gps_speed(), 0);
    EXPECT_EQ(gps_get_info()->status, 0);
    EXPECT_EQ(gps_get_info()->latitude, 0);

    fix_now();
    send_pass(rmc());
    EXPECT_EQ(hwclock_runs(), 2);
    // Fourteen sentences have been built by now, so the last has index 13 and the clock must read
    // 08:30:13.
    EXPECT_EQ(bclock::now(), static_cast<time_t>(rmc_time(second - 1)));
}

TEST_F(GpsReceiver, VoidSentencesLoseTheFix) {
    fix_now();
    // Void sentences follow the same limit as silence: ten keep the fix and the eleventh ends it.
    for (int i = 0; i < 10; ++i) send_pass(rmc("V"));
    EXPECT_EQ(config_get_gps_fixed(), 1);
    send_pass(rmc("V"));
    EXPECT_EQ(config_get_gps_fixed(), 0);
}

TEST_F(GpsReceiver, CorruptSentencesNeverSetTheClockNorCountForAFix) {
    // A fix from sentences without a date: no time to set yet.
    for (int i = 0; i < 6; ++i) send_pass(sentence("GPRMC,083000.00,A,3747.0873,S,17518.8938,E,21.6,181.4"));
    // With a fix but no date so far, the clock is still waiting to be set, so a corrupt sentence
    // that got through would set it at once.
    ASSERT_EQ(config_get_gps_fixed(), 1);
    const time_t before = bclock::now();
    std::string bad = rmc();
    // The sentence ends in two checksum digits, CR and LF, so the third character from the end is
    // the last checksum digit.
    bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';  // checksum digit
    send_pass(bad);
    std::string flipped = rmc();
    // "$GPRMC," fills indices 0 to 6 and the hour 7 and 8, so index 9 is the tens digit of the
    // minute. 08:30 becomes 08:10 while the checksum stays that of the original.
    flipped[9] = flipped[9] == '1' ? '2' : '1';  // a time digit
    send_pass(flipped);
    EXPECT_EQ(bclock::now(), before);
    EXPECT_EQ(hwclock_runs(), 0);
    send_pass(rmc());
    EXPECT_EQ(hwclock_runs(), 1);
    // The two spoilt sentences used up indices 0 and 1, so the first good one carries index 2.
    EXPECT_EQ(bclock::now(), static_cast<time_t>(rmc_time(2)));

    // Without a fix, corrupt sentences are passes without data.
    gps_init_state(GPS_DEVICE);
    send_pass(rmc());
    // One good and eight bad sentences would be more than the six needed if the bad ones counted.
    for (int i = 0; i < 8; ++i) send_pass(bad);
    EXPECT_EQ(config_get_gps_fixed(), 0);
}

TEST_F(GpsReceiver, ALineInTwoWritesIsDecodedOnceWhenItEnds) {
    const std::string s = rmc();
    // Cuts after the first latitude digit. In line mode the terminal holds these bytes back until
    // a newline arrives, so the first pass has nothing to decode.
    write_raw(s.substr(0, 20));
    gps_pass(50);
    EXPECT_TRUE(g_captured.empty());
    write_raw(s.substr(20));
    gps_pass(200);
    ASSERT_EQ(g_captured.size(), 1u);
    EXPECT_EQ(g_captured[0].hour, 8);
    EXPECT_EQ(g_captured[0].minute, 30);
}

TEST_F(GpsReceiver, ATooLongLineIsDroppedAndTheNextOneDecoded) {
    // The line is 301 bytes with its newline. An empty tag afterwards shows that no part of it was
    // decoded.
    write_raw("$GPRMC," + std::string(293, '9') + "\n");
    gps_pass(200);
    gps_pass(50);
    EXPECT_TRUE(g_captured.empty());
    EXPECT_EQ(gps_get_info()->tag[0], '\0');
    send_pass(rmc());
    EXPECT_EQ(g_captured.size(), 1u);
}

TEST_F(GpsReceiver, LinesNotStartingWithDollarAreDropped) {
    send_pass("GPRMC,083000.00,A,3747.0873,S,17518.8938,E,21.6,181.4,170526\r\n");
    EXPECT_TRUE(g_captured.empty());
}

TEST_F(GpsReceiver, CaptureBlockCarriesTheFixWithMonthFromZero) {
    // Latitude 4807.038 means 48 degrees and 7.038 minutes. West makes the longitude negative, and
    // 10 knots become 18.52 km/h.
    send_pass(sentence("GPRMC,235958.00,A,4807.038,N,01131.000,W,10.0,84.4,311226,,,A"));
    ASSERT_EQ(g_captured.size(), 1u);
    const gps_capture_info& c = g_captured[0];
    EXPECT_EQ(c.hour, 23);
    EXPECT_EQ(c.minute, 59);
    EXPECT_EQ(c.second, 58);
    EXPECT_EQ(c.day, 31);
    EXPECT_EQ(c.month, 11);
    EXPECT_EQ(c.year, 26);
    EXPECT_EQ(c.north, 1);
    EXPECT_EQ(c.east, 0);
    EXPECT_FLOAT_EQ(c.latitude, static_cast<float>(48 + 7.038 / 60));
    EXPECT_FLOAT_EQ(c.longitude, static_cast<float>(-(11 + 31.0 / 60)));
    EXPECT_FLOAT_EQ(c.speed, 18.52f);

    vextor_hooks_table().record_is_mode_changing = [] { return 1; };
    send_pass(rmc());
    EXPECT_EQ(g_captured.size(), 1u);  // held back while the mode changes
}

TEST_F(GpsReceiver, ReopenServesTheRequestAtTheNextPass) {
    send_pass(rmc());
    ASSERT_NE(gps_get_info()->latitude, 0);
    gps_request_reopen();
    gps_pass(10);
    EXPECT_EQ(gps_get_info()->latitude, 0);
    send_pass(rmc());
    EXPECT_NE(gps_get_info()->latitude, 0);  // the port is open again
}

TEST_F(GpsReceiver, TheThreadReadsThePortAndSetsTheClock) {
    // Lets go of the port SetUp() opened, so that only the thread reads it.
    gps_release_state();
    ASSERT_EQ(gps_thread_start(), 0);
    bool fixed = false;
    // The thread runs in real time, so this polls for at most 40 rounds of 30 ms and stops once
    // both the fix and the clock setting are seen.
    for (int i = 0; i < 40 && !fixed; ++i) {
        write_raw(rmc());
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        fixed = config_get_gps_fixed() == 1 && hwclock_runs() == 1;
    }
    gps_thread_stop();
    EXPECT_TRUE(fixed) << g_captured.size() << " sentences handed on";
    EXPECT_EQ(report(), "0\n");
    // Sentences 0 to 5 make the fix, so the time comes from a later one, and at most from the last
    // one sent.
    EXPECT_GT(bclock::now(), static_cast<time_t>(rmc_time(5)));
    EXPECT_LE(bclock::now(), static_cast<time_t>(rmc_time(second)));
}

TEST(GpsTimeZones, OffsetsByIndex) {
    // Several indices share an offset, such as 66 and 67, and indices outside the table, here -1
    // and 97, give zero.
    const std::vector<std::pair<int, int32_t>> cases = {
        {0, -39600}, {1, -36000}, {3, -28800}, {15, -16200}, {21, -12600}, {31, 0},    {34, 0},
        {35, 3600},  {56, 12600}, {63, 16200}, {66, 19800},  {67, 19800},  {68, 20700}, {72, 23400},
        {84, 34200}, {93, 43200}, {96, 43200}, {-1, 0},      {97, 0},
    };
    for (const auto& [index, seconds] : cases) EXPECT_EQ(gps_timezone_offset(index), seconds) << index;
}

TEST(GpsSimulation, SpeedClimbsInStepsAndTheFixComesAndGoes) {
    testing_board::BoardRoot board;
    testing_board::VirtualClock clock;
    board.write("/sys/devices/platform/report/gps", "1\n");
    config_set_gps_debug(1);
    gps_init_state(nullptr);  // no receiver
    std::vector<int> steps;
    int fixed_at = -1, lost_at = -1;
    const int64_t start = bclock::mono_ms();
    for (int pass = 0; pass < 12 * 16; ++pass) {
        const double before = config_get_gps_speed();
        gps_pass(1000);
        const int speed = static_cast<int>(config_get_gps_speed());
        // Speeds are compared as whole numbers, and only values above 56 are kept, so the list
        // begins with the step to 58.
        if (speed != static_cast<int>(before) && speed > 56) steps.push_back(speed);
        if (fixed_at < 0 && config_get_gps_fixed() == 1) fixed_at = pass;
        // Waits for a fix first, because the passes before it also report none.
        if (fixed_at >= 0 && lost_at < 0 && config_get_gps_fixed() == 0) lost_at = pass;
    }
    EXPECT_EQ(bclock::mono_ms() - start, 12 * 16 * 1000);  // one second per pass
    ASSERT_GE(steps.size(), 15u);
    // Fifteen steps of 2 run from 58 to 86. The loop is just long enough for its last pass to be
    // the one that loses the fix.
    for (size_t i = 0; i < 15; ++i) EXPECT_EQ(steps[i], 58 + 2 * static_cast<int>(i));
    EXPECT_EQ(fixed_at, 11 + 5);  // status 2 from the 12th pass, the fix on the sixth such pass
    EXPECT_EQ(lost_at, 12 * 16 - 1);  // the step after 86
    gps_release_state();
    // The debug setting is global and would leave later tests in simulation.
    config_set_gps_debug(0);
}

}  // namespace
