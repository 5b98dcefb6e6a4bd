/*
 * Answers the region-table request on /mnt/SD0 by laying the regions end to end and counting what
 * the files in each folder occupy. Nothing is cached: each table request reads the layout and the
 * folders again, so a change shows at the next request. Once a driver object has been released, it
 * gives out no more tables.
 */
#include "board/card/card_regions.h"

#include "common/board_fs.h"
#include "common/device.h"
#include "recorder/disk/disk_ffat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

namespace board_card {
namespace {

// Clusters the regular files of one folder take.
uint64_t folder_clusters(const char* folder, uint32_t cluster) {
    DIR* d = bfs::opendir(folder);
    if (!d) return 0;
    uint64_t n = 0;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string p = std::string(folder) + "/" + e->d_name;
        struct stat st{};
        if (bfs::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Rounds up per file: with 32768-byte clusters, 1 byte takes one cluster, 32769 bytes take
        // two and an empty file takes none.
        n += (static_cast<uint64_t>(st.st_size) + cluster - 1) / cluster;
    }
    ::closedir(d);
    return n;
}

class CardStats : public dev::Driver {
public:
    int ioctl(unsigned long request, void* arg) override {
        if (request == FFAT_IOCTL_RELEASE) {
            released_ = true;
            return 0;
        }
        if (request != FFAT_IOCTL_REGION_TABLE || !arg || released_) {
            errno = released_ ? EBADF : EINVAL;
            return -1;
        }
        Layout l = read_layout();
        ffat_region_table t{};
        t.cluster_size = l.cluster;
        uint64_t next = 2;  // the first data cluster of a FAT volume
        for (int i = 0; i < FFAT_REGION_COUNT; ++i) {
            uint64_t clusters = l.kib[i] * 1024 / l.cluster;
            // With no clusters, last_cluster would come before first_cluster, so a region gets at
            // least one.
            if (clusters == 0) clusters = 1;
            uint64_t used = folder_clusters(region_folder(i), l.cluster);
            t.region[i].first_cluster = static_cast<uint32_t>(next);
            // Both ends are inclusive: 512 clusters starting at 2 end at 513, and the next region
            // starts at 514.
            t.region[i].last_cluster = static_cast<uint32_t>(next + clusters - 1);
            // Files may outgrow their region; the count then stops at 0 instead of wrapping
            // around.
            t.region[i].free_clusters = static_cast<uint32_t>(used >= clusters ? 0 : clusters - used);
            next += clusters;
        }
        std::memcpy(arg, &t, sizeof t);
        return 0;
    }

private:
    bool released_ = false;
};

const dev::Registrar s_card("/mnt/SD0", [](const std::string&, int) -> std::unique_ptr<dev::Driver> {
    return std::make_unique<CardStats>();
});

}  // namespace

}  // namespace board_card
