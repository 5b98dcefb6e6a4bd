// The card's region table as the FFAT file-system driver reports it on the
// read-only descriptor of /mnt/SD0 (request FFAT_IOCTL_REGION_TABLE), and the
// request that releases the descriptor's statistics.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned long FFAT_IOCTL_REGION_TABLE = 0x80017213;
inline constexpr unsigned long FFAT_IOCTL_RELEASE = 0x80017216;

// Region order of the table.
enum ffat_region_id {
    PARTS_CFT = 0,
    PARTS_NOR = 1,
    PARTS_PRK = 2,
    PARTS_EVT = 3,
    PARTS_USR = 4,
    PARTS_KEP = 5,
    PARTS_LOG = 6,
};
inline constexpr int FFAT_REGION_COUNT = 7;

struct ffat_region {
    uint32_t unused;       // not read
    uint32_t free_clusters;
    uint32_t first_cluster;
    uint32_t last_cluster;
};
static_assert(sizeof(ffat_region) == 16);

struct ffat_region_table {
    uint32_t cluster_size;  // bytes
    ffat_region region[FFAT_REGION_COUNT];
};
static_assert(sizeof(ffat_region_table) == 116);
static_assert(offsetof(ffat_region_table, region) == 4);
static_assert(offsetof(ffat_region_table, region) + offsetof(ffat_region, free_clusters) == 8);
static_assert(offsetof(ffat_region_table, region) + offsetof(ffat_region, first_cluster) == 12);
static_assert(offsetof(ffat_region_table, region) + offsetof(ffat_region, last_cluster) == 16);
