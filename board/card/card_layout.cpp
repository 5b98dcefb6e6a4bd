/*
 * Works out region sizes in KiB and keeps the layout in force in a text file on the board. The
 * built-in split and the one computed from shares fill the same Layout; write_layout stores it by
 * region name, and read_layout starts from the built-in split and overrides what the file
 * supplies. kNames and kFolders are indexed by region number, so their order has to match the
 * PARTS_ constants.
 */
#include "board/card/card_regions.h"

#include "common/board_fs.h"
#include "recorder/disk/disk_ffat.h"

#include <sstream>
#include <string>

namespace board_card {
namespace {

constexpr const char* kNames[7] = {"CFT", "NOR", "PRK", "EVT", "USR", "KEP", "LOG"};
constexpr const char* kFolders[7] = {"/mnt/SD0/SYSTEM", "/mnt/SD0/NORMAL", "/mnt/SD0/PARK", "/mnt/SD0/EVENT",
                                     "/mnt/SD0/MANUAL", "/mnt/SD0/MYFOLDER", "/mnt/SD0/SYSLOG"};

}  // namespace

Layout default_layout() {
    Layout l;
    const uint64_t total = 32ull * 1024 * 1024;  // KiB: a 32 GB card
    l.kib[PARTS_CFT] = 16 * 1024;
    l.kib[PARTS_LOG] = 16 * 1024;
    const uint64_t rest = total - l.kib[PARTS_CFT] - l.kib[PARTS_LOG];
    // Multiplying before the integer division loses less than 1 KiB per region: rest is 33521664,
    // and 57 percent of it gives 19107348.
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
            // The region table divides by the cluster size, so a value outside 512 bytes to 1 MiB
            // is ignored and the earlier one stays.
            if (value >= 512 && value <= (1u << 20)) l.cluster = static_cast<uint32_t>(value);
            continue;
        }
        for (int i = 0; i < 7; ++i)
            if (key == kNames[i] && value <= (1ull << 32)) l.kib[i] = value;
    }
    return l;
}

const char* region_folder(int region) { return region >= 0 && region < 7 ? kFolders[region] : ""; }

Layout layout_from_shares(uint64_t data_clusters, uint32_t cluster_bytes, const int shares[6]) {
    Layout l;
    l.cluster = cluster_bytes;
    const uint64_t kib_per_cluster = cluster_bytes / 1024;
    // The configuration region first, of its fixed size (whole clusters, at
    // least one), then the shares of what is left.
    uint64_t cft = (kConfigRegionKiB + kib_per_cluster - 1) / kib_per_cluster;
    if (cft == 0) cft = 1;
    if (cft > data_clusters) cft = data_clusters;
    l.kib[PARTS_CFT] = cft * kib_per_cluster;
    const uint64_t rest = data_clusters - cft;
    constexpr int kShared[6] = {PARTS_NOR, PARTS_PRK, PARTS_EVT, PARTS_USR, PARTS_KEP, PARTS_LOG};
    for (int i = 0; i < 6; ++i) {
        const uint64_t share = shares[i] < 0 ? 0 : static_cast<uint64_t>(shares[i]);
        // Dividing by 100 before going back to KiB keeps whole clusters: of 1000 clusters of 64
        // KiB, 256 go to the configuration region, and a share of 57 gets 744 * 57 / 100 = 424
        // clusters, or 27136 KiB.
        l.kib[kShared[i]] = rest * share / 100 * kib_per_cluster;
    }
    return l;
}

}  // namespace board_card
