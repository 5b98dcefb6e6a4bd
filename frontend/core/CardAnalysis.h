// The memory card as frontend checks it at start-up: the boot sector and
// FSInfo sector read from the card's block device, the other system's
// indexer folder, the mount test and the manual mount.
//
// Every path is a board path ("/dev/mmcblk0p1", "/proc/mounts", "/mnt/SD0"):
// on the simulated board they are the card image and the mount table under
// the board root.
#pragma once

#include <cstddef>
#include <cstdint>

// The file-system type label that the system's formatter writes at byte 82
// of the boot sector; the only label both checks accept.
inline constexpr char MMC_OWN_LABEL[] = "VORNFFAT";
inline constexpr char MMC_PARTITION_DEVICE[] = "/dev/mmcblk0p1";
inline constexpr char MMC_CARD_DEVICE[] = "/dev/mmcblk0";
inline constexpr char MMC_MOUNT_POINT[] = "/mnt/SD0";
inline constexpr char MMC_INDEXER_FOLDER[] = "/mnt/SD0/System Volume Information";
inline constexpr char MMC_INDEXER_MARKER[] = "/mnt/SD0/System Volume Information/IndexerVolumeGuid";
// The log writer's folder, left out of the indexer check's walk.
inline constexpr char MMC_LOG_FOLDER[] = "/mnt/SD0/SYSLOG";
// How often the manual mount tries before it gives up (one second apart).
inline constexpr int MMC_MOUNT_TRIES = 10;

// The boot-sector fields the analysis uses (little-endian on the card).
struct FatBootFields {
    uint16_t bytesPerSector;
    uint8_t sectorsPerCluster;
    uint16_t reservedSectors;
    uint8_t numberOfFats;
    uint16_t rootEntries;
    uint32_t totalSectors;   // the 16-bit field, or the 32-bit one when it is 0
    uint32_t sectorsPerFat;  // likewise
    uint16_t fsInfoSector;
    char label[9];           // bytes 82..89, NUL-terminated
};

// Decodes the first 256 bytes of a boot sector.
FatBootFields parseFatBoot(const uint8_t* sector);

// The geometry of a boot sector: 0 when it is not a card the system can use
// (sector size, 64 KiB clusters, areas that do not fit the card), else 1 with
// the FAT32 flag, the sector size and the data area's size.
int fatGeometry(const FatBootFields& f, uint8_t* fat32, uint16_t* sectorSize,
                uint64_t* capacityBytes);

// 0 without a readable card device, 1 when the boot sector carries the
// system's own label, 2 for any other label (an unreadable boot sector too).
int mmc_alalysis_format();

// 0 when the card must be formatted (foreign label, geometry, unreadable
// sectors), 2 when another system has written to it since it was formatted,
// 1 when it is fine; on 1 it fills the FAT32 flag, the sector size and the
// capacity in MiB (32 bits: cards of 64 GiB and more keep their size).
int mmc_alalysis(uint8_t* fat32, uint16_t* sectorSize, uint32_t* capacityMiB);

// Walks a folder depth-first and leaves in result (4096 bytes) the path of
// its most recently modified file (ties: the greater path), so the answer
// does not depend on the order the folder lists its entries. The log
// writer's folder is not walked. 1 when the walk
// ended normally, 0 on a folder that cannot be opened or closed.
int walkDirectoryTree(const char* path, char* result);

// 1 when "/proc/mounts" lists a file system on "/mnt/SD0", else 0.
int isSdCardMounted();

// 1 once the card is mounted, 0 when no card device exists or it did not
// mount after MMC_MOUNT_TRIES tries.
int mmc_manual_mount();

// Prints an exFAT boot sector's geometry; 0, or 1 when it is not exFAT.
int printExfatGeometry(const uint8_t* sector, uint32_t* capacityMiB);
