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

// An 8 GiB card shared as the formatter's first preset does.
Layout default_layout();
// Writes the layout to the board. Returns 0 or -1.
int write_layout(const Layout& layout);
// The layout in force (the board file, or the default when there is none).
Layout read_layout();

// Folder of /mnt/SD0 whose files fill a region ("" for none).
const char* region_folder(int region);

}  // namespace board_card
