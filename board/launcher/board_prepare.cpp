/*
 * Sets up a folder that stands for the board's file system and runs the board's programs in one
 * process group. prepare_board_root fills the folder, keeping attribute files and NAND contents
 * already there but renewing the program links. lock_board_root claims it for the launcher, and
 * prune_fresh_roots tests that same lock to leave running boards alone. enter_board_namespace has
 * to come before the first fork if the board's processes are to share the namespace.
 * start_board_group makes the group that start_program joins, and cut_board_power kills it as a
 * whole.
 */
#include "board/launcher/board_prepare.h"

#include "common/board_clock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace board_launch {

namespace {

// The tiny-storage block at 0x5900000 has to fit below this size; 0x700000 bytes (7 MiB) remain
// from its start to the end.
constexpr uintmax_t kNandPartitionBytes = 0x6000000;  // 96 MiB

}  // namespace

// Paths are absolute as the board's programs see them. The rear camera's check path is also
// matched by its exact text in prepare_board_root and in board_attributes.cpp, so a change has to
// be made in all three places.
const std::vector<Attribute>& initial_attributes() {
    static const std::vector<Attribute> attrs = {
        {"/proc/sys/vm/vfs_cache_pressure", "100\n"},
        {"/proc/sys/vm/dirty_expire_centisecs", "3000\n"},
        {"/proc/sys/vm/dirty_writeback_centisecs", "500\n"},
        {"/proc/sys/vm/min_free_kbytes", "1024\n"},
        {"/proc/sys/vm/dirty_background_ratio", "10\n"},
        {"/proc/sys/vm/dirty_ratio", "20\n"},
        {"/proc/sys/vm/overcommit_ratio", "50\n"},
        {"/proc/sys/kernel/hung_task_timeout_secs", "120\n"},
        {"/sys/block/mmcblk0/queue/scheduler", "noop deadline [cfq]\n"},
        {"/sys/devices/platform/vorn-gpio/rcamenable", "1\n"},
        {"/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check", "1\n"},
        // The screens' device switches: LEDs, GPS power, backlight, the rear
        // camera's tint, mirror and LED, the report device's rear-camera
        // detection and the touch controller.
        {"/sys/devices/platform/vorn-gpio/ledaudio", "1\n"},
        {"/sys/devices/platform/vorn-gpio/swing", "0\n"},
        {"/sys/devices/platform/vorn-gpio/mode", "0\n"},
        {"/sys/devices/platform/vorn-gpio/gpsenable", "0\n"},
        {"/sys/devices/platform/vorn-gpio/backlight", "200\n"},
        {"/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/tint", "0\n"},
        {"/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/mirror", "1\n"},
        {"/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/mode", "0\n"},
        {"/sys/devices/platform/report/clear", "0\n"},
        {"/sys/devices/platform/report/r_out_enable", "0\n"},
        {"/sys/devices/platform/report/r_in_enable", "0\n"},
        {"/proc/tcc_ts", "i\n"},
        {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-0024/write", ""},  // front sensor, streaming test program
        // The front sensor (its start-up attribute answers through its
        // driver, board_attributes.cpp) and the rear camera's link.
        {"/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/write", "0\n"},
        {"/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/powerdown", "0\n"},
        // What the front sensor answered at start: ff, 1 or 0 (the production test shows it).
        {"/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/trigger", "ff\n"},
        {"/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/disable", "0\n"},
        {"/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/enable", "1\n"},
        {"/proc/mux_message", ""},
        {"/sys/devices/platform/tccxxx-lcd/refresh", "1\n"},
        {"/proc/partitions",
         "major minor  #blocks  name\n\n 179        0    7761920 mmcblk0\n 179        1    7757824 mmcblk0p1\n"},
        {"/proc/mounts", "/dev/mmcblk0p1 /mnt/SD0 vfat rw 0 0\n"},
    };
    return attrs;
}

// Each name becomes a link in both bin and sbin, so adding one here is enough for a program to
// find it in either folder.
const std::vector<std::string>& standin_names() {
    static const std::vector<std::string> names = {"insmod", "rmmod", "sync", "hwclock", "mount", "umount", "reboot",
                                                   "poweroff", "ps", "ifconfig", "route", "kvr5520_fwup",
                                                   "mkfs.ffat", "fsck.fat"};
    return names;
}

// Can be run again on a folder that has been used: files with state are written only when absent,
// while links are replaced each time. On failure it returns -1 with the reason in err and leaves
// what it has made so far in place.
int prepare_board_root(const BoardOptions& opt, std::string& err) {
    std::error_code ec;
    const fs::path root = opt.root;
    for (const char* d : {"mnt/SD0", "log", "var", "dev/input", "tmp", "bin", "sbin", "nand1/driver_files",
                          "nand1/Configs"}) {
        fs::create_directories(root / d, ec);
        if (ec) {
            err = "cannot create " + (root / d).string() + ": " + ec.message();
            return -1;
        }
    }
    for (const auto& a : initial_attributes()) {
        // Skipping the leading slash is essential: joining an absolute path would discard root and
        // point at the host's own /proc and /sys.
        fs::path p = root / (a.path + 1);
        fs::create_directories(p.parent_path(), ec);
        // A file from an earlier run keeps its value, so settings the board's programs changed
        // outlast a restart.
        if (fs::exists(p)) continue;
        std::string value = a.value;
        if (!opt.rear_camera && std::strcmp(a.path, "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check") == 0)
            value = "0\n";
        std::ofstream out(p, std::ios::binary);
        out << value;
        if (!out) {
            err = "cannot write " + p.string();
            return -1;
        }
    }
    // Whether the rear camera's link answers: its check attribute shows it
    // whatever the screens write there to switch the check (board_attributes.cpp).
    {
        const fs::path rear = root / "var/rear_camera";
        // The choice is recorded once. A later run on the same folder with another rear_camera
        // option keeps the first answer, which the drivers in board_attributes.cpp read by its
        // first character.
        if (!fs::exists(rear)) {
            std::ofstream out(rear, std::ios::binary);
            out << (opt.rear_camera ? "1\n" : "0\n");
            if (!out) {
                err = "cannot write " + rear.string();
                return -1;
            }
        }
    }
    // The raw NAND partition (the tiny-storage block lives at 0x5900000): a
    // sparse file of the partition's size, erased to zeros.
    {
        const fs::path nand = root / "dev/ndda1";
        fs::create_directories(nand.parent_path(), ec);
        if (!fs::exists(nand)) {
            std::ofstream(nand, std::ios::binary).close();
            // Extending the empty file gives zeros without storing them. An existing partition is
            // left untouched, so what was written to it remains.
            fs::resize_file(nand, kNandPartitionBytes, ec);
            if (ec) {
                err = "cannot make the NAND partition " + nand.string() + ": " + ec.message();
                return -1;
            }
        }
    }
    // Checked before linking, because a symbolic link can be made to a target that does not exist.
    // The path should be absolute: a relative one would be resolved from the link's own folder.
    if (opt.standin.empty() || ::access(opt.standin.c_str(), X_OK) != 0) {
        err = "stand-in program not found: " + opt.standin;
        return -1;
    }
    for (const char* dir : {"bin", "sbin"}) {
        for (const auto& name : standin_names()) {
            fs::path link = root / dir / name;
            // create_symlink fails on an existing name, so the old link goes first. An absent one
            // is no error, and the next call sets ec anew.
            fs::remove(link, ec);
            fs::create_symlink(opt.standin, link, ec);
            if (ec) {
                err = "cannot link " + link.string() + ": " + ec.message();
                return -1;
            }
        }
    }
    // The outside programs of the NAND partition: the streaming server, and
    // the GUI program of the streaming test program (the plain stand-in).
    struct NandProgram {
        const char* path;
        std::string target;
    };
    for (const NandProgram& p : {NandProgram{"nand1/rtsp_server_korin", opt.rtsp_server},
                                 NandProgram{"nand1/app_gxlib", opt.standin},
                                 NandProgram{"nand1/tarvelin/bin/mkfs.ffat", opt.standin}}) {
        // A program without a configured target gets no link, and a link from an earlier run then
        // stays as it was.
        if (p.target.empty()) continue;
        fs::path link = root / p.path;
        fs::create_directories(link.parent_path(), ec);
        fs::remove(link, ec);
        fs::create_symlink(p.target, link, ec);
        if (ec) {
            err = "cannot link " + link.string() + ": " + ec.message();
            return -1;
        }
    }
    return 0;
}

// Clears the files by which one run leaves word for the next. A file that is already absent counts
// as removed; other errors stop the start, so that stale state is not taken for new.
int power_up_board_root(const std::string& root, std::string& err) {
    for (const char* left : {"var/power", "var/power.new", "var/scenario_resumed", "scenario"}) {
        const fs::path p = fs::path(root) / left;
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
            err = "cannot remove " + p.string() + " of the last run: " + std::strerror(errno);
            return -1;
        }
    }
    return 0;
}

namespace {

constexpr const char* kFreshPrefix = "dashcam-board.";
constexpr const char* kFreshMarker = ".dashcam-board";
constexpr const char* kLockFile = "var/launcher.lock";

}  // namespace

std::string make_fresh_root() {
    std::string tmpl = (fs::temp_directory_path() / (std::string(kFreshPrefix) + "XXXXXX")).string();
    // mkdtemp writes the chosen name over the XXXXXX, so it needs a writable, zero-terminated
    // copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return "";
    // prune_fresh_roots recognises a folder by this marker and takes its modification time as the
    // folder's age, so nothing should rewrite it later.
    std::ofstream(fs::path(buf.data()) / kFreshMarker) << "a fresh board folder of board-launcher\n";
    return buf.data();
}

// Removes the older fresh folders and returns how many went completely. With keep 3 and five
// folders, sorted newest first, those at index 3 and 4 are candidates. Running boards among the
// newest count towards keep.
int prune_fresh_roots(size_t keep) {
    struct Root {
        fs::path path;
        fs::file_time_type made;
    };
    std::vector<Root> roots;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path(ec), ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(kFreshPrefix, 0) != 0) continue;
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link with a fitting name is passed over,
        // as is a folder of another user.
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const fs::path marker = e.path() / kFreshMarker;
        if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // not one of ours
        std::error_code tec;
        auto made = fs::last_write_time(marker, tec);
        if (tec) continue;
        roots.push_back({e.path(), made});
    }
    std::sort(roots.begin(), roots.end(), [](const Root& a, const Root& b) { return a.made > b.made; });
    int removed = 0;
    for (size_t i = keep; i < roots.size(); ++i) {
        // A board that runs holds its lock; it stays.
        const fs::path lock = roots[i].path / kLockFile;
        // Opened without O_CREAT: a folder that has no lock file counts as idle, and so does one
        // that was made but not yet locked.
        int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            const bool in_use = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            ::close(fd);
            if (in_use) continue;
        }
        std::error_code rec;
        fs::remove_all(roots[i].path, rec);  // links inside are removed, never followed
        if (!rec) ++removed;
    }
    return removed;
}

// Returns -1 with errno set when the folder is taken or the lock file cannot be opened. A second
// call for the same folder in one process fails too, since flock treats a separately opened
// descriptor as another holder.
int lock_board_root(const std::string& root) {
    std::error_code ec;
    fs::create_directories(fs::path(root) / "var", ec);
    const fs::path lock = fs::path(root) / kLockFile;
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // close may change errno, and the caller needs the reason flock gave to tell a folder in
        // use from another failure.
        const int why = errno;
        ::close(fd);
        errno = why;
        return -1;
    }
    // The keeper forked by start_board_group inherits the descriptor and never calls exec, so it
    // shares the lock; programs started through execve lose their copy to O_CLOEXEC.
    return 0;  // held (the descriptor stays open) until this process and its board end
}

namespace {

// Sends the text in a single write, as the kernel requires for the id maps; a short write counts
// as failure.
bool write_proc(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

}  // namespace

// Gives the board its own System V IPC objects, so its keys cannot meet those of the host. Call it
// while the process has one thread, since a new user namespace is refused otherwise. After a
// failed map write it returns -1 with the process already inside the new namespace.
int enter_board_namespace() {
    if (::geteuid() == 0) return ::unshare(CLONE_NEWIPC) == 0 ? 0 : -1;
    // Read before unshare: until the maps are written, the new namespace reports the overflow id
    // instead of the real one.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) return -1;
    // An unprivileged process may write gid_map only after setgroups is denied. The result is not
    // checked here; if the denial was needed and failed, the gid_map write below fails.
    write_proc("/proc/self/setgroups", "deny");
    // Maps one id onto itself, for example "1000 1000 1", so files keep the owner they had.
    if (!write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")) return -1;
    if (!write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) return -1;
    return 0;
}

namespace {

// Zero means no board group exists; start_program then puts each program in a group of its own.
pid_t g_board_group = 0;
pid_t g_keeper = -1;

}  // namespace

// Forks a keeper whose pid becomes the group's id, and returns the existing group when there is
// one. While the keeper lives, the group exists even with no program in it, so programs can join
// at any time.
pid_t start_board_group() {
    if (g_board_group > 0) return g_board_group;
    const pid_t launcher = ::getpid();
    // SIGHUP is blocked before the fork and the child inherits that, so a signal arriving before
    // sigwait stays pending instead of ending the keeper with the group still running.
    sigset_t hup, old;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &hup, &old);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        return -1;
    }
    if (pid == 0) {
        // The keeper: leader of the board's group, waiting for its parent's
        // death. Nothing else happens here.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGHUP);
        // Covers a launcher that died before prctl took effect, for which no signal would come.
        // Signal 0 as the target addresses the keeper's whole group, itself included.
        if (::getppid() != launcher) {
            ::kill(0, SIGKILL);
            _exit(0);
        }
        for (;;) {
            int sig = 0;
            // A SIGHUP from elsewhere is ignored while the launcher is still the parent.
            if (::sigwait(&hup, &sig) == 0 && sig == SIGHUP && ::getppid() != launcher) {
                ::kill(0, SIGKILL);
                _exit(0);
            }
        }
    }
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::setpgid(pid, pid);
    // Parent and child both call setpgid, so the group exists before either goes on, whichever
    // runs first.
    g_keeper = pid;
    g_board_group = pid;
    return pid;
}

pid_t board_group() { return g_board_group; }

// Ends the board's programs at once, with no chance to tidy up, as a power cut would. Afterwards
// start_board_group can form a new group.
void cut_board_power() {
    // Without a group the kill below would get 0 and hit the launcher's own group.
    if (g_board_group <= 0) return;
    ::kill(-g_board_group, SIGKILL);
    // Reap every child of the launcher that has gone (all of them now).
    for (int i = 0; i < 500; ++i) {
        // Reaps children outside the board's group as well, so a later wait_child for one of them
        // finds no child and reports it as ended. The loop sleeps only when nothing is ready, for
        // at most about 5 seconds.
        pid_t r = ::waitpid(-1, nullptr, WNOHANG);
        if (r < 0) break;          // no children left
        if (r == 0) bclock::sleep_ms(10);
    }
    g_keeper = -1;
    g_board_group = 0;
}

// Lists the members of a group from /proc, including ended ones not yet reaped (state Z). A
// process that vanishes during the scan is skipped.
std::vector<BoardProcess> group_processes(pid_t pgid) {
    std::vector<BoardProcess> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // "pid (comm) state ppid pgrp ...": the name may hold blanks and
        // parentheses, so the fields start after the last ')'.
        const size_t open = stat.find('('), close = stat.rfind(')');
        // For "51 (my (x)) S 50 50" the first '(' and the last ')' give the name "my (x)", and the
        // scan below reads S, 50 and 50.
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        BoardProcess p;
        p.pid = static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
        p.name = stat.substr(open + 1, close - open - 1);
        long ppid = 0, pgrp = 0;
        char state = '?';
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp != pgid) continue;
        p.state = state;
        p.ppid = static_cast<pid_t>(ppid);
        out.push_back(p);
    }
    return out;
}

// Runs argv[0] as a path, with no PATH search, and returns the child's pid without waiting for the
// exec. An exec failure therefore shows up only as exit status 1, and a failed change to cwd as
// 127.
pid_t start_program(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
                    int stdout_fd, int stderr_fd) {
    if (argv.empty()) return -1;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    // The board's programs live in the device's zone, not the host's: the
    // device keeps local time in its clock and has no zone of its own.
    std::erase_if(envs, [](const std::string& s) { return s.compare(0, 3, "TZ=") == 0; });
    envs.push_back("TZ=UTC0");
    for (const auto& add : env) {
        std::string key = add.substr(0, add.find('='));
        // Comparing the '=' too keeps PATH from matching PATHX. Entries of env replace inherited
        // ones, even the TZ set above, and the last of two equal keys wins.
        std::erase_if(envs, [&](const std::string& s) { return s.compare(0, key.size() + 1, key + "=") == 0; });
        envs.push_back(add);
    }
    // These arrays point into the strings of argv and envs, so envs must not change from here on.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t group = g_board_group > 0 ? g_board_group : 0;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::setpgid(0, group);
        // The copies made by dup2 do not carry close-on-exec, so the redirection lasts into the
        // new program, and the exec error message goes there too.
        if (stdout_fd >= 0) ::dup2(stdout_fd, STDOUT_FILENO);
        if (stderr_fd >= 0) ::dup2(stderr_fd, STDERR_FILENO);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
        ::execve(args[0], args.data(), envp.data());
        std::fprintf(stderr, "\nError while exec: %s\n", std::strerror(errno));
        _exit(1);
    }
    ::setpgid(pid, group > 0 ? group : pid);
    return pid;
}

// Polls every 10 ms and returns false only on timeout; a timeout of 0 still checks once.
bool wait_child(pid_t pid, int timeout_ms, int* status) {
    int64_t end = bclock::mono_ms() + timeout_ms;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (status) *status = st;
            return true;
        }
        // No such child, perhaps reaped already by cut_board_power, counts as ended; *status is
        // then left unset.
        if (r < 0 && errno != EINTR) return true;
        if (bclock::mono_ms() >= end) return false;
        bclock::sleep_ms(10);
    }
}

// Asks with SIGTERM first and kills after timeout_ms, allowing 5 more seconds to reap. Only this
// process is signalled, not programs it started.
void stop_child(pid_t pid, int timeout_ms) {
    // kill gives 0 and negative numbers a group meaning, so a failed start's -1 must not reach it.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!wait_child(pid, timeout_ms, nullptr)) {
        ::kill(pid, SIGKILL);
        wait_child(pid, 5000, nullptr);
    }
}

}  // namespace board_launch
