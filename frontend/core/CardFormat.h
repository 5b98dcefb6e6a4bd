// Formatting the memory card and the card checks of the start-up.
//
// Every format of the card (the memory-card page's preset change and its
// format button, the factory reset, the boot-time format of a foreign card)
// runs one sequence: stop the log writer and the recorder, save the
// settings folder, unmount the card, run the system's formatter with the
// preset's shares, mount the card again and put the settings folder back.
// The sequence reports how it went; its callers then always end in the
// reboot path, so the device never goes on with the recorder stopped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The system's formatter and the checker.
inline constexpr const char* FORMATTER_PROGRAM = "/nand1/tarvelin/bin/mkfs.ffat";
inline constexpr const char* CHECKER_PROGRAM = "./bin/fsck.fat";
inline constexpr const char* FORMAT_VOLUME_LABEL = "TARVELIN";

// The partition shares of a ratio preset: the value after the formatter's
// -P option, normal, parking and event recording first. Presets 0..4 have
// their row; any other value takes the last row.
struct RatioPreset {
    const char* shares;
    int normal, parking, event;
};
const RatioPreset& ratioPreset(int preset);

// The card's device name as the formatter and the checker accept it:
// "/dev/mmcblk<N>" or "/dev/mmcblk<N>p<N>".
bool isCardDeviceName(const char* device);
// The formatter's argument vector for a device and a preset.
std::vector<std::string> formatterCommand(const char* device, int preset);
// True when a line of formatter output tells the card is busy.
bool formatLineBusy(const std::string& line);

enum class FormatKind {
    Menu,     // the memory-card page's preset change (tiny storage from the settings)
    Button,   // the page's format button (SysCtrl::runDiskFormat): the kept preset
    Factory,  // the factory reset: tiny storage to its defaults
    Boot,     // the start-up's format of a foreign card: no recorder, no settings folder
};

struct FormatOutcome {
    bool formatterRan = false;  // the formatter was started
    bool ok = false;            // the card was formatted (and the settings folder is back)
    std::string why;            // what went wrong, for the log
};

// How long the sequence waits for the recorder to end after the power-off
// message, and after it was killed.
inline constexpr int FORMAT_RECORDER_TRIES = 5;
inline constexpr int FORMAT_KILL_WAIT_MS = 5000;

// The card format sequence with the preset's shares. Returns once the card
// is formatted or the sequence gave up; never reboots.
FormatOutcome runFormatSequence(FormatKind kind, int preset);
// The end of every format: the outcome's popup, the shutdown popup and the
// reboot loop. Does not return.
[[noreturn]] void finishFormat(const FormatOutcome& outcome);

// The device the boot-time format uses: "/dev/mmcblk0p1" when that node
// exists, else "/dev/mmcblk0", else "".
std::string bootFormatDevice();

// Runs the checker read-only on the card mounted at /mnt/SD0 (none: nothing).
// The checker's exit status, or -1 when it did not run.
int checkMountedCard();
