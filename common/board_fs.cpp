#include "board_fs.h"

#include "log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <unistd.h>
#include <vector>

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

// Folds "." and ".." out of an absolute path, never above "/", so that no
// board path climbs out of the board root. Paths without such a part are
// kept exactly as given (a trailing "/" included).
std::string fold_dots(std::string_view p) {
    bool dotted = false;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '.' || (i > 0 && p[i - 1] != '/')) continue;
        const size_t end = i + 1 < p.size() && p[i + 1] == '.' ? i + 2 : i + 1;
        if (end == p.size() || p[end] == '/') dotted = true;
    }
    if (!dotted) return std::string(p);
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') ++i;
        size_t j = i;
        while (j < p.size() && p[j] != '/') ++j;
        const std::string_view part = p.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j;
    }
    std::string out;
    for (std::string_view part : parts) out.append("/").append(part);
    return out.empty() ? "/" : out;
}

// The card's folder. A FAT card holds regular files and folders only: under
// the simulated board the folder is the host's, where a link or a FIFO can
// stand, so the card's paths are held to what the card itself can hold.
constexpr std::string_view kCard = "/mnt/SD0";

// Each refused path is logged once per program (a writer that retries every
// second would fill its own log otherwise).
void log_refusal(const std::string& host, const char* why) {
    static std::mutex m;
    static std::set<std::string> seen;
    {
        std::lock_guard lock(m);
        if (seen.size() > 256 || !seen.insert(host).second) return;
    }
    dlog::printf(dlog::Level::Error, "board_fs: card path %s refused: %s\n", host.c_str(), why);
}

enum class Use {
    Content,  // what the path names is read, written or listed: it must be a regular file or folder
    Name,     // only the last name is made, removed or moved (unlink, rename, mkdir): it may be anything
};

// 0 when host path p may be used as a card path (or is no card path): no
// part of it is a link and, for Use::Content, what it names is missing, a
// regular file or a folder. -1 with errno ELOOP (a link) or ENXIO (a FIFO,
// socket or device) otherwise, with a log line.
int check_card(const std::string& p, Use use) {
    const std::string& r = root();
    if (r.empty()) return 0;
    const std::string card = r + std::string(kCard);
    if (!starts_with_dir(p, card)) return 0;
    size_t end = card.size();
    for (;;) {
        const bool last = p.find_first_not_of('/', end) == std::string::npos;
        struct stat st;
        if (::lstat(p.substr(0, end).c_str(), &st) != 0) return 0;  // missing: the call itself answers
        if (S_ISLNK(st.st_mode)) {
            if (!(last && use == Use::Name)) {
                log_refusal(p, "a link");
                errno = ELOOP;
                return -1;
            }
        } else if (!S_ISDIR(st.st_mode)) {
            if (!last) return 0;  // a file in the middle: ENOTDIR from the call
            if (!S_ISREG(st.st_mode) && use == Use::Content) {
                log_refusal(p, "not a regular file or folder");
                errno = ENXIO;
                return -1;
            }
        }
        if (last) return 0;
        const size_t from = p.find_first_not_of('/', end);
        end = p.find('/', from);
        if (end == std::string::npos) end = p.size();
    }
}

bool is_card(const std::string& host) {
    const std::string& r = root();
    return !r.empty() && starts_with_dir(host, r + std::string(kCard));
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

std::string host_path(std::string_view given) {
    const std::string& r = root();
    if (r.empty() || given.empty() || given[0] != '/') return std::string(given);
    const std::string p = fold_dots(given);
    if (host_owned(p) || starts_with_dir(p, r)) return p;
    std::string out;
    out.reserve(r.size() + p.size());
    out.append(r).append(p);
    return out;
}

namespace {

// The host path of a board path in host; false when it is refused as a card path.
bool checked(const char* path, Use use, std::string& host) {
    host = host_path(path);
    return check_card(host, use) == 0;
}

int open_host(const std::string& host, int flags, mode_t mode) {
    if (!is_card(host)) return ::open(host.c_str(), flags | O_CLOEXEC, mode);
    if (check_card(host, Use::Content) != 0) return -1;
    // Opened without following a link and without waiting for a FIFO's peer,
    // in case one took the checked name's place meanwhile.
    const int fd = ::open(host.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        ::close(fd);
        log_refusal(host, "not a regular file or folder");
        errno = ENXIO;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The open(2) flags of an fopen mode.
int mode_flags(const char* mode) {
    int flags = 0;
    switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return -1;
    }
    for (const char* m = mode + 1; *m; ++m) {
        if (*m == '+') flags = (flags & ~O_WRONLY) | O_RDWR;
        if (*m == 'x') flags |= O_EXCL;
    }
    return flags;
}

}  // namespace

int open(const char* path, int flags, mode_t mode) { return open_host(host_path(path), flags, mode); }
FILE* fopen(const char* path, const char* mode) {
    const std::string host = host_path(path);
    if (!is_card(host)) return ::fopen(host.c_str(), mode);
    const int flags = mode_flags(mode);
    if (flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = open_host(host, flags, 0666);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, mode);
    if (!f) ::close(fd);
    return f;
}
int stat(const char* path, struct stat* st) {
    std::string host;
    return checked(path, Use::Content, host) ? ::stat(host.c_str(), st) : -1;
}
int lstat(const char* path, struct stat* st) {
    std::string host;
    return checked(path, Use::Name, host) ? ::lstat(host.c_str(), st) : -1;
}
int access(const char* path, int mode) {
    std::string host;
    return checked(path, Use::Content, host) ? ::access(host.c_str(), mode) : -1;
}
DIR* opendir(const char* path) {
    std::string host;
    return checked(path, Use::Content, host) ? ::opendir(host.c_str()) : nullptr;
}
int scandir(const char* path, struct dirent*** namelist, int (*filter)(const struct dirent*),
            int (*compar)(const struct dirent**, const struct dirent**)) {
    std::string host;
    return checked(path, Use::Content, host) ? ::scandir(host.c_str(), namelist, filter, compar) : -1;
}
int unlink(const char* path) {
    std::string host;
    return checked(path, Use::Name, host) ? ::unlink(host.c_str()) : -1;
}
int rename(const char* from, const char* to) {
    std::string a, b;
    if (!checked(from, Use::Name, a) || !checked(to, Use::Name, b)) return -1;
    return ::rename(a.c_str(), b.c_str());
}
int link(const char* from, const char* to) {
    std::string a, b;
    if (!checked(from, Use::Content, a) || !checked(to, Use::Name, b)) return -1;
    return ::link(a.c_str(), b.c_str());
}
int mkdir(const char* path, mode_t mode) {
    std::string host;
    return checked(path, Use::Name, host) ? ::mkdir(host.c_str(), mode) : -1;
}
int rmdir(const char* path) {
    std::string host;
    return checked(path, Use::Name, host) ? ::rmdir(host.c_str()) : -1;
}
int truncate(const char* path, off_t length) {
    std::string host;
    return checked(path, Use::Content, host) ? ::truncate(host.c_str(), length) : -1;
}
int statfs(const char* path, struct statfs* st) {
    std::string host;
    return checked(path, Use::Content, host) ? ::statfs(host.c_str(), st) : -1;
}

bool exists(const char* path) {
    struct stat st;
    return bfs::stat(path, &st) == 0;
}

int mkdirs(const char* path, mode_t mode) {
    std::string p = host_path(path);
    // Each folder on the way is made or, when it is there, must be a folder
    // of the card and not a link to one elsewhere.
    if (check_card(p, Use::Content) != 0) return -1;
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
    if (check_card(target, Use::Name) != 0) return -1;
    std::string tmp = target + ".tmp." + std::to_string(::getpid());
    int fd = open_host(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
