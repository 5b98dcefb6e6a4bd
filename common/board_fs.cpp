#include "board_fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace bfs {
namespace {

std::mutex g_root_mutex;
std::string g_root;
bool g_loaded = false;

void load_locked() {
    const char* r = std::getenv("BOARD_ROOT");
    g_root = (r && *r) ? r : "";
    while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
    g_loaded = true;
}

bool starts_with_dir(std::string_view path, std::string_view dir) {
    if (path.substr(0, dir.size()) != dir) return false;
    return path.size() == dir.size() || path[dir.size()] == '/';
}

// Paths that stay the host's even under the simulated board.
bool host_owned(std::string_view p) {
    static constexpr std::string_view kHostDevices[] = {
        "/dev/null", "/dev/zero", "/dev/urandom", "/dev/random", "/dev/pts",
        "/dev/ptmx", "/dev/tty", "/dev/shm", "/proc/self", "/proc/thread-self",
        "/proc/meminfo"};
    for (auto d : kHostDevices)
        if (starts_with_dir(p, d)) return true;
    if (p.substr(0, 6) == "/proc/" && p.size() > 6 && p[6] >= '0' && p[6] <= '9') return true;
    return false;
}

}  // namespace

const std::string& root() {
    std::lock_guard lock(g_root_mutex);
    if (!g_loaded) load_locked();
    return g_root;
}

void reload_root() {
    std::lock_guard lock(g_root_mutex);
    load_locked();
}

bool simulated() { return !root().empty(); }

std::string host_path(std::string_view p) {
    const std::string& r = root();
    if (r.empty() || p.empty() || p[0] != '/') return std::string(p);
    if (host_owned(p) || starts_with_dir(p, r)) return std::string(p);
    std::string out;
    out.reserve(r.size() + p.size());
    out.append(r).append(p);
    return out;
}

int open(const char* path, int flags, mode_t mode) {
    return ::open(host_path(path).c_str(), flags | O_CLOEXEC, mode);
}
FILE* fopen(const char* path, const char* mode) {
    return ::fopen(host_path(path).c_str(), mode);
}
int stat(const char* path, struct stat* st) { return ::stat(host_path(path).c_str(), st); }
int lstat(const char* path, struct stat* st) { return ::lstat(host_path(path).c_str(), st); }
int access(const char* path, int mode) { return ::access(host_path(path).c_str(), mode); }
DIR* opendir(const char* path) { return ::opendir(host_path(path).c_str()); }
int scandir(const char* path, struct dirent*** namelist, int (*filter)(const struct dirent*),
            int (*compar)(const struct dirent**, const struct dirent**)) {
    return ::scandir(host_path(path).c_str(), namelist, filter, compar);
}
int unlink(const char* path) { return ::unlink(host_path(path).c_str()); }
int rename(const char* from, const char* to) {
    return ::rename(host_path(from).c_str(), host_path(to).c_str());
}
int link(const char* from, const char* to) {
    return ::link(host_path(from).c_str(), host_path(to).c_str());
}
int mkdir(const char* path, mode_t mode) { return ::mkdir(host_path(path).c_str(), mode); }
int rmdir(const char* path) { return ::rmdir(host_path(path).c_str()); }
int truncate(const char* path, off_t length) { return ::truncate(host_path(path).c_str(), length); }
int statfs(const char* path, struct statfs* st) { return ::statfs(host_path(path).c_str(), st); }

bool exists(const char* path) {
    struct stat st;
    return bfs::stat(path, &st) == 0;
}

int mkdirs(const char* path, mode_t mode) {
    std::string p = host_path(path);
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/') {
            std::string part = p.substr(0, i);
            if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return -1;
        }
    }
    return 0;
}

int read_file(const char* path, std::string& out) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return 0;
}

int write_file_atomic(const char* path, std::string_view data) {
    std::string target = host_path(path);
    std::string tmp = target + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    bool synced = ::fsync(fd) == 0;
    bool closed = ::close(fd) == 0;  // closed even when fsync failed
    if (!synced || !closed) {
        ::unlink(tmp.c_str());
        return -1;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

}  // namespace bfs
