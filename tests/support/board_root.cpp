#include "board_root.h"

#include "common/board_fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testing_board {

BoardRoot::BoardRoot(std::vector<std::string> standins) {
    const char* old = std::getenv("BOARD_ROOT");
    if (old) {
        had_old_root_ = true;
        old_root_ = old;
    }
    std::string tmpl = (fs::temp_directory_path() / "board.XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
    // template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    fs::create_directories(path_ + "/log");
    fs::create_directories(path_ + "/bin");
    fs::create_directories(path_ + "/sbin");
    fs::create_directories(path_ + "/mnt/SD0");
    setenv("BOARD_ROOT", path_.c_str(), 1);
    // Must follow setenv, so that bfs picks up the new root and not the previous one.
    bfs::reload_root();
    for (const auto& s : standins) add_standin(s);
}

BoardRoot::~BoardRoot() {
    if (had_old_root_)
        setenv("BOARD_ROOT", old_root_.c_str(), 1);
    else
        unsetenv("BOARD_ROOT");
    bfs::reload_root();
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    fs::remove_all(path_, ec);
}

void BoardRoot::write(const std::string& board_path, const std::string& content) const {
    fs::path p = host(board_path);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string BoardRoot::read(const std::string& board_path) const {
    std::ifstream in(host(board_path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool BoardRoot::exists(const std::string& board_path) const { return fs::exists(host(board_path)); }

std::vector<std::string> BoardRoot::log_lines(const std::string& name) const {
    std::vector<std::string> lines;
    std::ifstream in(path_ + "/log/" + name);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::vector<std::string> BoardRoot::refused() const { return log_lines("refused.log"); }

void BoardRoot::add_standin(const std::string& name) const {
    std::string p = path_ + "/bin/" + name;
    // The shell expands $0, $* and BOARD_ROOT when the script runs: calling "foo -a 1" appends
    // "foo -a 1".
    std::ofstream(p) << "#!/bin/sh\n"
                        "echo \"$(basename \"$0\") $*\" >> \"$BOARD_ROOT/log/standins.log\"\n"
                        "exit 0\n";
    ::chmod(p.c_str(), 0755);
}

static bool write_proc(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool enter_private_ipc_namespace() {
    if (::geteuid() == 0) return ::unshare(CLONE_NEWIPC) == 0;
    // Read before unshare, because inside a new user namespace unmapped ids show up as the
    // overflow id.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) return false;
    // Linux lets an unprivileged process write gid_map only after setgroups is denied, so this
    // comes first.
    write_proc("/proc/self/setgroups", "deny");
    write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    return true;
}

std::string build_dir() {
    const char* d = std::getenv("DASHCAM_BUILD_DIR");
    return d ? d : DASHCAM_BUILD_DIR;
}

std::string source_dir() {
    const char* d = std::getenv("DASHCAM_SOURCE_DIR");
    return d ? d : DASHCAM_SOURCE_DIR;
}

}  // namespace testing_board
