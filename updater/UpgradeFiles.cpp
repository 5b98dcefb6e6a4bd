/*
 * Checks the card before an upgrade, builds the flasher's commands and cleans the card up
 * afterwards. The checks and commands all walk FLASH_STEPS or take one of its entries, so the
 * table alone decides what is required and flashed. Removal and marking are done with direct file
 * calls; their shell equivalents are only text for the log.
 */
#include "updater/UpgradeFiles.h"

#include "common/board_fs.h"
#include "common/command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

namespace upd {

std::string cardPath(const char* name) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/%s", CARD_MOUNT, name);
    return path;
}

bool isSdCardMounted() {
    FILE* f = bfs::fopen("/proc/mounts", "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
        char dev[256], dir[256];
        // The second field is the mount point and must match exactly: "/mnt/SD01" does not count.
        // The width 255 leaves room for the terminator.
        if (std::sscanf(line, "%255s %255s", dev, dir) == 2 && std::strcmp(dir, CARD_MOUNT) == 0) {
            std::printf("sdcard exist\n");
            found = true;
            break;
        }
    }
    std::fclose(f);
    return found;
}

std::vector<std::string> flashCommand(const FlashStep& step) {
    return {FLASHER, "-f", cardPath(step.image), "-t", step.target};
}

std::vector<std::string> missingImages() {
    std::vector<std::string> missing;
    for (const auto& s : FLASH_STEPS) {
        std::string p = cardPath(s.image);
        struct stat st {};
        if (bfs::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) missing.push_back(p);
    }
    return missing;
}

namespace {

// Removes a board path, a folder with everything under it.
bool remove_tree(const std::string& path) {
    struct stat st {};
    // lstat keeps a symbolic link from being followed: the link goes, its target stays. An entry
    // already gone counts as removed.
    if (bfs::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return cmd::remove_file(path.c_str()) == 0;
    DIR* d = bfs::opendir(path.c_str());
    if (!d) return false;
    bool ok = true;
    while (dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        // The call stands before ok, so one failure does not skip the remaining entries.
        ok = remove_tree(path + "/" + e->d_name) && ok;
    }
    ::closedir(d);
    return bfs::rmdir(path.c_str()) == 0 && ok;
}

}  // namespace

int removeUpgradeFiles() {
    cmd::log_command(std::string("/bin/rm -rf ") + CARD_MOUNT + "/" + IMAGE_PATTERN);
    DIR* d = bfs::opendir(CARD_MOUNT);
    if (!d) return -1;
    // Names are collected first, so the folder does not change while readdir walks it. The pattern
    // also takes in the trigger file.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (::fnmatch(IMAGE_PATTERN, e->d_name, FNM_PERIOD) == 0) names.emplace_back(e->d_name);
    ::closedir(d);
    int removed = 0;
    bool ok = true;
    for (const auto& n : names) {
        if (remove_tree(std::string(CARD_MOUNT) + "/" + n))
            ++removed;
        else
            ok = false;
    }
    // With three matches and one failure the result is -1, though two entries are gone.
    return ok ? removed : -1;
}

int touchNoDeleteMarker() {
    std::string path = cardPath(NODELETE_MARKER);
    cmd::log_command("/bin/touch " + path);
    // Without O_TRUNC an existing marker keeps its content; only its times change.
    int fd = bfs::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    ::futimens(fd, nullptr);
    return ::close(fd) == 0 ? 0 : -1;
}

}  // namespace upd
