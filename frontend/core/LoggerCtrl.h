// The log writer: a short history of power, mode and sensor events in
// /mnt/SD0/SYSLOG, one file per start and per hour, at most 49 files.
#pragma once

#include "framework/mms_thread.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class MMSTimer;

inline constexpr const char* LOGGER_FOLDER = "/mnt/SD0/SYSLOG/";
inline constexpr int LOGGER_MAX_FILES = 49;
inline constexpr int LOGGER_REPORT_MS = 30000;
inline constexpr int64_t LOGGER_FILE_SECONDS = 3600;

class LoggerCtrl : public MMSThread {
public:
    LoggerCtrl();
    ~LoggerCtrl() override;

    // One line: "hh:mm:ss [tag] " and the formatted text, each cut to 127
    // characters (a cut text keeps its line end). Dropped while not logging.
    void writeLog(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void setPowerStatus(double voltage, double temperature);
    bool isLogging() const { return logging_.load(); }
    bool isFinished() const { return finished_.load(); }
    // Stops the report timer and makes the thread write its last line and end.
    void Quit();

    // The report timer's slot.
    void reportVoltage();
    // Cleans the folder and starts a new file. True.
    bool openNewLogFile();

    std::string currentPath();
    double lastVoltage() const { return lastVoltage_.load(); }

    // The file name of a moment, "/mnt/SD0/SYSLOG/YYYYMMDD_HHMMSS.SYSLOG".
    static std::string fileNameFor(const struct tm& t);
    // True for names the writer itself makes ("YYYYMMDD_HHMMSS.SYSLOG").
    static bool isOwnFileName(const std::string& name);
    // The first part of a line, "hh:mm:ss [tag] ".
    static std::string linePrefix(const struct tm& t, const char* tag);
    // The text of a line cut to 127 characters; a cut text keeps "\r\n".
    static std::string cutText(const std::string& text);

protected:
    void threadMain() override;

private:
    void cleanFolder();
    bool cardPresent() const;

    std::string name_ = "LoggerCtrl";
    std::string path_;
    std::atomic<double> lastTemperature_{0};
    std::atomic<double> lastVoltage_{0};
    std::mutex fileMutex_;
    std::unique_ptr<MMSTimer> reportTimer_;
    std::condition_variable cond_;
    std::mutex condMutex_;
    bool quitRequested_ = false;
    std::atomic<bool> logging_{false};
    std::atomic<bool> finished_{false};
};
