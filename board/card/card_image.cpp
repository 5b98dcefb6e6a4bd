/*
 * Builds FAT32 card images in host files and reads their layout back. make_card_image() sizes the
 * file, runs mkfs.fat on it and, if asked, hands it to mark_card_image(), which needs a formatted
 * image because it finds its sectors through the boot sector. card_image_geometry() only reads.
 * The functions share no state; the image functions report failure as -1 and the tool lookups as
 * an empty path.
 */
#include "board/card/card_image.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace board_card {

namespace {

// Repeats until all n bytes are moved, since one call may transfer fewer. End of file counts as
// failure, so an image too short for the sector asked for is rejected.
bool rw(int fd, uint8_t* buf, size_t n, off_t off, bool write) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = write ? ::pwrite(fd, buf + done, n - done, off + static_cast<off_t>(done))
                          : ::pread(fd, buf + done, n - done, off + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Returns the exit status of the program, 127 if it could not be executed, or -1 if it could not
// be started or waited for, or was ended by a signal.
int run_quiet(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // The pointers refer to the strings in argv, which stay alive until execv replaces the
        // process; execv needs the closing null.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
        // run and flush a second time.
        _exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string mkfs_fat_path() {
    for (const char* p : {"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "";
}

std::string fsck_fat_path() {
    for (const char* p : {"/usr/sbin/fsck.fat", "/sbin/fsck.fat"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "";
}

int make_card_image(const std::string& host_image, const ImageOptions& o) {
    std::string mkfs = mkfs_fat_path();
    if (mkfs.empty() || o.clusterKiB <= 0) return -1;
    int fd = ::open(host_image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // The file was just truncated to nothing, so extending it gives an image that reads as zeros
    // throughout.
    bool sized = ::ftruncate(fd, static_cast<off_t>(o.bytes)) == 0;
    ::close(fd);
    if (!sized) return -1;
    // mkfs.fat takes the cluster size in sectors. With 512-byte sectors that is two per KiB, so 32
    // KiB becomes 64.
    std::vector<std::string> argv = {mkfs, "-F", "32", "-S", "512", "-s", std::to_string(o.clusterKiB * 2)};
    if (!o.volumeLabel.empty()) {
        argv.push_back("-n");
        argv.push_back(o.volumeLabel);
    }
    argv.push_back(host_image);
    if (run_quiet(argv) != 0) return -1;
    return o.own ? mark_card_image(host_image) : 0;
}

int mark_card_image(const std::string& host_image) {
    int fd = ::open(host_image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    uint8_t boot[512];
    bool ok = rw(fd, boot, sizeof boot, 0, false);
    uint16_t bps = static_cast<uint16_t>(boot[11] | (boot[12] << 8));
    uint16_t info = static_cast<uint16_t>(boot[48] | (boot[49] << 8));
    // An info sector of 0 would send the second write below over the boot sector.
    ok = ok && bps >= 512 && info != 0;
    if (ok) {
        // Bytes 82 to 89 hold the file system type text in a FAT32 boot sector.
        memcpy(boot + 82, OWN_LABEL, 8);
        ok = rw(fd, boot, sizeof boot, 0, true);
        // mkfs.fat writes a backup boot sector (byte 50); keep it the same.
        uint16_t backup = static_cast<uint16_t>(boot[50] | (boot[51] << 8));
        // Both 0 and 0xFFFF mean that the image has no backup boot sector.
        if (ok && backup != 0 && backup != 0xFFFF)
            ok = rw(fd, boot, sizeof boot, static_cast<off_t>(backup) * bps, true);
    }
    uint8_t fs[512];
    const off_t at = static_cast<off_t>(info) * bps;
    ok = ok && rw(fd, fs, sizeof fs, at, false);
    if (ok) {
        // Copies the free cluster count and the next free cluster hint to just behind the 4-byte
        // lead signature, which stays as it is. The two marks follow at bytes 12 and 16.
        memcpy(fs + 4, fs + 488, 8);
        memcpy(fs + 12, "NRoV", 4);
        memcpy(fs + 16, "NROV", 4);
        ok = rw(fd, fs, sizeof fs, at, true);
    }
    if (::fsync(fd) != 0) ok = false;
    ::close(fd);
    return ok ? 0 : -1;
}

// The outputs are written only on success.
int card_image_geometry(const std::string& host_image, uint64_t* data_clusters, uint32_t* cluster_bytes) {
    int fd = ::open(host_image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    uint8_t b[512];
    const bool read = rw(fd, b, sizeof b, 0, false);
    ::close(fd);
    if (!read || b[510] != 0x55 || b[511] != 0xAA) return -1;
    auto u16 = [&](int at) { return static_cast<uint32_t>(b[at] | (b[at + 1] << 8)); };
    auto u32 = [&](int at) { return u16(at) | (u16(at + 2) << 16); };
    const uint32_t bps = u16(11), spc = b[13], reserved = u16(14), fats = b[16];
    // FAT32 leaves the 16-bit size fields at 0 and uses the 32-bit ones.
    const uint32_t total = u16(19) != 0 ? u16(19) : u32(32);
    const uint32_t fat_sectors = u16(22) != 0 ? u16(22) : u32(36);
    if (bps < 512 || spc == 0 || fats == 0) return -1;
    const uint64_t meta = reserved + static_cast<uint64_t>(fats) * fat_sectors;
    // Without this test the unsigned subtraction below would wrap. With 66032 sectors in total,
    // 2032 of them before the data and 64 per cluster, the result is 64000 / 64 = 1000 clusters; a
    // partial cluster at the end is dropped.
    if (meta >= total) return -1;
    *data_clusters = (total - meta) / spc;
    *cluster_bytes = bps * spc;
    return 0;
}

}  // namespace board_card
