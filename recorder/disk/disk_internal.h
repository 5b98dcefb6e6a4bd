// State shared by the disk manager's two modules.
#pragma once

#include "recorder/disk/disk.manager.h"
#include "recorder/disk/disk_ffat.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace disk_detail {

struct folder_list {
    std::deque<disk_file_entry> files;  // oldest first
    std::atomic<uint64_t> used{0};
    std::atomic<uint64_t> max{0};
};

struct disk_manager_record {
    std::string root = DISK_ROOT;
    folder_list lists[5];
    std::mutex list_mutex;
    std::atomic<int> stats_fd{-1};
    std::mutex table_mutex;
    ffat_region_table regions{};
    std::atomic<int> channels{1};
    std::thread thread;
    std::atomic<bool> built{false};
};

disk_manager_record& record();
// The list of a kind 1..5, or nullptr.
folder_list* list_of(int kind);
// Appends a closed recording to its folder's list (under the list mutex).
void list_append(int kind, const std::string& path, uint64_t size);
// "%s/%s" of root and the kind's folder.
std::string folder_path(const std::string& root, int kind);

// True when the board path, with every link resolved, lies inside the card
// root (below it, not the root itself).
bool inside_card(const std::string& root, const std::string& path);
// The folder is a folder (not a link) inside the card.
bool card_folder_ok(const std::string& root, const std::string& folder);
// The path is a regular file (not a link) whose folder lies inside the card;
// its lstat goes to out.
bool regular_file_in_card(const std::string& root, const std::string& path, struct stat* out);

}  // namespace disk_detail
