#include "recorder/event/event.gps.h"

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/log.h"
#include "hal/korin/hal_capture.h"
#include "recorder/system/hooks.h"
#include "recorder/system/system.config.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/select.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kSource = "event/event.gps.c";
constexpr int kNoDataLimit = 11;
constexpr int kGoodPassesForFix = 5;  // a fix on the pass after the fifth
constexpr int kSimulationStart = 56;
constexpr int kSimulationTop = 87;

struct gps_state {
    gps_info info{};
    gps_capture_info capture{};
    char line[GPS_LINE_MAX + 1] = {};  // 256 bytes of text and a terminator
    size_t fill = 0;
    int fd = -1;
    bool is_tty = false;
    struct termios saved {};
    struct termios working {};
    int clock_set = 0;
    uint8_t good_passes = 0;
    int no_data = 0;
    int sim_count = 0;
    int sim_speed = kSimulationStart;
    std::atomic<int> run{1};
    std::atomic<int> reopen{0};
    std::thread thread;
    gps_capture_sink sink = gps_capture_to_hal;
};

gps_state g_gps;



void zero_records() {
    std::memset(&g_gps.info, 0, sizeof(g_gps.info));
    std::memset(&g_gps.capture, 0, sizeof(g_gps.capture));
}

void clear_line() {
    std::memset(g_gps.line, 0, sizeof(g_gps.line));
    g_gps.fill = 0;
}

// The report device takes 0 for a fix and 1 for its loss.
void report_fix() { cmd::write_attr(GPS_REPORT_ATTR, 0); }
void report_loss() { cmd::write_attr(GPS_REPORT_ATTR, 1); }

void fill_capture_info() {
    const gps_info& g = g_gps.info;
    gps_capture_info& c = g_gps.capture;
    c.latitude = static_cast<float>(g.latitude);
    c.longitude = static_cast<float>(g.longitude);
    c.speed = static_cast<float>(g.speed);
    c.north = g.latitude >= 0 ? 1 : 0;
    c.east = g.longitude >= 0 ? 1 : 0;
    c.hour = static_cast<uint8_t>(g.date.tm_hour);
    c.minute = static_cast<uint8_t>(g.date.tm_min);
    c.second = static_cast<uint8_t>(g.date.tm_sec);
    c.day = static_cast<uint8_t>(g.date.tm_mday);
    c.month = static_cast<uint8_t>(g.date.tm_mon);
    const int year = g.date.tm_year + 1900 - 2000;
    c.year = static_cast<uint8_t>(year >= 0 && year <= 255 ? year : 0);
}

// Decodes one line. Returns true for an intact sentence (its checksum
// right), which is what makes a pass count as one with data.
bool handle_line(const char* text, size_t length) {
    if (length == 0 || text[0] != '$') return false;
    const std::string_view sentence(text, length);
    const gps_mask_t mask = nmea_decode_sentence(sentence, &g_gps.info, nmea_vextor_table);
    config_set_gps_speed(g_gps.info.speed);
    // Only a sentence that carried the time sets the clock, so the clock
    // takes the receiver's time of that very sentence.
    if (mask & NMEA_TIME) gps_set_system_time();
    fill_capture_info();
    if (VEXTOR_HOOK(record_is_mode_changing, 0) == 0 && g_gps.sink) g_gps.sink(g_gps.capture);
    return nmea_checksum_ok(sentence);
}

// A pass that saw no valid status: counts towards the loss of a fix.
void evaluate_without_fix() {
    if (g_gps.no_data >= kNoDataLimit && config_get_gps_fixed() == 1) {
        report_loss();
        config_set_gps_fixed(0);
        g_gps.clock_set = 0;
        VPRINT(LOG_GREEN "GPS : NO-FIXED" LOG_END "\n");
        zero_records();
        config_set_gps_speed(0);
    }
    g_gps.good_passes = 0;
}

void evaluate_with_fix() {
    if (config_get_gps_fixed() == 0) {
        ++g_gps.good_passes;
        if (g_gps.good_passes > kGoodPassesForFix) {
            report_fix();
            config_set_gps_fixed(1);
            VPRINT(LOG_GREEN "GPS : FIXED" LOG_END "\n");
        }
        g_gps.no_data = 0;
        return;
    }
    evaluate_without_fix();
}

void evaluate() {
    if (g_gps.info.status > 0)
        evaluate_with_fix();
    else
        evaluate_without_fix();
}

void count_no_data() {
    if (g_gps.no_data < kNoDataLimit) ++g_gps.no_data;
}

// A second without input. Without simulation it never counts as a valid
// pass, whatever status the last sentence left behind.
void silent_pass() {
    if (config_get_gps_debug() != 1) {
        count_no_data();
        evaluate_without_fix();
        return;
    }
    if (g_gps.sim_count >= kNoDataLimit) {
        g_gps.sim_count = 0;
        g_gps.sim_speed += 2;
        VPRINT("speed: %d\n", g_gps.sim_speed);
        if (g_gps.sim_speed < kSimulationTop) {
            g_gps.info.status = GPS_STATUS_DGPS_FIX;
        } else {
            g_gps.info.status = GPS_STATUS_NO_FIX;
            g_gps.sim_speed = kSimulationStart;
            g_gps.no_data = kNoDataLimit;
        }
    } else {
        ++g_gps.sim_count;
    }
    config_set_gps_speed(g_gps.sim_speed);
    evaluate();
}

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

}  // namespace

int32_t gps_timezone_offset(int index) {
    if (index < 0 || index >= GPS_TIMEZONES) {
        VLOG_ERR("time zone %d out of range, using UTC\n", index);
        return 0;
    }
    return gps_zone_offset(index);
}

gps_info* gps_get_info() { return &g_gps.info; }

void gps_set_capture_sink(gps_capture_sink sink) { g_gps.sink = sink; }

int gps_capture_to_hal(const gps_capture_info& c) {
    hal_gps_fix fix{};
    fix.dir_lati = c.north;
    fix.dir_long = c.east;
    fix.status = c.spare0;
    fix.speed = c.speed;
    fix.lati = c.latitude;
    fix.longi = c.longitude;
    fix.year = c.year;
    fix.month = c.month + 1;  // the capture driver takes 1 to 12
    fix.day = c.day;
    fix.hour = c.hour;
    fix.min = c.minute;
    fix.sec = c.second;
    return hal_capture_set_gps_info(fix);
}

int gps_open(const char* path) {
    VPRINT("%s: opening GPS data source at %s\n", "gps_open", path);
    // Never the controlling terminal of the recorder.
    const int fd = bfs::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    g_gps.fd = fd;
    g_gps.is_tty = ::isatty(fd);
    if (!g_gps.is_tty) return fd;

    VPRINT("setting speed B9600, 8 bits, no parity\n");
    if (::tcgetattr(fd, &g_gps.saved) != 0) {
        VLOG_ERR("tcgetattr %s: %s\n", path, std::strerror(errno));
        g_gps.is_tty = false;  // nothing to restore
        gps_close();
        return -1;
    }
    struct termios t = g_gps.saved;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    t.c_cflag &= ~(CSIZE | PARENB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag = IGNPAR | ICRNL;
    t.c_oflag = 0;
    t.c_lflag = ICANON;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    g_gps.working = t;
    ::tcflush(fd, TCIFLUSH);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        VLOG_ERR("tcsetattr %s: %s\n", path, std::strerror(errno));
        g_gps.is_tty = false;
        gps_close();
        return -1;
    }
    return fd;
}

void gps_close() {
    if (g_gps.fd < 0) return;
    if (g_gps.is_tty) {
        struct termios hangup = g_gps.working;
        ::cfsetispeed(&hangup, B0);
        ::cfsetospeed(&hangup, B0);
        ::tcsetattr(g_gps.fd, TCSANOW, &hangup);
        struct termios restore = g_gps.saved;
        restore.c_cflag |= HUPCL;
        ::tcsetattr(g_gps.fd, TCSANOW, &restore);
    }
    ::close(g_gps.fd);
    g_gps.fd = -1;
    g_gps.is_tty = false;
}

int gps_read_lines() {
    if (g_gps.fd < 0) return -1;
    bool got_text = g_gps.fill > 0;
    for (;;) {
        char c;
        if (::read(g_gps.fd, &c, 1) != 1) return got_text ? 0 : -1;  // a partial line is kept
        if (is_line_end(c)) {
            if (g_gps.fill == 0) continue;  // a blank line, or the LF of a CR LF
            const bool intact = handle_line(g_gps.line, g_gps.fill);
            clear_line();
            // The rest of the line end belongs to this line; a byte after it
            // starts the next one.
            while (::read(g_gps.fd, &c, 1) == 1) {
                if (is_line_end(c)) continue;
                g_gps.line[g_gps.fill++] = c;
                break;
            }
            return intact ? 1 : 0;
        }
        got_text = true;
        g_gps.line[g_gps.fill++] = c;
        g_gps.line[g_gps.fill] = '\0';
        if (g_gps.fill >= GPS_LINE_MAX) {
            // 256 bytes without an end: dropped, the rest starts a new line.
            clear_line();
            return 0;
        }
    }
}

int gps_set_system_time() {
    if (g_gps.clock_set != 0 || config_get_gps_fixed() != 1) return 0;
    if (g_gps.info.date.tm_year == 0) return 0;  // no date yet
    // The receiver's fields are UTC: converted without the process's zone.
    const double utc = gps_mkgmtime(g_gps.info.date);
    if (utc < 0) return 0;
    const time_t local = static_cast<time_t>(utc) + gps_timezone_offset(config_get_time_zone());
    if (bclock::set_time(local) != 0) {
        VLOG_ERR("setting the clock failed: %s\n", std::strerror(errno));
        return 0;
    }
    bclock::hwclock_systohc();
    g_gps.clock_set = 1;
    VPRINT(LOG_GREEN "Time Changing" LOG_END "\n");
    return 1;
}

void gps_init_state(const char* path) {
    gps_close();
    g_gps.run = 1;
    g_gps.reopen = 0;
    zero_records();
    clear_line();
    g_gps.clock_set = 0;
    g_gps.good_passes = 0;
    g_gps.no_data = 0;
    g_gps.sim_count = 0;
    g_gps.sim_speed = kSimulationStart;
    config_set_gps_fixed(0);
    if (path) gps_open(path);
}

void gps_release_state() {
    gps_close();
    zero_records();
    clear_line();
}

void gps_pass(int wait_ms) {
    if (g_gps.reopen.exchange(0)) {
        gps_close();
        gps_open(GPS_DEVICE);
        zero_records();
        clear_line();
    }
    if (g_gps.fd < 0) {
        bclock::sleep_ms(wait_ms);
        silent_pass();
        return;
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(g_gps.fd, &set);
    struct timeval tv {};
    tv.tv_sec = wait_ms / 1000;
    tv.tv_usec = (wait_ms % 1000) * 1000;
    const int r = ::select(g_gps.fd + 1, &set, nullptr, nullptr, &tv);
    if (r < 0) {
        const int err = errno;
        VPRINT("select: %s\n", std::strerror(err));
        if (err == EINTR) return;
        // A port that keeps failing is waited on like a silent one, so the
        // loop never spins.
        bclock::sleep_ms(wait_ms);
        silent_pass();
        return;
    }
    if (r == 0) {
        silent_pass();
        return;
    }
    // A pass counts with the receiver's status only when an intact sentence
    // arrived; a partial, garbled or foreign line is a pass without data.
    const int got = gps_read_lines();
    if (got < 0) return;  // only line ends: no pass at all
    if (got == 1 && g_gps.info.status > 0) {
        g_gps.no_data = 0;
        evaluate_with_fix();
    } else {
        count_no_data();
        evaluate_without_fix();
    }
}

namespace {

void gps_thread() {
    dlog::thread_start(kSource, "gps_thread");
    gps_init_state(GPS_DEVICE);
    while (g_gps.run.load()) gps_pass();
    VPRINT("[%s:%d] gps_thread() close\n", kSource, __LINE__);
}

}  // namespace

int gps_thread_start() {
    if (g_gps.thread.joinable()) return 0;
    g_gps.run = 1;
    try {
        g_gps.thread = std::thread(gps_thread);
    } catch (const std::system_error&) {
        VPRINT("Error. Create GPS Check Thread~!!\n");
        return -1;
    }
    VPRINT("=========================================\n");
    VPRINT("|        Create GPS Check Thread.       |\n");
    VPRINT("=========================================\n");
    return 0;
}

void gps_thread_stop() {
    g_gps.run = 0;
    if (g_gps.thread.joinable()) g_gps.thread.join();
    gps_close();
}

int gps_request_reopen() {
    g_gps.reopen = 1;
    return 0;
}
