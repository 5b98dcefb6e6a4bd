#include "board/card/card_regions.h"

#include "common/board_fs.h"
#include "common/device.h"
#include "recorder/disk/disk_ffat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace board_card {
namespace {

constexpr const char* kNames[7] = {"CFT", "NOR", "PRK", "EVT", "USR", "KEP", "LOG"};
constexpr const char* kFolders[7] = {"/mnt/SD0/SYSTEM", "/mnt/SD0/NORMAL", "/mnt/SD0/PARK", "/mnt/SD0/EVENT",
                                     "/mnt/SD0/MANUAL", "/mnt/SD0/MYFOLDER", "/mnt/SD0/SYSLOG"};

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
            if (clusters == 0) clusters = 1;
            uint64_t used = folder_clusters(kFolders[i], l.cluster);
            t.region[i].first_cluster = static_cast<uint32_t>(next);
            t.region[i].last_cluster = static_cast<uint32_t>(next + clusters - 1);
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

Layout default_layout() {
    Layout l;
    const uint64_t total = 32ull * 1024 * 1024;  // KiB: a 32 GB card
    l.kib[PARTS_CFT] = 16 * 1024;
    l.kib[PARTS_LOG] = 16 * 1024;
    const uint64_t rest = total - l.kib[PARTS_CFT] - l.kib[PARTS_LOG];
    l.kib[PARTS_NOR] = rest * 57 / 100;
    l.kib[PARTS_PRK] = rest * 28 / 100;
    l.kib[PARTS_EVT] = rest * 10 / 100;
    l.kib[PARTS_USR] = rest * 1 / 100;
    l.kib[PARTS_KEP] = rest * 4 / 100;
    return l;
}

int write_layout(const Layout& l) {
    std::ostringstream out;
    out << "cluster " << l.cluster << "\n";
    for (int i = 0; i < 7; ++i) out << kNames[i] << " " << l.kib[i] << "\n";
    if (bfs::mkdirs("/board") != 0) return -1;
    return bfs::write_file_atomic(LAYOUT_FILE, out.str());
}

Layout read_layout() {
    Layout l = default_layout();
    std::string text;
    if (bfs::read_file(LAYOUT_FILE, text) != 0) return l;
    std::istringstream in(text);
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "cluster") {
            if (value >= 512 && value <= (1u << 20)) l.cluster = static_cast<uint32_t>(value);
            continue;
        }
        for (int i = 0; i < 7; ++i)
            if (key == kNames[i] && value <= (1ull << 32)) l.kib[i] = value;
    }
    return l;
}

const char* region_folder(int region) { return region >= 0 && region < 7 ? kFolders[region] : ""; }

}  // namespace board_card
