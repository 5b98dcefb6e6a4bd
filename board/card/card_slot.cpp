/*
 * Puts the scenario's card into the simulated slot once, then keeps the mount table in step with
 * the device. prepare_card_slot takes its plan from slot_plan, builds the image, alters it for the
 * states that need it and records in a marker file that this was done; later calls only work out
 * the mount entry again. The device checks and the FSInfo change read raw bytes of the image, so
 * no real mount is involved.
 */
#include "board/card/card_slot.h"

#include "board/card/card_image.h"
#include "board/scenario/board_scenario.h"
#include "common/board_fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace board_card {

namespace {

bool state_of(const std::string& word, CardState* out) {
    static const struct {
        const char* word;
        CardState state;
    } kStates[] = {{"own", CardState::Own},
                   {"missing", CardState::Missing},
                   {"foreign", CardState::Foreign},
                   {"damaged", CardState::Damaged},
                   {"indexer", CardState::Indexer}};
    for (const auto& s : kStates)
        if (word == s.word) {
            *out = s.state;
            return true;
        }
    return false;
}

bool gib_of(const std::string& s, uint64_t* bytes) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    // The limit of 2048 also rejects a wrapped "-1" and keeps the shift small: 2048 GiB is 2 to
    // the power of 41 bytes. On failure *bytes keeps its old value.
    if (s.empty() || errno || *end || v < 1 || v > 2048) return false;
    *bytes = static_cast<uint64_t>(v) << 30;
    return true;
}

bool status_of(const std::string& s) {
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    // An out-of-range number needs no errno check, because strtol then returns a limit of long,
    // which lies outside 0 to 255.
    return !s.empty() && !*end && v >= 0 && v <= 255;
}

bool pread_full(int fd, uint8_t* buf, size_t n, off_t at) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, buf + done, n - done, at + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        // A return of 0 is the end of the file, so an image shorter than the requested range
        // counts as a failure.
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Lines of the mount table without the entries on dir.
std::string table_without(const std::string& text, const std::string& dir) {
    std::istringstream in(text);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string dev, at;
        // The second word of a line is the mount point; lines with fewer than two words are kept
        // unless they are blank. Each kept line ends in a newline, so a new entry can be appended
        // directly.
        if (f >> dev >> at && at == dir) continue;
        if (!line.empty()) kept += line + "\n";
    }
    return kept;
}

}  // namespace

bool card_line_ok(const std::vector<std::string>& a) {
    CardState s;
    uint64_t bytes;
    if (a.empty()) return false;
    // A size is optional after a state, except after "missing", where there is no image to size.
    if (state_of(a[0], &s)) return a.size() == 1 || (a.size() == 2 && s != CardState::Missing && gib_of(a[1], &bytes));
    if (a[0] == "formatter")
        return (a.size() == 2 && a[1] == "busy") || (a.size() == 3 && a[1] == "fail" && status_of(a[2]));
    if (a[0] == "umount") return a.size() == 2 && a[1] == "busy";
    return false;
}

const char* card_line_usage() {
    return "own|missing|foreign|damaged|indexer [GIB] | formatter busy | formatter fail STATUS | umount busy";
}

SlotPlan slot_plan() {
    SlotPlan plan;
    for (const auto& e : board_scenario::events_of("card")) {
        CardState s;
        // Lines that script the formatter or umount share the "card" keyword and are passed over
        // here.
        if (e.args.empty() || !state_of(e.args[0], &s)) continue;
        plan.state = s;
        // The last state wins, but a line without a size leaves the earlier size in force:
        // "foreign 8" followed by "own" plans an own card of 8 GiB.
        if (e.args.size() == 2) gib_of(e.args[1], &plan.bytes);
    }
    return plan;
}

bool card_device_present(const std::string& device) {
    // /dev/mmcblk<N> or /dev/mmcblk<N>p<N>, nothing else.
    const std::string prefix = "/dev/mmcblk";
    if (device.compare(0, prefix.size(), prefix) != 0) return false;
    size_t i = prefix.size();
    auto digits = [&] {
        const size_t from = i;
        while (i < device.size() && device[i] >= '0' && device[i] <= '9') ++i;
        return i > from;
    };
    if (!digits()) return false;
    if (i < device.size()) {
        // The lambda moves i past the digits it reads, so "/dev/mmcblk0p" fails for want of a
        // partition number and "/dev/mmcblk0p1x" for what is left over.
        if (device[i++] != 'p' || !digits() || i != device.size()) return false;
    }
    struct stat st {};
    return bfs::stat(device.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool card_has_fat(const std::string& device) {
    if (!card_device_present(device)) return false;
    int fd = bfs::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t boot[512];
    const bool read = pread_full(fd, boot, sizeof boot, 0);
    ::close(fd);
    if (!read || boot[510] != 0x55 || boot[511] != 0xAA) return false;
    // The sector size is a little-endian 16-bit field: bytes 0x00 0x02 give 512.
    const unsigned bps = boot[11] | (boot[12] << 8);
    return bps == 512 || bps == 1024 || bps == 2048 || bps == 4096;
}

int touch_card_fsinfo(const std::string& host_image) {
    int fd = ::open(host_image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    uint8_t boot[512];
    bool ok = pread_full(fd, boot, sizeof boot, 0);
    const unsigned bps = boot[11] | (boot[12] << 8);
    // Bytes 48 and 49 hold the FSInfo sector number, counted in sectors of bps bytes: sector 1
    // with 512-byte sectors puts it at byte 512.
    const unsigned info = boot[48] | (boot[49] << 8);
    ok = ok && bps >= 512 && info != 0;
    uint8_t fs[512];
    const off_t at = static_cast<off_t>(info) * bps;
    ok = ok && pread_full(fd, fs, sizeof fs, at);
    if (ok) {
        // Another system took a few clusters and moved its next-free hint.
        uint32_t free_count;
        std::memcpy(&free_count, fs + 488, 4);
        // Only the standard fields are changed. The formatter's copies keep their old values, and
        // that mismatch is what marks the card as written elsewhere.
        free_count -= 3;
        std::memcpy(fs + 488, &free_count, 4);
        uint32_t next;
        std::memcpy(&next, fs + 492, 4);
        next += 3;
        std::memcpy(fs + 492, &next, 4);
        ok = ::pwrite(fd, fs, sizeof fs, at) == static_cast<ssize_t>(sizeof fs) && ::fsync(fd) == 0;
    }
    ::close(fd);
    return ok ? 0 : -1;
}

std::string mounted_device(const std::string& dir) {
    std::string text;
    if (bfs::read_file(MOUNT_TABLE, text) != 0) return "";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string dev, at;
        if (f >> dev >> at && at == dir) return dev;
    }
    return "";
}

int prepare_card_slot(std::string& err) {
    const SlotPlan plan = slot_plan();
    const std::string image = bfs::host_path(CARD_PARTITION);
    const std::string marker = "/var/card_slot";
    // The marker decides, not the image, so an empty slot also stays as it is on later calls, even
    // if the scenario then names a card.
    if (!bfs::exists(marker.c_str())) {
        // A new board: the scenario's card goes into the slot.
        bfs::mkdirs("/dev");
        bfs::mkdirs("/var");
        if (plan.state != CardState::Missing) {
            ImageOptions o;
            o.bytes = plan.bytes;
            // Damaged and Indexer cards begin as own cards, because their FSInfo change only tells
            // something against the formatter's copies.
            o.own = plan.state != CardState::Foreign;
            if (make_card_image(image, o) != 0) {
                err = "cannot make the card image " + image + " (mkfs.fat)";
                return -1;
            }
            // The relative target resolves beside the link, inside the board root; an absolute one
            // would lead to the host's /dev. An existing link is accepted, since an earlier
            // attempt may have stopped after making it.
            if (::symlink("mmcblk0p1", bfs::host_path(CARD_DEVICE).c_str()) != 0 && errno != EEXIST) {
                err = "cannot link the card's device " + bfs::host_path(CARD_DEVICE);
                return -1;
            }
            if (plan.state == CardState::Damaged || plan.state == CardState::Indexer) {
                if (touch_card_fsinfo(image) != 0) {
                    err = "cannot mark the card as written elsewhere";
                    return -1;
                }
            }
            if (plan.state == CardState::Indexer) {
                // The indexer's marker is the newest file of the card.
                bfs::mkdirs("/mnt/SD0/System Volume Information");
                const std::string guid = "{7C3B6F2A-1D4E-4C5B-9A8F-0E1D2C3B4A59}";
                if (bfs::write_file_atomic(INDEXER_MARKER, guid) != 0) {
                    err = "cannot write the indexer's marker";
                    return -1;
                }
            }
        }
        // Written last, so that a failure in the steps above leaves no marker and the next call
        // prepares the card again.
        if (bfs::write_file_atomic(marker.c_str(), "card prepared\n") != 0) {
            err = "cannot write " + marker;
            return -1;
        }
    }
    // The boot scripts mount the card when one with a file system is there.
    std::string table;
    bfs::read_file(MOUNT_TABLE, table);
    // The old entry goes first in every case: this prevents a duplicate on a reboot and drops the
    // mount when the card has no FAT boot sector.
    table = table_without(table, CARD_FOLDER);
    if (card_has_fat(CARD_PARTITION)) table += std::string(CARD_PARTITION) + " " + CARD_FOLDER + " vfat rw 0 0\n";
    bfs::mkdirs("/proc");
    if (bfs::write_file_atomic(MOUNT_TABLE, table) != 0) {
        err = "cannot write the mount table";
        return -1;
    }
    return 0;
}

}  // namespace board_card
