/*
 * Plays the card's formatter and checker on the image file behind a board device. Both log a start
 * line, turn the device into a host path and refuse a mounted card where they would change it. The
 * formatter then asks the scenario how the run goes, makes the file system, derives the regions
 * from its geometry and empties the card folder, in that order; the checker hands its flags and
 * the image to the real program and passes on its exit status.
 */
#include "board/standins/card_tools.h"

#include "board/standins/flasher.h"

#include "board/card/card_image.h"
#include "board/card/card_regions.h"
#include "board/card/card_slot.h"
#include "board/scenario/board_scenario.h"
#include "common/board_fs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace board_standin {
namespace {

void log_to(const char* board_log, const std::string& line) { stamped_log(board_log, line); }

std::string joined(const char* head, const std::vector<std::string>& args) {
    std::string s = head;
    for (const auto& a : args) s += " " + a;
    return s;
}

// Accepts a whole decimal number from 0 to 65535. Trailing text such as in "32k" leaves *end
// non-zero and is refused, and *out keeps its old value on failure.
bool integer(const std::string& s, int* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || errno || *end || v < 0 || v > 65535) return false;
    *out = static_cast<int>(v);
    return true;
}

// The scenario's word for the formatter: 0 to format, otherwise "busy"
// (-1) or a failing status.
int formatter_plan() {
    // All events that are due are gone through, so the last one that fits decides: "busy" followed
    // later by "fail 3" gives 3. A "fail" without a status changes nothing.
    int plan = 0;
    for (const auto& e : board_scenario::events_of("card")) {
        if (e.at_s > board_scenario::elapsed_s() || e.args.size() < 2 || e.args[0] != "formatter") continue;
        if (e.args[1] == "busy") plan = -1;
        else if (e.args[1] == "fail" && e.args.size() == 3) plan = std::atoi(e.args[2].c_str());
    }
    return plan;
}

// Removes everything inside a board folder (the folder stays).
int empty_folder(const std::string& board_dir) {
    DIR* d = bfs::opendir(board_dir.c_str());
    // A folder that does not exist is already empty.
    if (!d) return errno == ENOENT ? 0 : -1;
    // One failure does not stop the loop: the rest is still removed, and -1 is reported at the
    // end.
    int rc = 0;
    while (struct dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string p = board_dir + "/" + n;
        struct stat st {};
        // lstat looks at a symbolic link itself, so a link to a folder is unlinked and not
        // descended into.
        if (bfs::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (empty_folder(p) != 0 || bfs::rmdir(p.c_str()) != 0) rc = -1;
        } else if (bfs::unlink(p.c_str()) != 0) {
            rc = -1;
        }
    }
    ::closedir(d);
    return rc;
}

// The host path of the card's image behind a board device, or "".
std::string image_of(const std::string& device) {
    // Callers take the empty string as "no such device".
    if (!board_card::card_device_present(device)) return "";
    return bfs::host_path(device);
}

}  // namespace

bool parse_format_args(const std::vector<std::string>& a, FormatRequest& r, std::string& why) {
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& o = a[i];
        const bool has_value = i + 1 < a.size();
        // Checked here once for the four options with a value, so the ++i in the branches below
        // cannot run past the end.
        if ((o == "-n" || o == "-F" || o == "-s" || o == "-P") && !has_value) {
            why = "option " + o + " needs a value";
            return false;
        }
        if (o == "-n") r.label = a[++i];
        else if (o == "-F") {
            if (!integer(a[++i], &r.fat)) { why = "bad -F"; return false; }
        } else if (o == "-s") {
            if (!integer(a[++i], &r.sectorsPerCluster)) { why = "bad -s"; return false; }
        } else if (o == "-P") r.shares = a[++i];
        else if (!o.empty() && o[0] == '-') { why = "unknown option " + o; return false; }
        else if (r.device.empty()) r.device = o;
        else { why = "more than one device"; return false; }
    }
    if (r.device.empty()) { why = "no device"; return false; }
    // fat and sectorsPerCluster start at 0, so leaving out -F or -s fails in these two checks.
    if (r.fat != 32) { why = "only FAT32 (-F 32) is made"; return false; }
    // A power of two has a single bit set: 64 & 63 is 0 and passes, 96 & 95 is 64 and fails.
    if (r.sectorsPerCluster <= 0 || (r.sectorsPerCluster & (r.sectorsPerCluster - 1)) || r.sectorsPerCluster > 128) {
        why = "bad cluster size";
        return false;
    }
    if (r.label.size() > 11) { why = "label longer than 11 characters"; return false; }
    // Six shares that add up to 100.
    int sum = 0, count = 0;
    size_t pos = 0;
    // With <= an empty list or a trailing slash still yields one last empty part, which integer()
    // refuses.
    while (pos <= r.shares.size()) {
        size_t slash = r.shares.find('/', pos);
        std::string part = r.shares.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        int v = 0;
        if (!integer(part, &v)) { why = "bad shares \"" + r.shares + "\""; return false; }
        // Shares past the sixth are not stored but still counted, so the check after the loop
        // turns them down.
        if (count < 6) r.share[count] = v;
        sum += v;
        ++count;
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    if (count != 6 || sum != 100) { why = "the shares \"" + r.shares + "\" are not six that add up to 100"; return false; }
    return true;
}

int card_formatter(const std::vector<std::string>& args) {
    log_to("/log/formatter.log", joined("start mkfs.ffat", args));
    // Every return below goes through finish, so each start line in the log gets its end line with
    // the status.
    auto finish = [](int status, const std::string& why) {
        log_to("/log/formatter.log", "end status " + std::to_string(status) + (why.empty() ? "" : " (" + why + ")"));
        return status;
    };
    FormatRequest req;
    std::string why;
    std::printf("mkfs.ffat 1.2 (board)\n");
    std::fflush(stdout);
    if (!parse_format_args(args, req, why)) {
        std::printf("mkfs.ffat: %s\n", why.c_str());
        return finish(2, why);
    }
    const std::string image = image_of(req.device);
    if (image.empty()) {
        std::printf("mkfs.ffat: %s: No such device\n", req.device.c_str());
        return finish(1, "no device");
    }
    // Looks at the card folder, not at the device asked for: whatever is mounted there stops the
    // format.
    if (!board_card::mounted_device(board_card::CARD_FOLDER).empty()) {
        std::printf("mkfs.ffat: %s contains a mounted file system: device or resource busy\n", req.device.c_str());
        return finish(1, "mounted");
    }
    const int plan = formatter_plan();
    // The status is 0 as after a real format, so only the printed text tells the caller that
    // nothing was made.
    if (plan < 0) {
        std::printf("mkfs.ffat: %s: device or resource busy\n", req.device.c_str());
        return finish(0, "scenario: busy");
    }
    if (plan > 0) {
        std::printf("mkfs.ffat: %s: write error\n", req.device.c_str());
        return finish(plan, "scenario: fail");
    }
    struct stat st {};
    if (::stat(image.c_str(), &st) != 0) return finish(1, "stat");
    board_card::ImageOptions o;
    // The new file system takes the size the image already has.
    o.bytes = static_cast<uint64_t>(st.st_size);
    // Sectors are 512 bytes, two to a KiB: 64 sectors make 32 KiB clusters.
    o.clusterKiB = req.sectorsPerCluster / 2;
    o.own = true;
    o.volumeLabel = req.label;
    std::printf("Formatting %s: FAT32, %d KiB clusters, label %s, shares %s\n", req.device.c_str(), o.clusterKiB,
                req.label.c_str(), req.shares.c_str());
    std::fflush(stdout);
    if (board_card::make_card_image(image, o) != 0) {
        std::printf("mkfs.ffat: %s: cannot make the file system\n", req.device.c_str());
        return finish(1, "mkfs.fat");
    }
    // The regions of the new file system, as its shares divide its clusters.
    uint64_t clusters = 0;
    uint32_t cluster_bytes = 0;
    // Reads the geometry back from the image just made, so it must come after make_card_image. The
    // regions then fit the clusters that really exist.
    if (board_card::card_image_geometry(image, &clusters, &cluster_bytes) != 0 ||
        board_card::write_layout(board_card::layout_from_shares(clusters, cluster_bytes, req.share)) != 0) {
        std::printf("mkfs.ffat: %s: cannot lay out the regions\n", req.device.c_str());
        return finish(1, "regions");
    }
    // The new file system holds nothing: so does the card folder.
    if (empty_folder(board_card::CARD_FOLDER) != 0) return finish(1, "card folder not emptied");
    // Printed only once the image, the regions and the folder are all done; a failure before this
    // leaves the steps already taken in place.
    std::printf("Done.\n");
    return finish(0, "");
}

int card_checker(const std::vector<std::string>& args) {
    log_to("/log/checker.log", joined("start fsck.fat", args));
    std::vector<std::string> flags;
    std::string device;
    bool readOnly = false;
    for (const auto& a : args) {
        if (a == "-n") readOnly = true;
        // These flags go on unchanged to the real checker. Of several devices the last one counts.
        if (a == "-n" || a == "-a" || a == "-v" || a == "-V") flags.push_back(a);
        else if (!a.empty() && a[0] == '-') {
            std::printf("fsck.fat: unknown option %s\n", a.c_str());
            return 16;
        } else device = a;
    }
    const std::string image = image_of(device);
    if (image.empty()) {
        std::printf("fsck.fat: %s: No such device\n", device.c_str());
        log_to("/log/checker.log", "end status 16 (no device)");
        return 16;
    }
    // With -n the check goes ahead on a mounted card, since it changes nothing.
    if (!readOnly && board_card::mounted_device(board_card::CARD_FOLDER) == device) {
        std::printf("fsck.fat: %s is mounted: will not repair a mounted file system\n", device.c_str());
        log_to("/log/checker.log", "end status 8 (mounted)");
        return 8;
    }
    const std::string fsck = board_card::fsck_fat_path();
    if (fsck.empty()) {
        log_to("/log/checker.log", "end status 8 (no fsck.fat)");
        return 8;
    }
    std::vector<std::string> argv = {fsck};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // The real program gets the host path of the image in place of the board's device name.
    argv.push_back(image);
    std::vector<char*> cargs;
    // cargs points into the strings of argv, so argv must not change from here until the spawn.
    // The null pointer added below ends the list, as posix_spawn requires.
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = -1;
    // Stays 8 if the program cannot be started.
    int status = 8;
    // Empties our buffer first, so that earlier output comes before the child's on the shared
    // stdout.
    std::fflush(stdout);
    if (posix_spawn(&pid, fsck.c_str(), nullptr, nullptr, cargs.data(), environ) == 0) {
        int st = 0;
        // A signal can interrupt the wait; it is then taken up again, so the child's status is not
        // lost.
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal has no exit status and is reported as 8.
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 8;
    }
    log_to("/log/checker.log", "end status " + std::to_string(status));
    return status;
}

// One due "umount busy" event is enough, and no later event takes it back. This differs from
// formatter_plan, where the last one decides.
bool umount_busy() {
    for (const auto& e : board_scenario::events_of("card"))
        if (e.at_s <= board_scenario::elapsed_s() && e.args.size() == 2 && e.args[0] == "umount" && e.args[1] == "busy")
            return true;
    return false;
}

}  // namespace board_standin
