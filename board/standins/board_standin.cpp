// Stand-in for the outside programs the device runs (insmod, sync, hwclock,
// mount, umount, reboot, the card's formatter and checker, ...). The
// launcher links each name in the board's bin/ and sbin/ to this one program, which tells them apart by the name it
// was called by. Every call is appended as "<name> <args>" to
// BOARD_ROOT/log/standins.log; nothing of the host is touched.
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "board/card/card_slot.h"
#include "board/standins/card_tools.h"
#include "board/standins/flasher.h"
#include "common/log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void append(const char* board_path, const std::string& line) {
    int fd = bfs::open(board_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string l = line + "\n";
    ssize_t n = ::write(fd, l.data(), l.size());
    (void)n;
    ::close(fd);
}

// A short option alone or in a cluster ("-w", "-wu", "-uw"), or its long form.
bool option(const std::vector<std::string>& args, char letter, const char* longForm) {
    for (const auto& a : args) {
        if (a == longForm) return true;
        if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find(letter, 1) != std::string::npos) return true;
    }
    return false;
}

int hwclock(const std::vector<std::string>& args) {
    // The hardware clock keeps the time it is given ("-u": marked as UTC).
    if (option(args, 'w', "--systohc")) return bclock::hwclock_systohc() == 0 ? 0 : 1;
    if (option(args, 's', "--hctosys")) return bclock::hwclock_hctosys() == 0 ? 0 : 1;
    time_t t = bclock::hwclock_read();
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y  0.000000 seconds", &tm);
    std::printf("%s\n", buf);
    return 0;
}

// mount [-t type] [-o opts] device dir: the mount appears in the board's
// /proc/mounts.
int mount(const std::vector<std::string>& args) {
    std::vector<std::string> pos;
    std::string type = "vfat", opts = "rw";
    for (size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "-t" || args[i] == "-o") && i + 1 < args.size()) {
            (args[i] == "-t" ? type : opts) = args[i + 1];
            ++i;
        } else if (!args[i].empty() && args[i][0] != '-') {
            pos.push_back(args[i]);
        }
    }
    if (pos.size() != 2) return 1;
    // The card's devices mount only with a card and a file system in the slot.
    if (pos[0].rfind("/dev/mmcblk", 0) == 0) {
        if (!board_card::card_device_present(pos[0])) {
            std::fprintf(stderr, "mount: %s: special device %s does not exist.\n", pos[1].c_str(), pos[0].c_str());
            return 32;
        }
        if (!board_card::card_has_fat(pos[0])) {
            std::fprintf(stderr, "mount: %s: wrong fs type, bad option, bad superblock on %s.\n", pos[1].c_str(),
                         pos[0].c_str());
            return 32;
        }
        if (!board_card::mounted_device(pos[1]).empty()) {
            std::fprintf(stderr, "mount: %s: %s already mounted on %s.\n", pos[1].c_str(), pos[0].c_str(),
                         pos[1].c_str());
            return 32;
        }
    }
    append("/proc/mounts", pos[0] + " " + pos[1] + " " + type + " " + opts + " 0 0");
    return 0;
}

int umount(const std::vector<std::string>& args) {
    std::string target;
    for (const auto& a : args)
        if (!a.empty() && a[0] != '-') target = a;
    if (target.empty()) return 1;
    if (target == board_card::CARD_FOLDER && board_standin::umount_busy() &&
        !board_card::mounted_device(target).empty()) {
        std::fprintf(stderr, "umount: %s: target is busy.\n", target.c_str());
        return 32;
    }
    std::string text;
    if (bfs::read_file("/proc/mounts", text) != 0) return 1;
    std::string kept;
    bool found = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        char dev[256], dir[256];
        if (std::sscanf(line.c_str(), "%255s %255s", dev, dir) == 2 && (target == dir || target == dev)) {
            found = true;
            continue;
        }
        if (!line.empty()) kept += line + "\n";
    }
    if (!found) return 1;
    return bfs::write_file_atomic("/proc/mounts", kept) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    dlog::line_buffered_output();
    std::string name = argv[0];
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!bfs::simulated()) {
        std::fprintf(stderr, "%s: board stand-in called without BOARD_ROOT\n", name.c_str());
        return 1;
    }
    std::string line = name;
    for (const auto& a : args) line += " " + a;
    bfs::mkdirs("/log");
    append("/log/standins.log", line);

    if (name == "hwclock") return hwclock(args);
    if (name == "kvr5520_fwup") return board_standin::flasher(args);
    if (name == "mount") return mount(args);
    if (name == "mkfs.ffat") return board_standin::card_formatter(args);
    if (name == "fsck.fat") return board_standin::card_checker(args);
    if (name == "umount") return umount(args);
    if (name == "ps") {
        // The board's process list is the host's business; the header is all.
        std::printf("  PID USER       VSZ STAT COMMAND\n");
        return 0;
    }
    return 0;  // insmod, rmmod, sync, reboot, poweroff: the call is all there is to them
}
