/*
 * Reads process and memory facts from /proc, copies and removes folder trees, and handles the
 * small files on the card. The liveness checks share one parser of the process's stat entry.
 * Backup and restore are built on the tree copy and linked by a completion flag held in memory, so
 * a restore needs a finished backup from the same process. Board paths are turned into host paths
 * before the plain system calls see them.
 */
#include "frontend/core/ProcUtils.h"

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kSystemDir = "/mnt/SD0/SYSTEM";
constexpr const char* kBackupDir = "/tmp/SYSTEM";
constexpr const char* kSysenvFile = "/mnt/SD0/SYSTEM/sysenv.cfg";
constexpr const char* kVersionFile = "/mnt/SD0/ver.cfg";
constexpr const char* kNoEraseFile = "/mnt/SD0/no_erase_firmware.txt";

// Set by a backup that finished, cleared when one starts: a restore never
// copies back a partial or stale folder. The backup and the restore alone
// read it, so it stays with them rather than in the application record,
// which these utilities are built without.
std::atomic<bool> g_backupComplete{false};

// The state letter and the start time of /proc/<pid>/stat. False when the
// entry is gone or unreadable.
bool readProcStat(pid_t pid, char& state, uint64_t& startTime) {
    // Refuses 0 and negative numbers, which name no single process.
    if (pid <= 0) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = ::fopen(path, "r");
    if (!f) return false;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The command name is in parentheses and may hold spaces or ')': the
    // fields start after the last ')'.
    char* p = strrchr(buf, ')');
    if (!p || p[1] != ' ') return false;
    p += 2;
    state = *p;
    // Fields 3 (state) .. 22 (starttime): skip 19 more fields.
    for (int field = 3; field < 22; ++field) {
        p = strchr(p, ' ');
        if (!p) return false;
        ++p;
    }
    char* end = nullptr;
    // strtoull reports overflow only through errno and doesn't reset it on success, so an old
    // value would look like a failure.
    errno = 0;
    unsigned long long v = strtoull(p, &end, 10);
    if (end == p || errno) return false;
    startTime = v;
    return true;
}

// Copies content, mode and times. On failure the partial target stays; the caller has to remove
// it.
int copyRegular(const std::string& from, const std::string& to, const struct stat& st) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, here and for
    // the target.
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return -1;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                     st.st_mode & 07777);
    if (out < 0) {
        ::close(in);
        return -1;
    }
    int rc = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { rc = -1; break; }
        if (n == 0) break;
        // write may take fewer bytes than asked, so the rest is offered again from the new offset.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) { rc = -1; break; }
            off += w;
        }
        // The break after a failed write leaves only the inner loop; this one ends the copy.
        if (rc) break;
    }
    ::fchmod(out, st.st_mode & 07777);
    // Set after the last write, which would otherwise move the modification time to now.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    // Success is reported only once the data has been flushed to the device; close can still bring
    // a late write error.
    if (::fsync(out) != 0) rc = -1;
    ::close(in);
    if (::close(out) != 0) rc = -1;
    return rc;
}

// cp -a of one host path onto another (the target's parent exists).
int copyHostTree(const std::string& from, const std::string& to) {
    struct stat st{};
    // lstat looks at a link itself, so links are recreated as links and not followed.
    if (::lstat(from.c_str(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = ::readlink(from.c_str(), target, sizeof target - 1);
        if (n < 0) return -1;
        // readlink doesn't terminate the text.
        target[n] = '\0';
        ::unlink(to.c_str());
        return ::symlink(target, to.c_str()) == 0 ? 0 : -1;
    }
    if (S_ISREG(st.st_mode)) return copyRegular(from, to, st);
    if (!S_ISDIR(st.st_mode)) return 0;  // devices, fifos: not on a card
    // The temporary mode 0700 lets entries be created even when the source folder is read-only;
    // the real mode follows after the loop. An existing folder is merged into.
    if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    struct stat tst{};
    // EEXIST is also reported for a file or a link, so the target must prove to be a real folder.
    if (::lstat(to.c_str(), &tst) != 0 || !S_ISDIR(tst.st_mode)) return -1;
    DIR* d = ::opendir(from.c_str());
    if (!d) return -1;
    int rc = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        // A failed entry marks the whole copy as failed, but the others are still copied.
        if (copyHostTree(from + "/" + e->d_name, to + "/" + e->d_name) != 0) rc = -1;
    }
    ::closedir(d);
    ::chmod(to.c_str(), st.st_mode & 07777);
    // Comes last because creating entries changes the folder's own times.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return rc;
}

int removeOne(const char* path, const struct stat*, int type, struct FTW*) {
    // The depth-first walk reports a folder as FTW_DP after its contents, when rmdir can succeed.
    int rc = (type == FTW_DP) ? ::rmdir(path) : ::unlink(path);
    // An entry that is already gone counts as removed; any other failure returns nonzero, which
    // stops the walk.
    return rc == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

uint64_t processStartTime(pid_t pid) {
    char state = 0;
    uint64_t start = 0;
    // A 0 handed on to isProcessAlive switches its start-time comparison off.
    return readProcStat(pid, state, start) ? start : 0;
}

int isProcessAlive(pid_t pid) {
    char state = 0;
    uint64_t start = 0;
    if (!readProcStat(pid, state, start)) return 0;
    // Z is a zombie, X and x are dead: the entry still exists but the program no longer runs.
    return (state == 'Z' || state == 'X' || state == 'x') ? 0 : 1;
}

int isProcessAlive(pid_t pid, uint64_t startTime) {
    char state = 0;
    uint64_t start = 0;
    if (!readProcStat(pid, state, start)) return 0;
    // If pid 500 was started at tick 1000 and now shows 9000, the number has been reused and the
    // original process is gone.
    if (startTime != 0 && start != startTime) return 0;
    return (state == 'Z' || state == 'X' || state == 'x') ? 0 : 1;
}

pid_t getProcIdByName(const char* name) {
    DIR* d = ::opendir("/proc");
    if (!d) return -1;
    pid_t found = -1;
    while (struct dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Keeps only entries that are numbers throughout; names such as "self" are skipped.
        if (pid <= 0 || end == e->d_name || *end != '\0') continue;
        std::string path = std::string("/proc/") + e->d_name + "/cmdline";
        FILE* f = ::fopen(path.c_str(), "r");
        if (!f) continue;
        char line[4096];
        size_t n = fread(line, 1, sizeof line - 1, f);
        fclose(f);
        // Kernel threads and zombies have an empty command line.
        if (n == 0) continue;
        line[n] = '\0';  // the first word ends at its NUL
        // The search stops at the first NUL, so slashes in later arguments don't matter:
        // "/usr/bin/foo" followed by "/tmp/x" gives "foo".
        const char* base = strrchr(line, '/');
        base = base ? base + 1 : line;
        if (!strcmp(base, name)) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    ::closedir(d);
    return found;
}

int getProcessMemory(int* rss, int* size) {
    int vmRss = -1, vmSize = -1;
    FILE* f = ::fopen("/proc/self/status", "r");
    if (f) {
        char line[257];
        while (fgets(line, sizeof line, f)) {
            int v = 0;
            bool set = false;
            if (sscanf(line, "VmSize: %d kB", &v) == 1) { vmSize = v; set = true; }
            else if (sscanf(line, "VmRSS: %d kB", &v) == 1) { vmRss = v; set = true; }
            // The -1 start values mean "not seen yet", so a real size of 0 still counts as found.
            if (set && vmSize >= 0 && vmRss >= 0) {
                fclose(f);
                *rss = vmRss;
                *size = vmSize;
                return 1;
            }
        }
        fclose(f);
    }
    *rss = 0;
    *size = 0;
    return 0;
}

int getMemTotal() {
    FILE* f = ::fopen("/proc/meminfo", "r");
    if (!f) return 1;
    char line[256];
    // Starts at 1 and not 0 because printMemoryUsage divides by the result.
    int total = 1;
    while (fgets(line, sizeof line, f)) {
        char word[64];
        int value = 0;
        char unit[16];
        if (sscanf(line, "%63s %d %15s", word, &value, unit) >= 2 && !strcmp(word, "MemTotal:")) {
            total = value > 0 ? value : 1;
            break;
        }
    }
    fclose(f);
    return total;
}

void printMemoryUsage() {
    int rss = 0, size = 0;
    getProcessMemory(&rss, &size);
    // Held as double so that the division keeps its fraction: 50000 of 1000000 kB gives 5.0, not
    // 0.
    double total = getMemTotal();
    printf("VIRT : %8d KByte  RSS: %8d KByte %%MEM : %3.1f%%\n", size, rss, rss / total * 100.0);
}

time_t getSysinfoMTime() {
    struct stat st{};
    if (bfs::stat(kSysenvFile, &st) != 0) {
        fprintf(stderr, "ERROR : %s: %s\n", kSysenvFile, strerror(errno));
        return 0;
    }
    return st.st_mtime;
}

int isSysinfoModified(time_t oldTime) {
    struct stat st{};
    if (bfs::stat(kSysenvFile, &st) != 0) {
        fprintf(stderr, "ERROR : %s: %s\n", kSysenvFile, strerror(errno));
        return 0;
    }
    char text[32];
    // ctime_r ends its text with a newline, so the format has none and the fallback brings its
    // own.
    printf("old time %s", ctime_r(&oldTime, text) ? text : "?\n");
    printf("new time %s", ctime_r(&st.st_mtime, text) ? text : "?\n");
    time_t now = bclock::now();
    // Both ends are inclusive. With an old time of 100 and now at 150, a file time of 100 gives 1,
    // while 99 or 200 gives 0.
    return (st.st_mtime <= now && st.st_mtime >= oldTime) ? 1 : 0;
}

int copyBoardTree(const char* from, const char* to) {
    return copyHostTree(bfs::host_path(from), bfs::host_path(to));
}

int removeBoardTree(const char* path) {
    std::string host = bfs::host_path(path);
    struct stat st{};
    // A path that doesn't exist is already removed, so backupSystemDir can call this before the
    // first backup.
    if (::lstat(host.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode)) return ::unlink(host.c_str()) == 0 ? 0 : -1;
    // FTW_DEPTH visits contents before their folder, and FTW_PHYS keeps the walk from following
    // links out of the tree.
    return ::nftw(host.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -1;
}

int backupSystemDir() {
    // Cleared before anything is touched, so each early return below leaves restoring disabled.
    g_backupComplete = false;
    // An earlier copy would be merged into: start from none.
    if (removeBoardTree(kBackupDir) != 0) return -1;
    struct stat st{};
    if (bfs::stat(kSystemDir, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    if (bfs::mkdirs("/tmp") != 0) return -1;
    cmd::log_command("/bin/cp -a /mnt/SD0/SYSTEM /tmp\n");
    int rc = copyBoardTree(kSystemDir, kBackupDir);
    cmd::log_command("/bin/sync\n");
    ::sync();
    if (rc != 0) {
        // A partial copy is removed, and the flag stays false.
        removeBoardTree(kBackupDir);
        return -1;
    }
    g_backupComplete = true;
    return 0;
}

// Merges the copy into the settings folder: files of the same name are overwritten, and files that
// exist only on the card stay.
int restoreSystemDir() {
    struct stat st{};
    if (bfs::stat(kBackupDir, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    // The flag lives in memory, so a folder left in /tmp by an earlier process is not restored.
    if (!g_backupComplete) return -1;
    // The tree copy creates its target folder but not the parent.
    if (bfs::mkdirs("/mnt/SD0") != 0) return -1;
    cmd::log_command("/bin/cp -a /tmp/SYSTEM /mnt/SD0/\n");
    int rc = copyBoardTree(kBackupDir, kSystemDir);
    cmd::log_command("/bin/sync\n");
    ::sync();
    return rc;
}

void splitTokens(const std::string& text, std::vector<std::string>& tokens,
                 const std::string& separators) {
    std::string::size_type pos = 0;
    for (;;) {
        // Skipping whole runs of separators means no empty tokens: "a,,b" split at "," gives "a"
        // and "b". With no separators the whole text is one token.
        std::string::size_type start = text.find_first_not_of(separators, pos);
        if (start == std::string::npos) return;
        std::string::size_type end = text.find_first_of(separators, start);
        tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return;
        pos = end;
    }
}

int writeVersionFile(const char* format, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n < 0) return -1;
    // vsnprintf returns the length the full text would have had. A result of 2000 is cut to the
    // 1022 characters that were stored.
    std::string text(line, static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2);
    text += '\n';
    return bfs::write_file_atomic(kVersionFile, text);
}

int writeNoEraseMarker(int value) {
    char text[16];
    // Eight hexadecimal digits at most, so the text fits the buffer; -1 becomes "ffffffff".
    int n = snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    FILE* f = bfs::fopen(kNoEraseFile, "wb");
    if (!f) {
        printf("Error opening %s: %s\n", kNoEraseFile, strerror(errno));
        return -1;
    }
    size_t w = fwrite(text, 1, static_cast<size_t>(n), f);
    int rc = 0;
    if (w != static_cast<size_t>(n)) {
        printf("Error writing to %s: %s\n", kNoEraseFile, strerror(errno));
        rc = -1;
    }
    // Buffered bytes may be written only here, so a full card can first show up as a failed close.
    if (fclose(f) != 0) rc = -1;
    return rc;
}

int readNoEraseMarker() {
    FILE* f = bfs::fopen(kNoEraseFile, "rb");
    if (!f) {
        printf("Error opening %s: %s\n", kNoEraseFile, strerror(errno));
        return -1;
    }
    // Four characters at most are read; the fifth stays zero and ends the text for strtol.
    char text[5] = {};
    size_t n = fread(text, 1, 4, f);
    fclose(f);
    if (n == 0) {
        printf("Error Read to %s: %s\n", kNoEraseFile, "empty");
        return -1;
    }
    char* end = nullptr;
    long v = strtol(text, &end, 16);
    // Parsing stops at the first character that is no hexadecimal digit, so "1a" and a newline
    // give 26; only text without a leading number fails.
    if (end == text) {
        printf("Error Read to %s: %s\n", kNoEraseFile, "not a number");
        return -1;
    }
    return static_cast<int>(v);
}

void writeLogLine(FILE* file, const char* tag, const char* format, ...) {
    if (!file) return;
    time_t now = bclock::now();
    struct tm t{};
    localtime_r(&now, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t);
    fprintf(file, "%s [%s] ", stamp, tag);
    va_list ap;
    va_start(ap, format);
    vfprintf(file, format, ap);
    va_end(ap);
    // Hands each line to the system at once, so it isn't lost in the buffer if the process dies.
    fflush(file);
}
