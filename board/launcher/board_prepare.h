// Preparation of a simulated board root and the running of programs on it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace board_launch {

struct Attribute {
    const char* path;   // board path
    const char* value;  // initial content
};

// The board's attribute files and their values before the device starts.
const std::vector<Attribute>& initial_attributes();
// The programs that have a stand-in in the board's bin/ and sbin/.
const std::vector<std::string>& standin_names();

struct BoardOptions {
    std::string root;          // host folder of the board
    std::string standin;       // host path of the stand-in program
    bool rear_camera = true;   // the rear camera's link answers
    // Host path of the streaming server's stand-in, linked at the board's
    // /nand1/rtsp_server_korin when given.
    std::string rtsp_server;
};

// Creates the folders, the attribute files (existing files keep their
// content), the card folder mnt/SD0 and the stand-in links. Returns 0, or -1
// with the reason in err.
int prepare_board_root(const BoardOptions& opt, std::string& err);

// A start of the board is a power-up: what the last run left of its own
// course goes (the power state the microcontroller wrote at its end, the
// moments its scenario's holds ended, its scenario), and what the card, the
// tiny storage and the clock hold stays. The scenario of this run is then
// copied in by the caller. Returns 0, or -1 with the reason in err.
int power_up_board_root(const std::string& root, std::string& err);

// Makes a fresh board folder under the system's temporary folder
// ("dashcam-board.XXXXXX", with a marker file that tells it is one).
std::string make_fresh_root();
// Removes the fresh board folders of this user beyond the newest `keep`,
// except those in use (locked by their launcher). Returns how many went.
int prune_fresh_roots(size_t keep);
// Marks a board folder in use for the life of this process (and of its
// board): a lock on var/launcher.lock. 0, or -1 with errno: EWOULDBLOCK
// when another launcher holds it, another error when the lock cannot be made.
int lock_board_root(const std::string& root);

// Runs the rest of this process (and all it starts) in its own IPC
// namespace: IPC alone as root, a user namespace with it otherwise. Call
// before any thread starts. Returns 0 or -1.
int enter_board_namespace();

// The board's process group. Every program the launcher starts after
// start_board_group() runs in it (and so does everything those programs
// start), so that one signal reaches the whole board. Its leader is a small
// keeper process that takes the whole group down with SIGKILL the moment the
// launcher ends by any means (SIGKILL included), so no program of the board
// outlives it. Returns the group's id or -1.
pid_t start_board_group();
// The group's id, or 0 before start_board_group().
pid_t board_group();
// Cuts the board's power: SIGKILL to every process of the group at once (the
// keeper included), then reaps the launcher's children.
void cut_board_power();

struct BoardProcess {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';   // as /proc/<pid>/stat gives it ('Z' for a zombie)
    std::string name;   // the program's name (comm)
};
// The processes of a process group, from the process table (/proc).
std::vector<BoardProcess> group_processes(pid_t pgid);

// Starts argv[0] (a host path) with cwd, in the board's process group (its
// own group before start_board_group()), with extra environment entries
// "NAME=value". stdout_fd / stderr_fd >= 0 receive the child's standard
// output and error. The child sees the device's zone (TZ=UTC0) unless env
// names another. Returns the pid or -1.
pid_t start_program(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::vector<std::string>& env, int stdout_fd = -1, int stderr_fd = -1);

// Waits for a child up to timeout_ms. Returns true with its status when it
// ended.
bool wait_child(pid_t pid, int timeout_ms, int* status);
// SIGTERM, up to timeout_ms, then SIGKILL; always reaps the child.
void stop_child(pid_t pid, int timeout_ms);

}  // namespace board_launch
