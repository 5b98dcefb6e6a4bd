// The firmware files on the card: the trigger, the three images in the order
// they are flashed, and the files the end of an upgrade removes or marks.
#pragma once

#include <string>
#include <vector>

namespace upd {

inline constexpr const char* CARD_MOUNT = "/mnt/SD0";
inline constexpr const char* UPGRADE_TRIGGER = "QM4170_UPDATE.bin";
inline constexpr const char* NODELETE_MARKER = "NODELETE.cfg";
inline constexpr const char* FLASHER = "/bin/kvr5520_fwup";
inline constexpr const char* IMAGE_PATTERN = "QM4170_*";

struct FlashStep {
    const char* image;   // on the card
    const char* target;  // the flasher's -t
};
// File system, boot loader, operating system.
inline constexpr FlashStep FLASH_STEPS[3] = {
    {"QM4170_FS.bin", "nand1"},
    {"QM4170_LOADER.bin", "bootloader"},
    {"QM4170_OS.bin", "mtd"},
};

// "/mnt/SD0/<name>".
std::string cardPath(const char* name);
// True when /proc/mounts has an entry mounted on /mnt/SD0 ("sdcard exist").
bool isSdCardMounted();
// The flasher's argument vector for one step.
std::vector<std::string> flashCommand(const FlashStep& step);
// The images that are missing or empty, by card path, in flashing order.
std::vector<std::string> missingImages();

// "/bin/rm -rf /mnt/SD0/QM4170_*": every entry of the card's top folder
// whose name matches the pattern goes (folders with what they hold).
// Returns how many entries were removed, or -1 when the folder cannot be read
// or an entry could not be removed.
int removeUpgradeFiles();
// "/bin/touch /mnt/SD0/NODELETE.cfg". 0 or -1.
int touchNoDeleteMarker();

}  // namespace upd
