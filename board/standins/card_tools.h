// The card's outside programs on the simulated board (modes of
// board-standin): the system's formatter "mkfs.ffat" and the checker
// "fsck.fat".
//
// mkfs.ffat -n LABEL -F 32 -s SECTORS DEVICE -P A/B/C/D/E/F
//   records its argument vector in BOARD_ROOT/log/formatter.log (a "start"
//   line, then an "end" line with its exit status), refuses a device that is
//   not /dev/mmcblk<N>[p<N>] with an image behind it, or that is mounted
//   ("... is busy", status 1), formats the image with the real mkfs.fat
//   (FAT32, 512-byte sectors, the given cluster size and label), marks it as
//   the system's own card, lays out the card's regions from the shares and
//   the image's size and cluster size (board_card::layout_from_shares, in
//   the board's region table) and empties the card folder. Scenario: "card
//   formatter busy" prints a line with "busy" and leaves the card as it is
//   (status 0); "card formatter fail STATUS" fails with that status.
//
// fsck.fat [-n] [-a] [-v] DEVICE
//   checks the card's image with the real fsck.fat; it refuses to repair
//   (anything but -n) a mounted card. Each run is recorded in
//   BOARD_ROOT/log/checker.log.
#pragma once

#include <string>
#include <vector>

namespace board_standin {

struct FormatRequest {
    std::string label, device, shares;
    int share[6] = {};  // the shares in percent, in the order of -P
    int fat = 0;
    int sectorsPerCluster = 0;
};

// Parses the formatter's arguments; false with the reason when they are not
// the formatter's.
bool parse_format_args(const std::vector<std::string>& args, FormatRequest& req, std::string& why);

// The programs' mains: their arguments after the program name. Exit status.
int card_formatter(const std::vector<std::string>& args);
int card_checker(const std::vector<std::string>& args);

// True when the scenario asks umount to find the card busy.
bool umount_busy();

}  // namespace board_standin
