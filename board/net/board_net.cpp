/*
 * Moves the calling process into a fresh network namespace and builds its interfaces by running
 * the ip tool once per step. Each child inherits the namespace, so unshare has to come first. The
 * first step that fails ends the setup with its reason in err, and nothing done before it is
 * undone.
 */
#include "board/net/board_net.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace board_net {
namespace {

// Runs the host's ip tool inside the board's namespace.
bool ip(std::vector<std::string> args, std::string& err) {
    static const char* const kIp[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
    const char* path = nullptr;
    for (const char* p : kIp)
        if (::access(p, X_OK) == 0) {
            path = p;
            break;
        }
    if (!path) {
        err = "the ip tool (iproute2) is not installed";
        return false;
    }
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv.data(), environ) != 0) {
        err = std::string("cannot run ip: ") + std::strerror(errno);
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal counts as failed too, not just a nonzero exit.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (size_t i = 0; i + 1 < argv.size(); ++i) line += std::string(i ? " " : "") + argv[i];
        err = "failed: " + line;
        return false;
    }
    return true;
}

}  // namespace

int enter_board_network(std::string& err) {
    if (::unshare(CLONE_NEWNET) != 0) {
        err = std::string("cannot enter a network namespace: ") + std::strerror(errno);
        return -1;
    }
    if (!ip({"link", "set", "lo", "up"}, err)) return -1;
    // A new namespace has only lo, so the pair must be created before either end can be set up.
    if (!ip({"link", "add", DEVICE_IF, "type", "veth", "peer", "name", CAPTURE_IF}, err)) return -1;
    if (!ip({"link", "set", DEVICE_IF, "up"}, err)) return -1;
    if (!ip({"link", "set", CAPTURE_IF, "up"}, err)) return -1;
    return 0;
}

}  // namespace board_net
