// The card's block device on the simulated board: an image file made by the
// real mkfs.fat, marked as the system's own formatter marks its cards (the
// type label at byte 82 and the copies of the free counts in FSInfo).
#pragma once

#include <cstdint>
#include <string>

namespace board_card {

// The label the system's formatter writes at byte 82 of the boot sector.
inline constexpr char OWN_LABEL[] = "VORNFFAT";

struct ImageOptions {
    uint64_t bytes = 4400ull << 20;  // enough 64 KiB clusters for FAT32
    int clusterKiB = 64;
    bool own = true;                 // marked by the system's formatter
    std::string volumeLabel{};       // mkfs.fat -n (none: mkfs.fat's own)
};

// Creates (sparse) or replaces the image and formats it with mkfs.fat as
// FAT32. 0, or -1 when mkfs.fat is missing or fails.
int make_card_image(const std::string& host_image, const ImageOptions& options = {});

// Marks a FAT32 image as the system's formatter does. 0 or -1.
int mark_card_image(const std::string& host_image);

// The size of a FAT32 image's data area from its boot sector: the number of
// data clusters and the cluster size in bytes. 0, or -1 when the image holds
// no FAT32 boot sector.
int card_image_geometry(const std::string& host_image, uint64_t* data_clusters, uint32_t* cluster_bytes);

// The host's mkfs.fat, or "" when it is not installed.
std::string mkfs_fat_path();
// The host's fsck.fat, or "" when it is not installed.
std::string fsck_fat_path();

}  // namespace board_card
