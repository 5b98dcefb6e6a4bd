// A fresh simulated board root for one test.
#pragma once

#include <string>
#include <vector>

namespace testing_board {

// Creates a temporary board root, points BOARD_ROOT at it for this process
// and removes it again when destroyed. Stand-ins for the given programs
// are installed under bin/ (each logs its call to log/standins.log).
class BoardRoot {
public:
    explicit BoardRoot(std::vector<std::string> standins = {});
    ~BoardRoot();
    BoardRoot(const BoardRoot&) = delete;
    BoardRoot& operator=(const BoardRoot&) = delete;

    const std::string& path() const { return path_; }
    // Host path of a board path.
    std::string host(const std::string& board_path) const { return path_ + board_path; }
    // Writes a board file (creating its folders).
    void write(const std::string& board_path, const std::string& content) const;
    std::string read(const std::string& board_path) const;
    bool exists(const std::string& board_path) const;
    // Commands refused so far (lines of log/refused.log).
    std::vector<std::string> refused() const;
    std::vector<std::string> log_lines(const std::string& name) const;
    void add_standin(const std::string& name) const;

private:
    std::string path_;
    std::string old_root_;
    bool had_old_root_ = false;
};

// Runs the rest of this process in a private IPC namespace (and a user
// namespace when not root), so the fixed keys never meet the host's.
// Call before any thread starts. Returns false when it is not possible.
bool enter_private_ipc_namespace();

// Folder of the built programs and of the sources.
std::string build_dir();
std::string source_dir();

}  // namespace testing_board
