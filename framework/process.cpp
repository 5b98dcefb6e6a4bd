/*
 * Starts child programs through posix_spawn with a filtered copy of the environment. runProcess
 * waits for the child it starts, while a direct caller of startProcess has to reap the returned
 * pid itself.
 */
#include "framework/process.h"

#include "common/command.h"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace gui {

std::vector<std::string> childEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        // The 11 characters include the "=", so a variable named LD_PRELOAD_X is kept.
        if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0) continue;
        env.emplace_back(*e);
    }
    return env;
}

pid_t startProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::string path = cmd::resolve(argv[0]);
    if (path.empty()) return cmd::spawn(argv);  // refused and recorded there
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    cmd::log_command(line);

    std::vector<std::string> env = childEnvironment();
    std::vector<char*> args, envp;
    // The pointer arrays borrow from argv and env, which must outlive the spawn call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = path.find('/') == std::string::npos
                 ? posix_spawnp(&pid, path.c_str(), nullptr, nullptr, args.data(), envp.data())
                 : posix_spawn(&pid, path.c_str(), nullptr, nullptr, args.data(), envp.data());
    if (rc != 0) {
        // posix_spawn returns its error code, so it is copied to errno for the caller.
        errno = rc;
        return -1;
    }
    return pid;
}

int runProcess(const std::vector<std::string>& argv) {
    pid_t pid = startProcess(argv);
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A child ended by a signal gives -1, just like a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace gui
