/*
 * Decides at start-up whether the memory card can be used, by reading raw sectors from its block
 * device rather than trusting the mount. mmc_alalysis takes the boot sector through parseFatBoot
 * and fatGeometry, then compares the FSInfo sector's counts with private copies to see whether the
 * card was written elsewhere. If they differ and the indexer's marker exists, walkDirectoryTree
 * finds the newest file, and only a newest file inside the indexer's folder lets that folder be
 * removed and the copies renewed. That last part works through mounted paths, so it needs the card
 * mounted as well as readable. The mount test, the manual mount and the exFAT printout stand apart
 * from this path.
 */
#include "frontend/core/CardAnalysis.h"

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/le_bytes.h"
#include "common/log.h"
#include "frontend/core/ProcUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kBootBytes = 256;
constexpr size_t kFsInfoBytes = 512;
constexpr const char* kDebugFile = "/mnt/SD0/SYSTEM/debug.xml";

// Reads exactly n bytes at off; false on an error or a short read.
bool preadFull(int fd, uint8_t* buf, size_t n, off_t off) {
    size_t done = 0;
    while (done < n) {
        // pread may deliver less than asked, so each round continues at off + done. A return of 0
        // means the end of the device and fails, while an interrupted call is repeated.
        ssize_t r = ::pread(fd, buf + done, n - done, off + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// On false, part of the buffer may already have been written.
bool pwriteFull(int fd, const uint8_t* buf, size_t n, off_t off) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pwrite(fd, buf + done, n - done, off + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// The partition, else the whole card. -1 when neither opens.
int openCard(int flags, const char** which = nullptr) {
    // The order matters: the partition is preferred, and the name that opened goes to the caller
    // so that a later write reaches the same device.
    for (const char* dev : {MMC_PARTITION_DEVICE, MMC_CARD_DEVICE}) {
        int fd = bfs::open(dev, flags | O_CLOEXEC);
        if (fd >= 0) {
            if (which) *which = dev;
            return fd;
        }
    }
    return -1;
}

// Bytes 488 and 492 hold the FAT standard's free count and next free cluster; bytes 4 and 8 hold
// the copies. A system that updates only the standard pair leaves them unequal: a copy of 1000
// against a free count of 990 gives false. Missing marks give false too.
bool fsInfoUnchanged(const uint8_t* s) {
    return memcmp(s + 16, "NROV", 4) == 0 && memcmp(s + 12, "NRoV", 4) == 0 &&
           memcmp(s + 488, s + 4, 4) == 0 && memcmp(s + 492, s + 8, 4) == 0;
}

// Takes the FAT standard's counts as the formatter's copies again, so a card
// cleaned of the indexer's folder passes the write check at the next boot.
bool remarkFsInfo(const char* device, off_t at) {
    int fd = bfs::open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t s[kFsInfoBytes];
    bool ok = preadFull(fd, s, sizeof s, at);
    if (ok) {
        // Eight bytes cover both counts at once, 488..495 onto 4..11.
        memcpy(s + 4, s + 488, 8);
        memcpy(s + 12, "NRoV", 4);
        memcpy(s + 16, "NROV", 4);
        ok = pwriteFull(fd, s, sizeof s, at) && ::fsync(fd) == 0;
    }
    ::close(fd);
    return ok;
}

// One instance is passed by reference through the whole recursion, so files of all walked folders
// compete. The time and path mean nothing until found is true.
struct Newest {
    bool found = false;
    struct timespec mtime{};
    std::string path;
};

bool later(const struct timespec& a, const std::string& pa, const Newest& n) {
    if (!n.found) return true;
    if (a.tv_sec != n.mtime.tv_sec) return a.tv_sec > n.mtime.tv_sec;
    if (a.tv_nsec != n.mtime.tv_nsec) return a.tv_nsec > n.mtime.tv_nsec;
    return pa > n.path;
}

// A subfolder that fails sets the result to 0 but does not stop the walk, so newest still holds
// the best file seen elsewhere.
int walk(const std::string& dir, Newest& newest, int depth) {
    DIR* d = bfs::opendir(dir.c_str());
    if (!d) {
        fprintf(stderr, "Cannot open directory '%s': %s\n", dir.c_str(), strerror(errno));
        return 0;
    }
    int rc = 1;
    while (struct dirent* e = ::readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string path = dir + "/" + e->d_name;
        // Paths stay at 4095 characters or fewer, which fits the 4096-byte result of
        // walkDirectoryTree with its NUL.
        if (path.size() >= 4096) {
            fprintf(stderr, "Path length has got too long.\n");
            break;
        }
        struct stat st{};
        if (bfs::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Folders are walked, links to folders are not followed. The
            // log writer's folder holds this start's own log, written before
            // the card is checked: it is not another system's writing.
            if (path == MMC_LOG_FOLDER) continue;
            // Each level keeps its directory open while it recurses, so the limit also bounds the
            // open handles to 65. Deeper folders are skipped without changing the result.
            if (depth < 64 && !walk(path, newest, depth + 1)) rc = 0;
        } else if (later(st.st_mtim, path, newest)) {
            newest.found = true;
            newest.mtime = st.st_mtim;
            newest.path = path;
        }
    }
    if (::closedir(d) != 0) {
        fprintf(stderr, "Could not close '%s': %s\n", dir.c_str(), strerror(errno));
        return 0;
    }
    return rc;
}

}  // namespace

FatBootFields parseFatBoot(const uint8_t* s) {
    FatBootFields f{};
    f.bytesPerSector = le16(s + 11);
    f.sectorsPerCluster = s[13];
    f.reservedSectors = le16(s + 14);
    f.numberOfFats = s[16];
    f.rootEntries = le16(s + 17);
    // FAT32 leaves the 16-bit counts at 0 and uses the 32-bit fields instead.
    f.totalSectors = le16(s + 19) ? le16(s + 19) : le32(s + 32);
    f.sectorsPerFat = le16(s + 22) ? le16(s + 22) : le32(s + 36);
    f.fsInfoSector = le16(s + 48);
    memcpy(f.label, s + 82, 8);
    f.label[8] = '\0';
    return f;
}

// The outputs are written only when 1 is returned.
int fatGeometry(const FatBootFields& f, uint8_t* fat32, uint16_t* sectorSize,
                uint64_t* capacityBytes) {
    switch (f.bytesPerSector) {
    case 512: case 1024: case 2048: case 4096: break;
    default: return 0;
    }
    // 512-byte sectors with 128 per cluster give 64 and pass. A cluster size of 0 gives 0 and is
    // refused here, which keeps the division by it below from failing.
    if (static_cast<uint32_t>(f.bytesPerSector) * f.sectorsPerCluster / 1024 != 64) return 0;
    // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors of 512 bytes, and
    // FAT32's 0 entries take none.
    uint64_t rootSectors =
        (static_cast<uint64_t>(f.rootEntries) * 32 + f.bytesPerSector - 1) / f.bytesPerSector;
    uint64_t meta = static_cast<uint64_t>(f.reservedSectors) + rootSectors +
                    static_cast<uint64_t>(f.numberOfFats) * f.sectorsPerFat;
    // A boot sector whose areas do not fit the card is not a card we made.
    if (f.numberOfFats == 0 || f.sectorsPerFat == 0 || meta >= f.totalSectors) return 0;
    // A partial cluster at the end is dropped: 998000 data sectors at 128 per cluster give 7796
    // clusters, or 510918656 bytes with 512-byte sectors.
    uint64_t clusters = (f.totalSectors - meta) / f.sectorsPerCluster;
    uint64_t bytes = clusters * f.sectorsPerCluster * f.bytesPerSector;
    if (bytes == 0) return 0;
    *fat32 = clusters > 65523 ? 1 : 0;
    *sectorSize = f.bytesPerSector;
    *capacityBytes = bytes;
    return 1;
}

int mmc_alalysis_format() {
    int fd = openCard(O_RDONLY);
    if (fd < 0) return 0;
    uint8_t s[kBootBytes];
    bool ok = preadFull(fd, s, sizeof s, 0);
    ::close(fd);
    if (!ok) return 2;
    return memcmp(s + 82, MMC_OWN_LABEL, 8) == 0 ? 1 : 2;
}

int mmc_alalysis(uint8_t* fat32, uint16_t* sectorSize, uint32_t* capacityMiB) {
    const char* device = nullptr;
    int fd = openCard(O_RDONLY, &device);
    if (fd < 0) return 0;
    uint8_t boot[kBootBytes];
    if (!preadFull(fd, boot, sizeof boot, 0) || memcmp(boot + 82, MMC_OWN_LABEL, 8) != 0) {
        ::close(fd);
        return 0;
    }
    // The geometry first: the FSInfo sector is only read where it can be.
    FatBootFields f = parseFatBoot(boot);
    uint8_t isFat32 = 0;
    uint16_t size = 0;
    uint64_t bytes = 0;
    // Sector 0 is the boot sector itself, and FSInfo must lie inside the reserved area before the
    // first FAT.
    if (!fatGeometry(f, &isFat32, &size, &bytes) || f.fsInfoSector == 0 ||
        f.fsInfoSector >= f.reservedSectors) {
        ::close(fd);
        return 0;
    }
    const off_t fsInfoAt = static_cast<off_t>(f.bytesPerSector) * f.fsInfoSector;

    // The debug file skips only the FSInfo comparison; label and geometry have already been
    // checked.
    if (bfs::exists(kDebugFile)) {
        dlog::printf(dlog::Level::Info, "QM4170 Debug Enable\n");
    } else {
        uint8_t info[kFsInfoBytes];
        if (!preadFull(fd, info, sizeof info, fsInfoAt)) {
            ::close(fd);
            return 0;
        }
        if (!fsInfoUnchanged(info)) {
            if (!bfs::exists(MMC_INDEXER_MARKER)) {
                ::close(fd);
                return 2;
            }
            char result[4096] = {};
            // With no file found the buffer stays empty, the prefix test below fails and the card
            // counts as written elsewhere.
            walkDirectoryTree(MMC_MOUNT_POINT, result);
            dlog::printf(dlog::Level::Info, "WIN10:[%s]\n", MMC_INDEXER_MARKER);
            dlog::printf(dlog::Level::Info, "FIND :[%s]\n", dlog::escaped(result).c_str());
            // The trailing slash keeps a sibling whose name merely begins the same from matching.
            const std::string folder = std::string(MMC_INDEXER_FOLDER) + "/";
            if (strncmp(result, folder.c_str(), folder.size()) != 0) {
                ::close(fd);
                return 2;
            }
            dlog::printf(dlog::Level::Info, "Matching\n");
            const char* line = "rm -rf /mnt/SD0/System\\ Volume\\ Information/";
            dlog::printf(dlog::Level::Info, "%s\n", line);
            cmd::log_command(line);
            int removed = removeBoardTree(MMC_INDEXER_FOLDER);
            // This comes before remarkFsInfo, which copies whatever counts the device holds at
            // that moment.
            cmd::sync_all();
            ::close(fd);
            // Marks the descriptor as closed, so the common close further down does not close it
            // twice.
            fd = -1;
            if (removed != 0) return 2;
            // A failure is only logged; the card is still accepted for this start.
            if (!remarkFsInfo(device, fsInfoAt))
                dlog::printf(dlog::Level::Warn, "FSInfo of %s not marked again\n", device);
        }
    }
    if (fd >= 0) ::close(fd);
    *fat32 = isFat32;
    *sectorSize = size;
    // Rounds down to whole MiB, so 510918656 bytes become 487.
    uint64_t mib = bytes >> 20;
    *capacityMiB = mib > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(mib);
    return 1;
}

// result is left untouched when no file is found, so the caller must initialise it.
int walkDirectoryTree(const char* path, char* result) {
    Newest newest;
    int rc = walk(path, newest, 0);
    if (newest.found) snprintf(result, 4096, "%s", newest.path.c_str());
    return rc;
}

int isSdCardMounted() {
    FILE* f = bfs::fopen("/proc/mounts", "r");
    if (!f) return 0;
    char line[1024];
    int mounted = 0;
    while (fgets(line, sizeof line, f)) {
        char dev[512], dir[512];
        // Only an exact match of the second field, the mount point, counts; the device may be any.
        if (sscanf(line, "%511s %511s", dev, dir) == 2 && !strcmp(dir, MMC_MOUNT_POINT)) {
            mounted = 1;
            break;
        }
    }
    fclose(f);
    return mounted;
}

// The mount command's own status is ignored, because the mount table decides. The device is looked
// up anew on each try, and its absence ends the loop at once.
int mmc_manual_mount() {
    for (int attempt = 0; attempt < MMC_MOUNT_TRIES; ++attempt) {
        if (isSdCardMounted()) return 1;
        const char* dev = nullptr;
        if (bfs::exists(MMC_PARTITION_DEVICE)) dev = MMC_PARTITION_DEVICE;
        else if (bfs::exists(MMC_CARD_DEVICE)) dev = MMC_CARD_DEVICE;
        else return 0;
        cmd::run({"/bin/mount", dev, MMC_MOUNT_POINT});
        if (isSdCardMounted()) return 1;
        bclock::sleep_ms(1000);
    }
    dlog::printf(dlog::Level::Error, "card not mounted after %d tries\n", MMC_MOUNT_TRIES);
    return 0;
}

int printExfatGeometry(const uint8_t* s, uint32_t* capacityMiB) {
    if (memcmp(s + 3, "EXFAT   ", 8) != 0) return 1;
    // Shifts past the field widths are not a geometry.
    if (s[108] > 12 || s[109] > 25) return 1;
    uint32_t sectorSize = 1u << s[108];
    uint32_t clusterSize = sectorSize << s[109];
    uint64_t sectors = static_cast<uint64_t>(le32(s + 72)) | (static_cast<uint64_t>(le32(s + 76)) << 32);
    uint32_t clusters = le32(s + 92);
    // The product can exceed 64 bits, since sectors is a full 64-bit field, hence the wider type.
    // For example, 2097152 sectors of 512 bytes give 1024 MiB.
    uint64_t mib = (static_cast<unsigned __int128>(sectorSize) * sectors) >> 20;
    uint32_t cap = mib > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(mib);
    printf("Sector size               %10u\n", sectorSize);
    printf("Cluster size              %10u\n", clusterSize);
    printf("Sectors count             %10llu\n", static_cast<unsigned long long>(sectors));
    printf("Clusters count            %10u\n", clusters);
    printf("Capacity                  %10u MByte\n", cap);
    // Callers that want only the printout may pass null.
    if (capacityMiB) *capacityMiB = cap;
    return 0;
}
