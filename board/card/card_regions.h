// The simulated card's region table: one region per folder of /mnt/SD0, with
// sizes chosen by the board (so a test can make a small card). The stand-in
// of the file-system driver answers the region request on the /mnt/SD0
// descriptor from this layout and from the real contents of each folder:
// a region's free clusters are its clusters less those its folder's files
// take.
#pragma once

#include <cstdint>
#include <string>

namespace board_card {

// Board file that holds the layout ("cluster <bytes>" and one "<REGION> <KiB>"
// line per region: CFT NOR PRK EVT USR KEP LOG).
inline constexpr const char* LAYOUT_FILE = "/board/card_regions.cfg";

struct Layout {
    uint32_t cluster = 32768;
    // Region sizes in KiB, in table order CFT, NOR, PRK, EVT, USR, KEP, LOG.
    uint64_t kib[7] = {};
};

// A 32 GiB card of 32 KiB clusters, the layout of a card the board's
// formatter has not laid out.
Layout default_layout();
// The configuration region's size on a card the formatter lays out, in KiB.
inline constexpr uint64_t kConfigRegionKiB = 16 * 1024;
// The layout the formatter gives a card of data_clusters clusters of
// cluster_bytes (a multiple of 1 KiB) for its six shares in percent
// ("-P NOR/PRK/EVT/USR/KEP/LOG"): the configuration region (SYSTEM) takes
// kConfigRegionKiB, rounded up to whole clusters; each share takes its
// percentage of the clusters left, rounded down to whole clusters.
Layout layout_from_shares(uint64_t data_clusters, uint32_t cluster_bytes, const int shares[6]);
// Writes the layout to the board. Returns 0 or -1.
int write_layout(const Layout& layout);
// The layout in force (the board file, or the default when there is none).
Layout read_layout();

// Folder of /mnt/SD0 whose files fill a region ("" for none).
const char* region_folder(int region);

}  // namespace board_card
