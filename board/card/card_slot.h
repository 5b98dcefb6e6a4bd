// The card slot of the simulated board: the card's block device and its
// mount, as the device's boot scripts and the kernel leave them.
//
// The card has two faces that the board keeps coherent:
// - the image file behind /dev/mmcblk0p1 (/dev/mmcblk0 is a link to it), a
//   real FAT32 file system made by mkfs.fat, which the card analysis reads
//   (boot sector, FSInfo) and the formatter stand-in formats;
// - the card folder /mnt/SD0 under the board root, where the programs read
//   and write their files (the file-system driver's view).
// The image's file system holds no files of its own: the folder stands for
// its contents. Whatever replaces the file system (the formatter stand-in)
// empties the folder, and a card that another system has written to shows
// it in the image's FSInfo (and, for the other system's indexer, with its
// folder in the card folder).
//
// The scenario line "<seconds> card <state> [GIB]" chooses the card that is
// in the slot when the board is first prepared (a board root that already
// holds a card keeps it across reboots): own (the default, as the system's
// formatter leaves it), missing (no card: no device, no mount), foreign (a
// plain mkfs.fat card with the usual "FAT32   " type label), damaged (an own
// card another system has written to) and indexer (the same, written by the
// other system's indexer, whose marker file is the newest on the card).
// "card formatter busy", "card formatter fail STATUS" and "card umount busy"
// script the formatter's and umount's runs (card_tools.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board_card {

inline constexpr const char* CARD_PARTITION = "/dev/mmcblk0p1";
inline constexpr const char* CARD_DEVICE = "/dev/mmcblk0";
inline constexpr const char* CARD_FOLDER = "/mnt/SD0";
inline constexpr const char* MOUNT_TABLE = "/proc/mounts";
inline constexpr const char* INDEXER_MARKER = "/mnt/SD0/System Volume Information/IndexerVolumeGuid";
// The volume label the system's formatter is given ("-n").
inline constexpr const char* VOLUME_LABEL = "TARVELIN";

enum class CardState { Own, Missing, Foreign, Damaged, Indexer };

struct SlotPlan {
    CardState state = CardState::Own;
    uint64_t bytes = 4400ull << 20;
};

// Whether the arguments of a "card" scenario line are sound; the usage text.
bool card_line_ok(const std::vector<std::string>& args);
const char* card_line_usage();

// The card of the board's scenario ("card" lines with a state).
SlotPlan slot_plan();

// Puts the planned card in the slot when the board has none yet, then
// mounts it as the boot scripts do: the mount table gets the card's entry
// on /mnt/SD0 when a card with a FAT file system is in the slot, and loses
// it otherwise. Board paths through the board files. 0, or -1 with err.
int prepare_card_slot(std::string& err);

// True when the board path is the card's device (/dev/mmcblk<N> or
// /dev/mmcblk<N>p<N>) and an image stands behind it.
bool card_device_present(const std::string& device);
// True when the device's image holds a FAT boot sector (signature and sane
// sector size).
bool card_has_fat(const std::string& device);

// Marks an own card as written by another system: the FAT standard's free
// count in FSInfo no longer matches the formatter's copy. 0 or -1.
int touch_card_fsinfo(const std::string& host_image);

// The mount table's entry on dir: its device, or "" when none.
std::string mounted_device(const std::string& dir);

}  // namespace board_card
