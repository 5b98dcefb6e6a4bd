/*
 * Writes short log lines to a file on the card from whichever thread calls writeLog, while its own
 * thread starts a new file each hour and ends the log on request. The file is opened and closed
 * for each line, so no descriptor stays open on the card between lines. fileMutex_ guards the path
 * and the writing, condMutex_ the quit request; the thread takes condMutex_ first and fileMutex_
 * inside it, and that order must stay. A repeating timer adds the last stored voltage.
 */
#include "LoggerCtrl.h"

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/log.h"
#include "framework/mms_timer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kPartMax = 127;

struct tm localNow() {
    time_t t = bclock::now();
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace

LoggerCtrl::LoggerCtrl() : MMSThread("MMSThread", 0, true), reportTimer_(std::make_unique<MMSTimer>(false)) {
    reportTimer_->timeOut.connect(sigc::mem_fun(*this, &LoggerCtrl::reportVoltage));
    reportTimer_->start(LOGGER_REPORT_MS);
}

LoggerCtrl::~LoggerCtrl() {
    reportTimer_->stop();
    {
        // The flag is set under the mutex the thread holds while it tests it, so the wake-up
        // cannot fall between its test and its wait.
        std::lock_guard lock(condMutex_);
        quitRequested_ = true;
    }
    cond_.notify_all();
    // The thread is detached and uses this object: wait for its end.
    for (int i = 0; i < 500 && isRunning(); ++i) bclock::sleep_ms(10);
}

std::string LoggerCtrl::fileNameFor(const struct tm& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%04d%02d%02d_%02d%02d%02d.SYSLOG", LOGGER_FOLDER, t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

bool LoggerCtrl::isOwnFileName(const std::string& name) {
    static constexpr std::string_view kExt = ".SYSLOG";
    // 8 date digits, an underscore at index 8, 6 time digits and the 7 characters of the
    // extension: 22 in all. Other files in the folder fail this test and are never deleted by
    // cleanFolder.
    if (name.size() != 15 + kExt.size()) return false;
    for (size_t i = 0; i < 15; ++i) {
        if (i == 8) {
            if (name[i] != '_') return false;
        } else if (name[i] < '0' || name[i] > '9') {
            return false;
        }
    }
    return name.compare(15, kExt.size(), kExt) == 0;
}

std::string LoggerCtrl::linePrefix(const struct tm& t, const char* tag) {
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    char buf[kPartMax + 1];
    std::snprintf(buf, sizeof buf, "%s [%s] ", time, tag ? tag : "");
    return buf;
}

std::string LoggerCtrl::cutText(const std::string& text) {
    if (text.size() <= kPartMax) return text;
    std::string out = text.substr(0, kPartMax);
    // Keep the line end the text came with, so the next line starts on its own.
    size_t crlf = text.rfind("\r\n");
    // A 200-character text ending in "\r\n" becomes its first 127 characters plus those two, 129
    // in all.
    std::string end = (crlf != std::string::npos && crlf + 2 == text.size()) ? "\r\n"
                      : (!text.empty() && text.back() == '\n')             ? "\n"
                                                                           : "";
    // Skipped when the cut part already ends with the same line end, which would otherwise be
    // doubled.
    if (!end.empty() && out.compare(out.size() - std::min(out.size(), end.size()), end.size(), end) != 0) out += end;
    return out;
}

void LoggerCtrl::writeLog(const char* tag, const char* format, ...) {
    if (!logging_.load()) return;
    va_list ap;
    va_start(ap, format);
    char stack[512];
    va_list copy;
    // The first vsnprintf uses up its argument list, so it gets a copy and ap stays fresh for a
    // second pass.
    va_copy(copy, ap);
    int n = std::vsnprintf(stack, sizeof stack, format, copy);
    va_end(copy);
    std::string text;
    if (n >= static_cast<int>(sizeof stack)) {
        // n is the full length without the terminator, so one byte more is needed for vsnprintf
        // and is dropped again afterwards.
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, ap);
        text.resize(static_cast<size_t>(n));
    } else if (n > 0) {
        text.assign(stack, static_cast<size_t>(n));
    }
    va_end(ap);

    // openNewLogFile holds this same non-recursive mutex, so it must not call writeLog. An empty
    // path means no card was found, and the line is dropped.
    std::lock_guard lock(fileMutex_);
    if (path_.empty()) return;
    std::string line = linePrefix(localNow(), tag) + cutText(text);
    // Without O_CREAT a line never creates the file; if it is gone, the line is lost until the
    // next file is opened.
    int fd = bfs::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t w = ::write(fd, line.data(), line.size());
    (void)w;
    ::close(fd);
}

void LoggerCtrl::setPowerStatus(double voltage, double temperature) {
    lastVoltage_.store(voltage);
    lastTemperature_.store(temperature);
}

void LoggerCtrl::reportVoltage() {
    if (logging_.load()) writeLog("RPT", "V:%2.1f\r\n", lastVoltage_.load());
}

std::string LoggerCtrl::currentPath() {
    std::lock_guard lock(fileMutex_);
    return path_;
}

bool LoggerCtrl::cardPresent() const {
    // The card is mounted at /mnt/SD0: the board's mount table says so, or,
    // where the board has no mount table, the card's folder is there.
    std::string mounts;
    // The spaces around the path match the whole mount point, so "/mnt/SD01" does not count as the
    // card.
    if (bfs::read_file("/proc/mounts", mounts) == 0) return mounts.find(" /mnt/SD0 ") != std::string::npos;
    struct stat st;
    return bfs::stat("/mnt/SD0", &st) == 0 && S_ISDIR(st.st_mode);
}

void LoggerCtrl::cleanFolder() {
    std::vector<std::string> names;
    if (DIR* d = bfs::opendir(LOGGER_FOLDER)) {
        while (struct dirent* e = ::readdir(d))
            if (isOwnFileName(e->d_name)) names.emplace_back(e->d_name);
        ::closedir(d);
    }
    // The names are fixed-width dates and times, so sorting by text puts the oldest first.
    std::sort(names.begin(), names.end());
    size_t first = 0;
    // Leaves room for the file about to be made: with 50 names two are removed, and the new one
    // brings the 48 left to 49. first moves on even when a delete fails, so the loop ends.
    while (names.size() - first >= static_cast<size_t>(LOGGER_MAX_FILES)) {
        std::printf("%s\n", std::string(58, '=').c_str());
        for (size_t i = first; i < names.size(); ++i) std::printf("[%02zu] : %s\n", i - first, names[i].c_str());
        std::printf("%s\n", std::string(58, '=').c_str());
        std::string path = std::string(LOGGER_FOLDER) + names[first];
        if (bfs::unlink(path.c_str()) != 0) std::printf("delete Error %s\n", path.c_str());
        ++first;
    }
    std::fflush(stdout);
}

bool LoggerCtrl::openNewLogFile() {
    if (finished_.load()) return true;
    std::lock_guard lock(fileMutex_);
    if (!cardPresent()) {
        path_.clear();
        return true;
    }
    if (!bfs::exists(LOGGER_FOLDER)) bfs::mkdir(LOGGER_FOLDER, 0755);
    cleanFolder();
    std::string name = fileNameFor(localNow());
    int fd = bfs::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    path_ = name;
    return true;
}

// Only asks for the end and returns at once; isFinished() tells when the last line has been
// written.
void LoggerCtrl::Quit() {
    if (finished_.load()) return;
    reportTimer_->stop();
    {
        std::lock_guard lock(condMutex_);
        quitRequested_ = true;
    }
    cond_.notify_all();
}

void LoggerCtrl::threadMain() {
    openNewLogFile();
    // Set after the file is opened, since writeLog drops everything while this is false.
    logging_.store(true);
    writeLog("LOG-BOOTUP", "V:%d.%02d LOGGING START\r\n", 1, 125);
    while (logging_.load()) {
        std::unique_lock lock(condMutex_);
        // The hour is measured on the monotonic clock, so a clock set from
        // GPS never stretches or cuts a file.
        const int64_t deadline = bclock::mono_ms() + LOGGER_FILE_SECONDS * 1000;
        // The flag is tested before the first wait, so a quit requested earlier is not missed.
        // Waits last 200 ms at most, and each wake-up looks at the clock again.
        while (!quitRequested_ && bclock::mono_ms() < deadline) {
            int64_t left = deadline - bclock::mono_ms();
            cond_.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(left, 200)));
        }
        if (quitRequested_) {
            // This line must come before logging_ is cleared, or writeLog would drop it.
            writeLog("LOG-QUIT", "LOGGING EXIT\r\n");
            logging_.store(false);
        } else {
            writeLog("LOG-CLOSE", "lOGGING CLOSE\n");
            if (logging_.load()) {
                openNewLogFile();
                writeLog("LOG-NEXT", "V:%d.%02d LOGGING OPEN\r\n", 1, 125);
            }
        }
    }
    ::dlog::ui_printf(name_.c_str(), "threadMain", __LINE__, "LOG-QUIT LOGGING EXIT");
    // Set last, so whoever sees it knows that no more lines will be written.
    finished_.store(true);
}
