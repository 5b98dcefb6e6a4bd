// The disk manager (modules "disk/disk.manager" and "disk/disk.vorn"): the
// recording folders of the SD card, the names of the recordings, the lists of
// closed recordings per folder, the rotation that deletes the oldest files of
// a folder whose card region is full, the announcements of opened and closed
// files to frontend, and the start-up repair of recordings left open.
//
// File names from the card are only ever handed to system calls (unlink,
// rename, truncate, open); no name reaches a shell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* DISK_ROOT = "/mnt/SD0";
inline constexpr size_t DISK_NAME_SIZE = 128;          // recording path buffers
inline constexpr int64_t DISK_MIN_FILE_BYTES = 102400;  // smaller recordings are removed
inline constexpr uint64_t DISK_REGION_RESERVE = 0x6400000;  // kept free in each region

enum disk_kind {
    DISK_KIND_NORMAL = 1,
    DISK_KIND_PARK = 2,
    DISK_KIND_EVENT = 3,
    DISK_KIND_MANUAL = 4,
    DISK_KIND_MYFOLDER = 5,
};

// Folder name ("NORMAL", ...) and file letter ('N', ...; 0 for MYFOLDER) of a kind.
const char* disk_folder_name(int kind);
char disk_kind_letter(int kind);

struct memory_ratio_preset {
    int inf_ratio, prk_ratio, evt_ratio, jpg_ratio, free_ratio;
};
inline constexpr memory_ratio_preset memory_ratio_presets[4] = {
    {57, 28, 10, 1, 4},
    {28, 57, 10, 1, 4},
    {75, 10, 10, 1, 4},
    {38, 10, 47, 1, 4},
};

// --- Start-up and the thread -------------------------------------------------
// Builds the record on /mnt/SD0 and starts t_disk_manager. Returns 1, or 0.
int init_disk_manager();
// Builds the record: folders, lists, card-statistics descriptor, regions, and
// reclaims every folder that is over its region. Returns 1 or 0.
int tvl_disk_manage_init(const char* root, int channels);
// Sends MSG_DISK_MAN_CLOSE to the thread.
int deinit_disk_manager();
// Waits for t_disk_manager to end (after MSG_DISK_MAN_CLOSE). Returns 0.
int disk_manager_join();
// One housekeeping pass (region refresh and at most one removal per folder).
void disk_housekeeping();

// --- Naming and closing ------------------------------------------------------
// Write the open name of a new recording into buf (DISK_NAME_SIZE bytes) and
// announce it. Return 1, or 0 when no name was made.
int tvl_file_name_normal(char* buf);
int tvl_file_name_park(char* buf);
int tvl_file_name_event(char* buf);
int tvl_file_name_manual(char* buf);
// The same in two steps: the name alone, and its announcement once the file
// exists.
int disk_make_name(int kind, char* buf);
void disk_announce_opened(int kind);
// Give a complete recording its closed name (or remove it when too small or
// discarded) and announce its end. Return 1 when the file was closed or
// removed, 0 when it was left as it is.
int tvl_file_created_normal(const char* path, int discard);
int tvl_file_created_motion(const char* path);
int tvl_file_created_event(const char* path);
int tvl_file_created_manual(const char* path);

// The closed name of an open name (the first '-' of the file name becomes
// '_'), or "" when the name has no '-'.
std::string disk_closed_name(const std::string& open_path);
// Renames from to to without ever replacing a file: when to exists, the time
// in the name is moved on by one second until a free name is found. The name
// used is stored in used_out. Returns 0 or -1.
int disk_rename_no_replace(const std::string& from, const std::string& to, std::string* used_out);

// --- Card --------------------------------------------------------------------
int disk_set_memory_ratio(int preset);
int disk_is_readonly();
int disk_find_mmc_device(char* buf /* 256 bytes */);
int disk_release_card_stats();

// --- Recovery of recordings left open (run before init_disk_manager) ---------
int DiskRecoveryFolder(const char* root, int kind);
int DiskRecoveryAVI2RebuildIndex(const char* folder, const char* name);

// --- State for the tests and the status print ----------------------------------
struct disk_file_entry {
    std::string path;
    uint64_t size;
};
std::vector<disk_file_entry> disk_list_snapshot(int kind);
uint64_t disk_used_bytes(int kind);
uint64_t disk_max_bytes(int kind);
int disk_last_channels();
