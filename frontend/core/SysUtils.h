// System utilities of the UI: panel refresh, the display and LCD-refresh
// timers, the fatal-signal handler, board attributes, the mixer presets, the
// supply-voltage table, shared memory, the storage-block transfers and a few
// small services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

class MMSTimer;

// Panel refresh.
void lcdRefresh();
void setLcdRefreshEnable(uint8_t on);
void lcdAutoRefresh(int on);
// Panel refresh through the framework's frame buffer (request 9, argument 0).
void fbdevRefresh();
void setEventDispatching(uint8_t on);
uint8_t isEventDispatching();

// Timers of the application record.
MMSTimer* displayTimer();
MMSTimer* lcdRefreshTimer();
void connectLcdRefreshTimer();
void connectDisplayTimer();
void stopDisplayTimer();
void restartDisplayTimer(int seconds);
void stopLcdRefreshTimer();
void restartLcdRefreshTimer(int milliSeconds);
// The display timer's slot: posts "VORNINPUTEVENT.TIMEOUT" with TIMEOUT=DISPLAY.
void displayTimeOut();

// Fatal signals. The handler writes the signal's name and a backtrace with
// async-signal-safe calls only and hands the reboot to a watcher thread
// started here. SIGINT and SIGTERM are not crashes: after their line the
// program ends as with the default action.
void installSignalHandlers();
void resetSignalHandlers();
void sig_handler(int sig);
// Writes the backtrace of the calling thread to the descriptor (standard
// output in the handler). Async-signal-safe.
void do_backtrace(int fd = 1);
// Runs "/sbin/reboot" and waits for ever.
[[noreturn]] void run_reboot_cmd();
// What the reboot does once the system controller exists
// (SysCtrl::requestDirectReboot, which does not return); nullptr: "/sbin/reboot".
void setFatalRebootHandler(void (*handler)());

// Cameras, sensors and detection.
int initFrontCamera();
// Loads the rear sensor's register file when "/mnt/SD0/NT142.cfg" exists.
void setRearCameraTuning(int (*tuning)());
void initRearCamera(int brightness, int contrast, int sharpness);
// True when the link took all three values.
bool rearCamerasetBrightness(int brightness, int contrast, int sharpness);
void disableRearCamera();
void powerDownFrontSensor(int flag);
int isGpsDetected();
int isNaviDetected();
int isRearCameraConnected();
int readAttribute(const char* path, char* buffer, size_t size);
int nv2421_zoom_write_confirm(const char* path, int reg, int value);
int writeAttributePair(const char* path, int a, int b);

void setSpeakerVolume(int level);

// The supply-voltage table: 201 entries of display value and threshold.
inline constexpr int VOLTAGE_TABLE_SIZE = 201;
double voltageTableDisplay(int index);
double voltageTableThreshold(int index);

// Creates (when missing), attaches and zero-fills a System V segment; nullptr
// on failure ("shmget Error", "shmat Error").
void* get_shm(key_t key, size_t size);
int releaseShm(void* addr);

// Storage blocks of the raw NAND partition and their work files.
int readTinyStorage();
int writeTinyStorage();
int readBootStorage();
int writeBootStorage();

uint32_t getKeepRegionClusters();
// The card's cluster size in bytes from the same table; 0 when unknown.
uint32_t getCardClusterSize();
int sdCardFatIoctl();
int getKdumpCount();

int ldwsToScreenX(int v);
int ldwsToScreenY(int v);
int screenToLdwsX(int v);
int screenToLdwsY(int v);
uint32_t getFileSize(const char* path);
// Strict order of the base names (the recording browser sorts with it).
bool compareBaseName(const std::string& a, const std::string& b);
