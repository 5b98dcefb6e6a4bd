/*
 * Turns each would-be shell line into a system call or a started program, and logs the ones that
 * act on the board before they run. The attribute and file helpers work on board paths through
 * bfs, which places them under the simulated root. Programs pass through start(), which logs,
 * resolves and then spawns; run() and run_lines() add the wait that collects the child. The log
 * file and the attribute driver table each have their own mutex, and neither is held while a
 * driver or a child program runs.
 */
#include "command.h"

#include "board_fs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cmd {
namespace {

std::mutex g_log_mutex;

// The file is opened anew with O_APPEND for each line, so lines land at the current end even when
// several programs share the log. A failed open or write is dropped, so logging cannot make a
// command fail.
void append_board_log(const char* name, std::string_view line) {
    if (!bfs::simulated()) return;
    std::lock_guard lock(g_log_mutex);
    std::string dir = bfs::root() + "/log";
    ::mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // The newline joins a copy of the line so that both go out in one write and another program's
    // line cannot fall between them.
    std::string l(line);
    l.push_back('\n');
    ssize_t n = ::write(fd, l.data(), l.size());
    (void)n;
    ::close(fd);
}

// Arguments are not quoted: {"cp", "a b"} becomes "cp a b". The result is for reading in the logs
// and cannot be split back into arguments.
std::string join(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) {
        if (!s.empty()) s.push_back(' ');
        s += a;
    }
    return s;
}

bool executable(const std::string& p) {
    struct stat st;
    // The regular file test matters because a folder with search permission also passes X_OK.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

void refuse(const std::vector<std::string>& argv) {
    std::string line = join(argv);
    std::fprintf(stderr, "\033[1;31m[board] refused command without a stand-in: %s\033[0m\n", line.c_str());
    append_board_log("refused.log", line);
}

}  // namespace

void log_command(std::string_view line) { append_board_log("commands.log", line); }

int write_attr(const char* path, long value) {
    return write_attr_text(path, std::to_string(value));
}

namespace {

std::mutex g_attr_mutex;
// Being local to the function, the table is built on first use, so drivers can register from
// static initializers elsewhere. Callers hold g_attr_mutex.
std::vector<std::pair<std::string, AttributeDriver>>& attribute_drivers() {
    static std::vector<std::pair<std::string, AttributeDriver>> drivers;
    return drivers;
}

// The path must equal the registered board path exactly. When a path was registered twice, the
// earlier entry is found first and wins.
AttributeDriver attribute_driver(const char* path) {
    std::lock_guard lock(g_attr_mutex);
    for (const auto& [p, d] : attribute_drivers())
        if (p == path) return d;
    return nullptr;
}

}  // namespace

void register_attribute_driver(const char* path, AttributeDriver driver) {
    std::lock_guard lock(g_attr_mutex);
    attribute_drivers().emplace_back(path, driver);
}

int write_attr_text(const char* path, std::string_view text) {
    std::string line = "/bin/echo " + std::string(text) + " > " + path;
    log_command(line);
    int fd = bfs::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    AttributeDriver driver = bfs::simulated() ? attribute_driver(path) : nullptr;
    // With a driver, the file stores the driver's answer instead of the written text, so a later
    // read_attr() shows what the driver would show.
    std::string v = driver ? driver(text) : std::string(text);
    v.push_back('\n');
    // The value and its newline go out in a single write; a short write is reported as failure and
    // not continued.
    ssize_t n = ::write(fd, v.data(), v.size());
    ::close(fd);
    return n == static_cast<ssize_t>(v.size()) ? 0 : -1;
}

int read_attr(const char* path, std::string& out) {
    if (bfs::read_file(path, out) != 0) return -1;
    // Only the first line is kept. An empty file gives an empty string and still counts as
    // success.
    auto nl = out.find('\n');
    if (nl != std::string::npos) out.resize(nl);
    return 0;
}

int read_attr_int(const char* path, long& out) {
    std::string s;
    if (read_attr(path, s) != 0) return -1;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the prefix into account: "0x1f" gives 31 and "010" gives 8. Text after the
    // number is ignored, so "42 kHz" gives 42. errno is cleared beforehand because strtol sets it
    // on overflow but does not reset it. On failure out keeps its old value.
    long v = std::strtol(s.c_str(), &end, 0);
    if (end == s.c_str() || errno != 0) return -1;
    out = v;
    return 0;
}

int remove_file(const char* path) {
    log_command(std::string("/bin/rm -f ") + path);
    // A file that is already gone counts as removed, as with rm -f.
    if (bfs::unlink(path) != 0 && errno != ENOENT) return -1;
    return 0;
}

int copy_file(const char* from, const char* to) {
    log_command(std::string("cp ") + from + " " + to);
    int in = bfs::open(from, O_RDONLY);
    if (in < 0) return -1;
    int out = bfs::open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        ::close(in);
        return -1;
    }
    char buf[65536];
    int rc = 0;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { rc = -1; break; }
        if (n == 0) break;
        ssize_t off = 0;
        // write() may take only part of the buffer: of 65536 bytes read, a write of 40000 leaves
        // 25536 to send from buf + 40000.
        while (off < n) {
            ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) { rc = -1; break; }
            off += w;
        }
        // The break above leaves only the inner loop; rc carries the failure out of the outer one.
        if (rc) break;
    }
    // Errors that surface only at fsync or close also turn the result into -1.
    if (::fsync(out) != 0) rc = -1;
    ::close(in);
    if (::close(out) != 0) rc = -1;
    return rc;
}

int sync_all() {
    log_command("sync");
    ::sync();
    return 0;
}

std::string resolve(const std::string& program) {
    if (program.empty()) return "";
    // The install folder's own programs ("./bin/vextor") are not commands of
    // the board; they run as they are.
    if (program[0] != '/') {
        if (program.find('/') != std::string::npos) return program;
        if (!bfs::simulated()) return program;  // found on PATH by execvp
    }
    if (!bfs::simulated()) return program;
    const std::string& root = bfs::root();
    // For a bare name rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    std::string base = program.substr(program.rfind('/') + 1);
    // The order decides: the program's own path below the root comes first, then its name in each
    // folder. "/opt/x" tries root/opt/x, then root/bin/x, root/sbin/x and so on.
    std::string candidates[] = {
        program[0] == '/' ? bfs::host_path(program) : std::string(),
        root + "/bin/" + base,
        root + "/sbin/" + base,
        root + "/usr/bin/" + base,
        root + "/usr/sbin/" + base,
    };
    for (const auto& c : candidates)
        if (!c.empty() && executable(c)) return c;
    return "";
}

namespace {

// Logs, resolves and starts argv with the given file actions (or none).
pid_t start(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    // Logged before it is resolved, so a refused command appears in both logs.
    log_command(join(argv));
    std::string path = resolve(argv[0]);
    if (path.empty()) {
        refuse(argv);
        errno = ENOENT;
        return -1;
    }
    // The pointers borrow argv's strings, which outlive the spawn call. The list must end with a
    // null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // A bare name gets here only on the device, where PATH is searched; under the simulated board
    // resolve() returns a path with a slash.
    int rc = path.find('/') == std::string::npos
                 ? posix_spawnp(&pid, path.c_str(), actions, nullptr, args.data(), environ)
                 : posix_spawn(&pid, path.c_str(), actions, nullptr, args.data(), environ);
    if (rc != 0) {
        // posix_spawn returns its error number, so it is copied to errno for the callers.
        errno = rc;
        return -1;
    }
    return pid;
}

}  // namespace

// The caller must collect the child with waitpid, or it stays a zombie after it ends.
pid_t spawn(const std::vector<std::string>& argv) { return start(argv, nullptr); }

int run_lines(const std::vector<std::string>& argv, const std::function<void(const std::string&)>& on_line) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the copy that dup2 makes on descriptor 1
    // does not inherit the flag and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = start(argv, &actions);
    // The parent's write end has to be closed before the loop below: while it is open, read()
    // would never report the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    // Holds the unfinished line between reads: "ab\ncd" followed by "e\n" hands over "ab" and then
    // "cde".
    std::string pending;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            on_line(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    if (!pending.empty()) on_line(pending);
    ::close(fds[0]);
    // Waiting comes after the output is drained, since a child blocked on a full pipe would never
    // exit.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv);
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

}  // namespace cmd
