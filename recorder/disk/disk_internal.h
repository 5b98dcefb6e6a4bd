// State shared by the disk manager's two modules.
#pragma once

#include "recorder/disk/disk.manager.h"
#include "recorder/disk/disk_ffat.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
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

}  // namespace disk_detail
