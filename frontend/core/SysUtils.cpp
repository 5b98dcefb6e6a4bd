/*
 * Gives the UI its access to the board: sysfs attributes, the panel refresh device, raw storage
 * blocks, card requests, shared memory and the mixer. The signal part works in two halves: the
 * handler writes bytes into a pipe, and a watcher thread reads them and reboots or ends the
 * program, so the pipe must exist before the handlers are set. Panel refresh keeps one descriptor
 * that lcdRefresh opens and lcdAutoRefresh reuses. The reboot and rear-camera callbacks are stored
 * here and looked up at the moment of use, with a built-in default when none is set.
 */
#include "frontend/core/SysUtils.h"
#include "frontend/core/SensorTuning.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/FatalSignals.h"
#include "frontend/core/SysInfo.h"

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/device.h"
#include "common/log.h"
#include "framework/mms_event.h"
#include "framework/mms_thread.h"
#include "framework/mms_timer.h"
#include "framework/screen.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

constexpr const char* kRefreshAttr = "/sys/devices/platform/tccxxx-lcd/refresh";
constexpr const char* kRefreshDevice = "/dev/fbrefresh";
constexpr const char* kFrontWrite = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/write";
constexpr const char* kFrontPowerDown = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/powerdown";
constexpr const char* kRearEnable = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/enable";
constexpr const char* kRearDisable = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/disable";
constexpr const char* kRearCheck = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check";
constexpr const char* kRearBrightness = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/brightness";
constexpr const char* kRearContrast = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/contrast";
constexpr const char* kRearSharpness = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/sharpness";
constexpr const char* kGpsDec = "/sys/devices/platform/report/gpsdec";
constexpr const char* kNaviDec = "/sys/devices/platform/report/navidec";

// Users test for > 0, so both 0 and -1 mean not open, and lcdRefresh may try the open again on a
// later call. Atomic because lcdAutoRefresh reads it without g_refreshLock.
std::atomic<int> g_refreshFd{0};  // 0 until opened; -1 after a failed open
std::mutex g_refreshLock;
std::mutex g_displayTimeOutLock;
// Both callbacks are loaded once into a local before use, so the null test and the call see the
// same pointer even if another thread replaces it.
std::atomic<int (*)()> g_rearTuning{nullptr};
std::atomic<void (*)()> g_rebootHandler{nullptr};

// Scans "%X" from an attribute of at most maxChars characters.
bool read_hex_attr(const char* path, size_t maxChars, unsigned& value, char* first = nullptr) {
    char buf[32];
    // Leaves one byte for the terminator: at most 31 characters fit. readAttribute takes the
    // buffer size, hence maxChars + 1 in the call below.
    if (maxChars + 1 > sizeof buf) maxChars = sizeof buf - 1;
    if (readAttribute(path, buf, maxChars + 1) != 0) return false;
    if (first) *first = buf[0];
    // Empty text makes sscanf return EOF, not 0, so the test is for exactly one value. On failure
    // value keeps what the caller put in.
    return std::sscanf(buf, "%X", &value) == 1;
}

// ---- async-signal-safe output ---------------------------------------------

struct SafeLine {
    // Fixed storage inside the object, so building a line needs no allocation and can be done in a
    // signal handler. Text beyond 767 characters is dropped.
    char buf[768];
    size_t len = 0;
    void put(const char* s) {
        while (*s && len < sizeof buf - 1) buf[len++] = *s++;
    }
    void put(char c) {
        if (len < sizeof buf - 1) buf[len++] = c;
    }
    // Digits come out lowest first, so they are collected in t and emitted backwards. The do-while
    // gives 0 one digit, and width fills with zeros: hex(0x1a2b, 8) writes 00001a2b.
    void hex(unsigned long v, int width) {
        char t[20];
        int n = 0;
        do {
            t[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v && n < 20);
        for (int i = n; i < width; ++i) put('0');
        while (n) put(t[--n]);
    }
    void dec(long v, int width) {
        char t[24];
        int n = 0;
        bool neg = v < 0;
        // Negating in unsigned arithmetic also works for the smallest long, whose positive value
        // does not fit a long.
        unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            t[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u && n < 24);
        // The sign counts towards the width: dec(-5, 4) writes two blanks, the minus and the 5.
        for (int i = n + (neg ? 1 : 0); i < width; ++i) put(' ');
        if (neg) put('-');
        while (n) put(t[--n]);
    }
    // from is an earlier value of len; text that is already width characters long since then gets
    // no blanks.
    void pad(size_t from, size_t width) {
        while (len - from < width) put(' ');
    }
    // Goes on after a partial write and gives up on the first error. len returns to 0 either way,
    // so the object can take a new line.
    void flush(int fd) {
        size_t off = 0;
        while (off < len) {
            ssize_t n = ::write(fd, buf + off, len - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        len = 0;
    }
};

// The program's log line, written without stdio.
void safe_ulog(const char* func, int line, const char* text) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    SafeLine l;
    l.put("\033[22;35m[<<");
    // Milliseconds within a 1000-second window: 1234.567 s becomes 234567, set right in 8 columns.
    l.dec((ts.tv_sec % 1000) * 1000 + ts.tv_nsec / 1000000, 8);
    l.put(">> ");
    l.put(func);
    l.put(':');
    l.put(func);
    l.put(':');
    l.dec(line, 0);
    l.put("] ");
    l.put(text);
    l.put("\r\n\033[0m");
    // Goes to standard error, while the frame lines of do_backtrace go to the descriptor passed to
    // it.
    l.flush(2);
}

// The handler writes to [1] and the watcher reads from [0]; both stay -1 until
// installSignalHandlers has made the pipe.
int g_signalPipe[2] = {-1, -1};
std::once_flag g_watcherOnce;

const int kSignals[] = {SIGBUS, SIGINT, SIGSEGV, SIGQUIT, SIGABRT, SIGTERM};

// The handler tells of a crash before its backtrace and sends this byte once
// the backtrace is out; the reboot waits for it at most this long, so a
// backtrace that hangs (a crash inside the allocator, a blocked console)
// never keeps the device from rebooting.
constexpr unsigned char kBacktraceDone = 0;
constexpr int64_t kBacktraceBoundMs = 2000;

// The deadline is fixed once, so interruptions and other bytes do not extend it: if another
// signal's byte arrives after 500 ms, the next poll gets at most 1500 ms. A closed or failing pipe
// also ends the wait.
void wait_backtrace_done() {
    const int64_t until = bclock::mono_ms() + kBacktraceBoundMs;
    for (;;) {
        const int64_t left = until - bclock::mono_ms();
        if (left <= 0) return;
        struct pollfd p {g_signalPipe[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        unsigned char b = 1;
        ssize_t n = ::read(g_signalPipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        // A byte of another signal is consumed and the wait goes on; the reboot that follows makes
        // it irrelevant.
        if (n <= 0 || b == kBacktraceDone) return;
    }
}

// Each byte is a signal number or kBacktraceDone. A crash leads into the reboot loop, which has no
// exit, so the outer loop goes round again just for the other cases.
void signal_watcher() {
    for (;;) {
        unsigned char sig = 0;
        ssize_t n = ::read(g_signalPipe[0], &sig, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // 0 is not a valid signal number, so the mark cannot be taken for a signal.
        if (sig == kBacktraceDone) continue;
        if (sig == SIGINT || sig == SIGTERM) {
            // Not a crash: end the program as the default action would.
            std::signal(sig, SIG_DFL);
            // The default action must be back by now: with sig_handler still installed, raise
            // would put the same byte into the pipe again and the program would not end.
            std::raise(sig);
            continue;
        }
        wait_backtrace_done();
        ULOG("sig_handler", "Reboot");
        for (;;) {
            // Looked up on each pass, so a handler set in the meantime is used. Without one the
            // reboot command is repeated every second until the system goes down.
            if (auto h = g_rebootHandler.load())
                h();  // does not return
            else
                cmd::run({"/sbin/reboot"});
            bclock::sleep_ms(1000);
        }
    }
}

// The thread that waits on the signal pipe.
class SignalWatcher : public MMSThread {
public:
    SignalWatcher() : MMSThread("MMSThread", 0, true) {}

protected:
    void threadMain() override { signal_watcher(); }
};

}  // namespace

// ---- panel refresh -----------------------------------------------------------

void setLcdRefreshEnable(uint8_t on) { g_lcdRefreshEnable = on; }
// displayTimeOut waits while this flag is set, so whoever sets it before a dispatch must clear it
// afterwards, or display time-outs get dropped.
void setEventDispatching(uint8_t on) { g_eventDispatching = on; }
uint8_t isEventDispatching() { return g_eventDispatching; }

// Does nothing when the screen has no frame buffer.
void fbdevRefresh() {
    if (auto* fb = gui::Screen::instance().frameBuffer()) fb->ioctl(9, 0);
}

// Refreshes by a write to the device once that is open, otherwise through the frame buffer while
// the attribute reads 0. A call that meets another one in progress returns at once instead of
// queueing behind it.
void lcdRefresh() {
    std::unique_lock lock(g_refreshLock, std::try_to_lock);
    if (!lock.owns_lock()) return;
    char first = 0;
    bool readNow = false;
    if (g_refreshFd <= 0) {
        unsigned v = 1;
        // The open waits until the attribute reads 0. It does not depend on the enable flag, so
        // the device can be opened while refreshing is switched off.
        if (read_hex_attr(kRefreshAttr, 7, v, &first) && v == 0) {
            readNow = true;
            int fd = dev::open(kRefreshDevice, O_WRONLY);
            g_refreshFd = fd >= 0 ? fd : -1;
        }
    }
    if (g_refreshFd > 0 && g_lcdRefreshEnable) {
        // The call that opens the device sends the first character of the attribute text, for
        // example '0' (48); later calls send a binary 0.
        char byte = readNow ? first : 0;
        ssize_t n = dev::write(g_refreshFd, &byte, 1);
        (void)n;
    } else if (g_lcdRefreshEnable) {
        // The attribute is read afresh for every refresh on this path, and a failed read means no
        // refresh.
        unsigned v = 1;
        if (read_hex_attr(kRefreshAttr, 7, v) && v == 0) fbdevRefresh();
    }
}

// Needs the descriptor that lcdRefresh opens; before that it just logs the failure.
void lcdAutoRefresh(int on) {
    if (g_refreshFd > 0)
        dev::ioctl(g_refreshFd, on ? 0xA02 : 0xA01, nullptr);
    else
        ULOG("lcdAutoRefresh", "FAILURE");
}

// ---- timers -------------------------------------------------------------------

MMSTimer* displayTimer() {
    // Created on first use and not deleted, so the pointer stays valid for any thread until the
    // process ends.
    static MMSTimer* t = new MMSTimer(false);
    return t;
}

MMSTimer* lcdRefreshTimer() {
    static MMSTimer* t = new MMSTimer(false);
    return t;
}

// Connect once: sigc++ keeps each connection, so a second call would run the slot twice per
// time-out.
void connectLcdRefreshTimer() { lcdRefreshTimer()->timeOut.connect(sigc::ptr_fun(&lcdRefresh)); }
void connectDisplayTimer() { displayTimer()->timeOut.connect(sigc::ptr_fun(&displayTimeOut)); }
void stopDisplayTimer() { displayTimer()->stop(); }
void restartDisplayTimer(int seconds) {
    displayTimer()->stop();
    // Negative values become 0 before the cast; -1 cast directly would be over four billion. 30
    // seconds become 30000 ms.
    displayTimer()->start(static_cast<unsigned>(seconds > 0 ? seconds : 0) * 1000u);
}
void stopLcdRefreshTimer() { lcdRefreshTimer()->stop(); }
void restartLcdRefreshTimer(int milliSeconds) {
    lcdRefreshTimer()->stop();
    lcdRefreshTimer()->start(static_cast<unsigned>(milliSeconds > 0 ? milliSeconds : 0));
}

// While one call waits for a dispatch to end, a further time-out fails the try-lock and is
// dropped, so waiting calls do not pile up.
void displayTimeOut() {
    std::unique_lock lock(g_displayTimeOutLock, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // Never post inside another dispatch. A dispatch that does not end (a
    // shutdown holds it until power goes) drops the time-out.
    for (int waited = 0; g_eventDispatching; waited += 50) {
        // 200 naps of 50 ms, about 10 seconds in all.
        if (waited >= 10000) {
            ULOG("displayTimeOut", "dispatch busy, time-out dropped");
            return;
        }
        bclock::sleep_ms(50);
    }
    MMSEvent ev("VORNINPUTEVENT.TIMEOUT");
    ev.setData("TIMEOUT", "DISPLAY");
    ev.send();
}

// ---- signals --------------------------------------------------------------------

void setFatalRebootHandler(void (*handler)()) { g_rebootHandler = handler; }

// Walks the caller's own stack with libunwind and writes each frame as soon as it is known, so a
// walk that breaks off still leaves the frames before it.
void do_backtrace(int fd) {
    safe_ulog("do_backtrace", __LINE__, "\tTarvelin explicit backtrace:\n");
    unw_context_t uc;
    unw_cursor_t cursor;
    unw_getcontext(&uc);
    if (unw_init_local(&cursor, &uc) < 0) {
        safe_ulog("do_backtrace", __LINE__, "unw_init_local failed!\n");
        return;
    }
    // The limit ends the walk on a runaway recursion or a damaged stack that loops.
    for (int depth = 0; depth < 128; ++depth) {
        unw_word_t ip = 0, sp = 0, off = 0;
        unw_get_reg(&cursor, UNW_REG_IP, &ip);
        unw_get_reg(&cursor, UNW_REG_SP, &sp);
        char name[257] = "";
        // libunwind also reports an error when a name does not fit, so such a frame is printed
        // without a name, not with a cut one.
        if (unw_get_proc_name(&cursor, name, sizeof name - 1, &off) != 0) name[0] = '\0';
        SafeLine l;
        l.hex(ip, 8);
        l.put(' ');
        // Marks the start of the name column, which is filled to 32 characters so that the sp
        // values line up. <main+0x10> has 11 characters and gets 21 blanks; a frame without a name
        // gets 32.
        size_t at = l.len;
        if (name[0]) {
            l.put('<');
            l.put(name);
            if (off) {
                l.put("+0x");
                l.hex(off, 0);
            }
            l.put('>');
        }
        l.pad(at, 32);
        l.put(" (sp=");
        l.hex(sp, 8);
        l.put(")\n");
        l.flush(fd);
        // Positive means there is a caller frame, 0 that this was the outermost one, negative that
        // the walk failed.
        int step = unw_step(&cursor);
        if (step < 0) {
            SafeLine e;
            e.put("FAILURE: unw_step() returned ");
            e.dec(step, 0);
            e.put(" for ip=");
            e.hex(ip, 0);
            e.put('\n');
            e.flush(fd);
            return;
        }
        if (step == 0) return;
    }
}

// For SIGINT and SIGTERM the handler returns and the watcher ends the program. For a crash the
// thread stays here while the watcher waits for the backtrace and reboots.
void sig_handler(int sig) {
    writeFatalSignalName(2, sig);
    const bool crash = sig != SIGINT && sig != SIGTERM;
    const int saved = errno;
    // The watcher learns of the signal first: the reboot does not depend on
    // the backtrace, which may not be safe here.
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = ::write(g_signalPipe[1], &b, 1);
    if (crash) {
        do_backtrace(1);
        b = kBacktraceDone;
        // Must come after the signal byte: wait_backtrace_done starts once the signal has been
        // read and then looks for this mark.
        n = ::write(g_signalPipe[1], &b, 1);
    }
    (void)n;
    errno = saved;
    // Returning after SIGSEGV or SIGBUS would run the faulting instruction again and raise the
    // signal anew.
    if (!crash) return;
    // The watcher thread reboots; this thread must not run on after a crash.
    for (;;) ::pause();
}

void installSignalHandlers() {
    // Repeated installs share one pipe and one watcher; a second reader could take the done mark
    // away from the first. O_CLOEXEC keeps the pipe out of programs started with exec.
    std::call_once(g_watcherOnce, [] {
        // Lives for the whole program, detached: it is never joined.
        if (::pipe2(g_signalPipe, O_CLOEXEC) == 0) (new SignalWatcher)->start();
    });
    // Comes after the pipe is made, so that a signal arriving right away finds a descriptor to
    // write to.
    setSignalAction(kSignals, sig_handler);
}

void resetSignalHandlers() {
    // The pipe and the watcher stay, so installSignalHandlers can be called again later.
    for (int s : kSignals) std::signal(s, SIG_DFL);
}

void run_reboot_cmd() {
    cmd::run({"/sbin/reboot"});
    // The command's result is ignored, and the endless pause keeps the promise not to return.
    for (;;) ::pause();
}

// ---- cameras and attributes -----------------------------------------------------

int readAttribute(const char* path, char* buffer, size_t size) {
    // One read of at most size - 1 bytes, so a size of 8 gives up to 7 characters plus the
    // terminator. If the open fails the buffer is left untouched; if the read fails it becomes an
    // empty string.
    if (!buffer || size == 0) return -1;
    int fd = bfs::open(path, O_RDONLY);
    if (fd < 0) {
        std::printf("Error opening %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    ssize_t n = ::read(fd, buffer, size - 1);
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    if (n < 0) {
        std::printf("Error reading %s: %s\n", path, std::strerror(err));
        buffer[0] = '\0';
        return -1;
    }
    buffer[n] = '\0';
    return 0;
}

// Writes 2 and takes a read-back of 1 as success, with up to ten tries 10 ms apart. A failed read
// counts as 0 and so as a failed try. Returns 1 or 0.
int initFrontCamera() {
    for (int loop = 0; loop < 10; ++loop) {
        cmd::write_attr(kFrontWrite, 2);
        unsigned v = 0;
        if (!read_hex_attr(kFrontWrite, 15, v)) v = 0;
        if (v == 1) {
            ULOG("initFrontCamera", "SET SUCCESS loop:%d", loop);
            return 1;
        }
        ULOG("initFrontCamera", "SET FAIL: SYS_FHM1375 GET : 0x%X", v);
        bclock::sleep_ms(10);
    }
    return 0;
}

void setRearCameraTuning(int (*tuning)()) { g_rearTuning = tuning; }

void initRearCamera(int brightness, int contrast, int sharpness) {
    // Without the file the enable attribute is read and its text is not used. With it, the
    // registered tuning runs, or tunning_nt142 when none is registered. The three picture values
    // are written last in either case.
    if (!bfs::exists("/mnt/SD0/NT142.cfg")) {
        cmd::log_command(std::string("/bin/cat ") + kRearEnable);
        std::string out;
        cmd::read_attr(kRearEnable, out);
    } else if (auto t = g_rearTuning.load()) {
        t();
    } else {
        tunning_nt142();
    }
    rearCamerasetBrightness(brightness, contrast, sharpness);
}

bool rearCamerasetBrightness(int brightness, int contrast, int sharpness) {
    const int b = cmd::write_attr(kRearBrightness, brightness);
    const int c = cmd::write_attr(kRearContrast, contrast);
    const int s = cmd::write_attr(kRearSharpness, sharpness);
    // Tested after all three writes, so a failure of the first does not keep the others from being
    // sent.
    return b == 0 && c == 0 && s == 0;
}

void disableRearCamera() { cmd::write_attr(kRearDisable, 0); }

// Acts on 0 alone; any other flag leaves the sensor as it is.
void powerDownFrontSensor(int flag) {
    if (flag == 0) cmd::write_attr(kFrontPowerDown, 2);
}

namespace {
// A failed read gives 0, the same as any value other than 1, so a missing attribute means not
// detected.
int attr_is_one(const char* path) {
    long v = 0;
    return cmd::read_attr_int(path, v) == 0 && v == 1 ? 1 : 0;
}
}  // namespace

int isGpsDetected() { return attr_is_one(kGpsDec); }
int isNaviDetected() { return attr_is_one(kNaviDec); }
int isRearCameraConnected() { return attr_is_one(kRearCheck); }

int writeAttributePair(const char* path, int a, int b) {
    char text[32];
    // Both numbers go out in hexadecimal: 16 and 255 become "10 FF".
    std::snprintf(text, sizeof text, "%X %X", static_cast<unsigned>(a), static_cast<unsigned>(b));
    // This open just tests that the path can be written; the descriptor is closed unused and
    // write_attr_text does the writing.
    int fd = bfs::open(path, O_WRONLY);
    if (fd < 0) {
        std::fprintf(stderr, "Failed to open gpio value for writing!\n");
        return -1;
    }
    ::close(fd);
    if (cmd::write_attr_text(path, text) != 0) {
        std::fprintf(stderr, "Failed to write value!\n");
        return -1;
    }
    return 0;
}

// Blocks its thread for 5 seconds per try, 25 seconds when all five fail. The write's own result
// is ignored, as the read-back decides.
int nv2421_zoom_write_confirm(const char* path, int reg, int value) {
    for (int i = 0; i < 5; ++i) {
        writeAttributePair(path, reg, value);
        bclock::sleep_ms(5000);
        char buf[8];
        if (readAttribute(path, buf, sizeof buf) == 0 && std::atoi(buf) == value) {
            ULOG("nv2421_zoom_write_confirm", "Zoom Write OK");
            return 1;
        }
    }
    ULOG("nv2421_zoom_write_confirm", "Zoom Write Error");
    return 0;
}

// Levels run from 0 to 4. Level 0 sets all three controls to 0; level 3 sets numid=17 to "22" and
// the other two to 1. Other levels leave the mixer unchanged.
void setSpeakerVolume(int level) {
    static const char* kLevels[] = {"17", "19", "22", "25"};
    auto amixer = [](const char* id, const char* v) { cmd::run({"/usr/bin/amixer", "-q", "cset", id, v}); };
    if (level == 0) {
        amixer("numid=17", "0");
        amixer("numid=28", "0");
        amixer("numid=29", "0");
    } else if (level >= 1 && level <= 4) {
        amixer("numid=17", kLevels[level - 1]);
        amixer("numid=28", "1");
        amixer("numid=29", "1");
    }
}

// ---- voltage table ----------------------------------------------------------------

namespace {

// Threshold distance below the display value, in hundredths of a volt, by
// first index of each run.
struct VoltRun {
    int first;
    int d;
};
// Rows must stay in ascending order of first, and each holds until the next one begins: index 24
// falls in the run from 23 and gets 15, index 25 gets 10.
constexpr VoltRun kVoltRuns[] = {
    {0, 10},    {23, 15},  {25, 10},  {26, 15},  {27, 10},  {31, 15},  {33, 20},  {34, 15},  {36, 20},
    {37, 15},   {38, 20},  {40, 15},  {43, 20},  {50, 15},  {51, 20},  {80, 25},  {81, 20},  {82, 30},
    {83, 25},   {87, 30},  {89, 25},  {90, 30},  {113, 35}, {115, 30}, {116, 35}, {118, 40}, {120, 35},
    {121, 40},  {150, 50}, {151, 45}, {152, 50}, {153, 45}, {154, 50}, {176, 55}, {177, 50}, {178, 60},
    {179, 55},  {181, 60}, {182, 55}, {183, 60}, {185, 50}, {186, 60},
};

int clamp_index(int i) { return i < 0 ? 0 : (i >= VOLTAGE_TABLE_SIZE ? VOLTAGE_TABLE_SIZE - 1 : i); }

// Steps of 0.1 V from 10.10 V at index 0. Index 200 repeats the value of index 199, 300 * 10 =
// 3000 or 30.00 V.
int display_centivolts(int i) { return (101 + (i >= 200 ? 199 : i)) * 10; }

int distance_centivolts(int i) {
    int d = kVoltRuns[0].d;
    // There is no early exit: the last row that starts at or below i wins, which depends on the
    // ascending order.
    for (const auto& r : kVoltRuns)
        if (i >= r.first) d = r.d;
    return d;
}

}  // namespace

double voltageTableDisplay(int index) { return display_centivolts(clamp_index(index)) / 100.0; }

// Stays in whole hundredths until the final division. Index 19 gives 1200 - 10 = 1190, so 11.90 V;
// index 150 gives 2510 - 50 = 2460, so 24.60 V.
double voltageTableThreshold(int index) {
    int i = clamp_index(index);
    return (display_centivolts(i) - distance_centivolts(i)) / 100.0;
}

// ---- shared memory ------------------------------------------------------------------

void* get_shm(key_t key, size_t size) {
    int id = ::shmget(key, size, IPC_CREAT | 0666);
    if (id < 0) {
        ULOG("get_shm", "shmget Error");
        return nullptr;
    }
    void* p = ::shmat(id, nullptr, 0);
    // shmat reports failure as -1 cast to a pointer, not as null.
    if (p == reinterpret_cast<void*>(-1)) {
        ULOG("get_shm", "shmat Error");
        return nullptr;
    }
    // Runs for a segment that already existed too, so attaching clears whatever another process
    // had stored there.
    std::memset(p, 0, size);
    return p;
}

// Detaches only; the segment itself stays in the system. Null counts as released.
int releaseShm(void* addr) { return addr ? ::shmdt(addr) : 0; }

// ---- storage blocks ---------------------------------------------------------------------

namespace {

constexpr size_t kBlockSize = 1024;
// The clearing image never reaches past the tiny block's 2 KiB slot.
constexpr size_t kClearLimit = 0x800;
constexpr const char* kClearImage = "./etc/tinydel.bin";

// The partition to the work file: what dd with bs=1 count=1024 copies.
int block_to_file(long offset, const char* file, const char* suffix) {
    char line[128];
    std::snprintf(line, sizeof line, "/bin/dd if=%s bs=1 skip=%ld of=%s count=1024%s", TINYSTORAGE_DEVICE, offset, file,
                  suffix);
    // The dd text is for the log; the copy is made by the code below.
    cmd::log_command(line);
    int fd = bfs::open(TINYSTORAGE_DEVICE, O_RDONLY);
    if (fd < 0) return -1;
    char buf[kBlockSize];
    size_t got = 0;
    // What was read before an error is copied all the same, as dd copies it.
    storageReadAt(fd, buf, kBlockSize, offset, got);
    ::close(fd);
    // Just the bytes obtained are stored, so a short read leaves a work file of less than 1024
    // bytes.
    int rc = bfs::write_file_atomic(file, std::string_view(buf, got));
    cmd::sync_all();
    return rc;
}

// The work file into the partition, in place: the partition keeps its size.
int file_to_block(long offset, const char* file, const char* suffix) {
    char line[128];
    std::snprintf(line, sizeof line, "/bin/dd if=%s of=%s bs=1 seek=%ld conv=notrunc%s", kClearImage,
                  TINYSTORAGE_DEVICE, offset, suffix);
    cmd::log_command(line);
    std::snprintf(line, sizeof line, "/bin/dd if=%s of=%s bs=1 seek=%ld conv=notrunc%s", file, TINYSTORAGE_DEVICE,
                  offset, suffix);
    cmd::log_command(line);
    std::string block;
    // Read before the partition is opened, so a missing work file leaves the partition untouched.
    if (bfs::read_file(file, block) != 0) return -1;
    if (block.size() > kBlockSize) block.resize(kBlockSize);
    int fd = bfs::open(TINYSTORAGE_DEVICE, O_WRONLY);
    if (fd < 0) return -1;
    bool ok = true;
    std::string clear;
    // The clearing image is optional. It has to be written first, since it starts at the same
    // offset and would otherwise overwrite the block: a 2048-byte image stays visible in the
    // second 1024 bytes. If this write fails, the block is not written.
    if (bfs::read_file(kClearImage, clear) == 0) {
        if (clear.size() > kClearLimit) clear.resize(kClearLimit);
        ok = storageWriteAt(fd, clear.data(), clear.size(), offset);
    }
    ok = ok && storageWriteAt(fd, block.data(), block.size(), offset);
    // The call stands left of && ok so that it runs even after a failed write; the same holds for
    // close, which would otherwise leak the descriptor.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    cmd::sync_all();
    return ok ? 0 : -1;
}

}  // namespace

int readTinyStorage() { return block_to_file(TINYSTORAGE_OFFSET, TINYSTORAGE_FILE, ""); }

int writeTinyStorage() {
    int rc = file_to_block(TINYSTORAGE_OFFSET, TINYSTORAGE_FILE, "");
    if (rc == 0) ULOG("writeTinyStorage", "Write OK");
    return rc;
}

// The suffix changes the logged command text and nothing in the transfer.
int readBootStorage() { return block_to_file(BOOTSTORAGE_OFFSET, BOOTSTORAGE_FILE, " 2>/dev/null"); }
int writeBootStorage() { return file_to_block(BOOTSTORAGE_OFFSET, BOOTSTORAGE_FILE, " 2>/dev/null"); }

// ---- card ---------------------------------------------------------------------------------

namespace {

// The FFAT driver's region table (request 0x80017213), 116 bytes.
struct ffat_region {
    uint32_t unused;
    uint32_t freeClusters;
    uint32_t firstCluster;
    uint32_t lastCluster;
};
struct ffat_region_table {
    // The driver fills this structure, so field order and sizes are fixed by its request.
    uint32_t clusterSize;
    ffat_region regions[7];  // CFT, NOR, PRK, EVT, USR, KEP, LOG
};
// 4 bytes of cluster size plus 7 regions of 16 bytes.
static_assert(sizeof(ffat_region_table) == 116);
// 4 + 5 * 16 + 8 = 92 is the place of firstCluster in the KEP region.
static_assert(offsetof(ffat_region_table, regions) + 5 * sizeof(ffat_region) + 8 == 92);

constexpr unsigned long kFfatRegionTable = 0x80017213;
constexpr unsigned long kFfatRequest = 0x80017215;
constexpr int kKeepRegion = 5;

}  // namespace

uint32_t getKeepRegionClusters() {
    int fd = dev::open("/mnt/SD0", O_RDONLY);
    if (fd < 0) return 0;
    ffat_region_table t{};
    int rc = dev::ioctl(fd, kFfatRegionTable, &t);
    dev::close(fd);
    if (rc < 0) return 0;
    const auto& r = t.regions[kKeepRegion];
    // The test keeps the unsigned subtraction from wrapping when last lies below first. Clusters
    // 1000 to 1500 give 500. A result of 0 can also mean that the open or the request failed.
    return r.lastCluster >= r.firstCluster ? r.lastCluster - r.firstCluster : 0;
}

uint32_t getCardClusterSize() {
    int fd = dev::open("/mnt/SD0", O_RDONLY);
    if (fd < 0) return 0;
    ffat_region_table t{};
    int rc = dev::ioctl(fd, kFfatRegionTable, &t);
    dev::close(fd);
    return rc < 0 ? 0 : t.clusterSize;
}

// Returns -1 when the card's directory cannot be opened, otherwise the result of the request.
int sdCardFatIoctl() {
    int fd = dev::open("/mnt/SD0", O_RDONLY);
    if (fd < 0) return -1;
    int rc = dev::ioctl(fd, kFfatRequest, nullptr);
    dev::close(fd);
    return rc;
}

int getKdumpCount() {
    DIR* d = bfs::opendir("/mnt/SD0");
    if (!d) return 0;
    int count = 0;
    while (dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        // Counts a name with "kdump" anywhere in it, in the top directory alone. A directory that
        // cannot be opened counts as 0.
        if (std::strstr(e->d_name, "kdump")) ++count;
    }
    ::closedir(d);
    return count;
}

// ---- small services ---------------------------------------------------------------------

int ldwsToScreenX(int v) { return v * 2; }
int ldwsToScreenY(int v) { return v * 2; }
// Halving drops the lowest bit, so a round trip can move an odd coordinate by one: 101 becomes 50
// and then 100.
int screenToLdwsX(int v) { return v >> 1; }
int screenToLdwsY(int v) { return v >> 1; }

// 0 stands for a failed stat as well as an empty file. The result has 32 bits, so it suits files
// below 4 GiB.
uint32_t getFileSize(const char* path) {
    struct stat st {};
    if (bfs::stat(path, &st) != 0) return 0;
    return static_cast<uint32_t>(st.st_size);
}

// Compares what follows the last slash, so /b/1.avi sorts before /a/2.avi. Equal base names in
// different directories count as equal, which a strict order for sorting requires. The views point
// into a and b, so nothing is copied.
bool compareBaseName(const std::string& a, const std::string& b) {
    auto base = [](const std::string& p) {
        auto slash = p.rfind('/');
        return slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
    };
    return base(a) < base(b);
}
