/*
 * Keeps the recording folders of a memory card inside the space of their regions by deleting the
 * oldest recordings. A build creates and scans the folders, opens the card for its region table
 * and brings the folders under their limits; a thread then repeats a smaller round about every
 * quarter of a second, between messages. The space in use comes from the region table, the
 * candidates for deletion from the file lists. list_mutex guards the lists and table_mutex the
 * table; the reclaim takes the second while holding the first, so the opposite order could
 * deadlock.
 */
#include "recorder/disk/disk.manager.h"

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/device.h"
#include "common/log.h"
#include "common/msgq.h"
#include "recorder/disk/disk_internal.h"
#include "recorder/system/hooks.h"
#include "recorder/system/system.config.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <regex.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

VEXTOR_MODULE_ANCHOR(recorder_disk)

namespace disk_detail {

disk_manager_record& record() {
    static disk_manager_record r;
    return r;
}

// Kinds count from 1 in folder order, hence the - 1 here and in the name and letter tables; an
// unknown kind gives null.
folder_list* list_of(int kind) {
    if (kind < DISK_KIND_NORMAL || kind > DISK_KIND_MYFOLDER) return nullptr;
    return &record().lists[kind - 1];
}

std::string folder_path(const std::string& root, int kind) { return root + "/" + disk_folder_name(kind); }

// Compares resolved paths, so links and .. parts cannot hide where a path ends up. The character
// after the prefix has to be a slash: for root /card the path /card2/x shares the first five
// characters but is refused, and so is the root itself. A path that does not exist gives false.
bool inside_card(const std::string& root, const std::string& path) {
    char* r = ::realpath(bfs::host_path(root).c_str(), nullptr);
    char* p = ::realpath(bfs::host_path(path).c_str(), nullptr);
    bool ok = false;
    if (r && p) {
        const size_t n = std::strlen(r);
        ok = std::strncmp(p, r, n) == 0 && p[n] == '/';
    }
    std::free(r);
    std::free(p);
    return ok;
}

bool card_folder_ok(const std::string& root, const std::string& folder) {
    struct stat st{};
    return bfs::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && inside_card(root, folder);
}

bool regular_file_in_card(const std::string& root, const std::string& path, struct stat* out) {
    struct stat st{};
    if (bfs::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const size_t slash = path.rfind('/');
    // Only the parent is resolved, because lstat has already shown that the last part is no link.
    if (slash == std::string::npos || !inside_card(root, path.substr(0, slash))) return false;
    if (out) *out = st;
    return true;
}

// Adds at the back, and the rotation takes from the front, so files have to be reported in the
// order they were recorded. used is not touched here; it follows from the region table.
void list_append(int kind, const std::string& path, uint64_t size) {
    folder_list* l = list_of(kind);
    if (!l) return;
    std::lock_guard lock(record().list_mutex);
    l->files.push_back({path, size});
}

}  // namespace disk_detail

using namespace disk_detail;

namespace {

constexpr const char* kModule = "disk/disk.manager";
constexpr const char* kFolders[5] = {"NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"};
constexpr char kLetters[5] = {'N', 'P', 'E', 'A', 0};
constexpr const char* kRegionNames[7] = {"CFT", "NOR", "PRK", "EVT", "USR", "KEP", "LOG"};

// The region of a folder kind: NORMAL NOR, PARK PRK, EVENT EVT, MANUAL USR, MYFOLDER KEP.
int region_of(int kind) { return kind; }

// Cuts instead of rounding and keeps just the last remainder: 1536 becomes 1.50K, with 512 * 100 /
// 1024 = 50. Values of 1024 T and more stay in T.
std::string size_text(uint64_t v) {
    char buf[32];
    if (v < 1024) {
        std::snprintf(buf, sizeof buf, "%" PRIu64, v);
        return buf;
    }
    const char units[] = {'K', 'M', 'G', 'T'};
    int u = 0;
    uint64_t whole = v, rem = 0;
    while (u < 4 && whole >= 1024) {
        rem = whole % 1024;
        whole /= 1024;
        ++u;
    }
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%02d%c", whole, static_cast<int>(rem * 100 / 1024), units[u - 1]);
    return buf;
}

// Usable bytes of a region. A region keeps DISK_REGION_RESERVE free; one no
// larger than that keeps half of itself free instead, so that it is rotated
// too.
uint64_t region_max(uint64_t region_bytes) {
    if (region_bytes > DISK_REGION_RESERVE) return region_bytes - DISK_REGION_RESERVE;
    return region_bytes / 2;
}

// Reads the region table into the record and recomputes the used bytes (and,
// when asked, the maximum bytes) of the five folder regions.
bool refresh_regions(bool with_max) {
    auto& r = record();
    int fd = r.stats_fd.load();
    if (fd < 0) return false;
    ffat_region_table t{};
    if (dev::ioctl(fd, FFAT_IOCTL_REGION_TABLE, &t) != 0) return false;
    std::lock_guard lock(r.table_mutex);
    r.regions = t;
    const uint64_t cl = t.cluster_size;
    for (int kind = DISK_KIND_NORMAL; kind <= DISK_KIND_MYFOLDER; ++kind) {
        const ffat_region& g = t.region[region_of(kind)];
        const int64_t span = static_cast<int64_t>(g.last_cluster) - static_cast<int64_t>(g.first_cluster);
        // Signed, so that too many free clusters give a negative number and then 0, not a huge
        // unsigned size that would set off the rotation. Clusters 1000 to 5000 with 1002 free give
        // 4000 + 2 - 1002 = 3000 used.
        const int64_t used = span + 2 - static_cast<int64_t>(g.free_clusters);
        list_of(kind)->used = used > 0 ? static_cast<uint64_t>(used) * cl : 0;
        if (with_max) list_of(kind)->max = span > 0 ? region_max(static_cast<uint64_t>(span) * cl) : 0;
    }
    return true;
}

// Recording names begin with digit groups of fixed length, so byte order is the age order that the
// rotation relies on.
int alpha_sort(const struct dirent** a, const struct dirent** b) { return std::strcmp((*a)->d_name, (*b)->d_name); }

// Lists the closed recordings of one folder, oldest first.
void disk_scan_folder(int kind) {
    auto& r = record();
    folder_list* l = list_of(kind);
    const std::string dir = folder_path(r.root, kind);
    // A folder that is a link, or leads out of the card, is not the card's:
    // nothing in it is listed, so the rotation never removes from it.
    if (!card_folder_ok(r.root, dir)) {
        VPRINT("%s is no folder of the card: not listed\n", dir.c_str());
        return;
    }
    struct dirent** names = nullptr;
    int n = bfs::scandir(dir.c_str(), &names, nullptr, alpha_sort);
    if (n < 0) return;
    regex_t re{};
    bool have_re = false;
    if (kLetters[kind - 1]) {
        char pattern[64];
        std::snprintf(pattern, sizeof pattern, "^[0-9]{8}_[0-9]{6}_%c[0-9]{1}\\.avi$", kLetters[kind - 1]);
        // When the pattern does not compile, the scan lists nothing, which keeps it from offering
        // unrelated files for removal.
        have_re = ::regcomp(&re, pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB) == 0;
    }
    // Entries are added without clearing the list, so a scan has to follow the clearing in
    // tvl_disk_manage_init, or files appear twice.
    std::lock_guard lock(r.list_mutex);
    for (int i = 0; i < n; ++i) {
        const char* name = names[i]->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
            if (!kLetters[kind - 1] || (have_re && ::regexec(&re, name, 0, nullptr, 0) == 0)) {
                std::string path = dir + "/" + name;
                struct stat st{};
                if (bfs::lstat(path.c_str(), &st) != 0) {
                    VPRINT("E1 (%d) = %s\n", i, dlog::escaped(name).c_str());
                } else if (!S_ISREG(st.st_mode)) {
                    // Links and folders are never the recorder's files.
                    VPRINT("E3 (%d) = %s\n", i, dlog::escaped(name).c_str());
                } else if (path.size() >= DISK_NAME_SIZE) {
                    VPRINT("E2 (%d) = %s\n", i, dlog::escaped(name).c_str());
                } else {
                    l->files.push_back({path, static_cast<uint64_t>(st.st_size)});
                }
            } else {
                VPRINT("E3 (%d) = %s\n", i, dlog::escaped(name).c_str());
            }
        }
        std::free(names[i]);
    }
    std::free(names);
    if (have_re) ::regfree(&re);
}

// Removes the oldest recording of a list. Returns its recorded size, 0 when
// the list is empty, or -1 when the file could not be removed.
int64_t disk_remove_oldest(folder_list* l) {
    if (l->files.empty()) return 0;
    // Copied, because pop_front destroys the entry. It leaves the list even if the removal below
    // fails, so a file that cannot be deleted does not block the ones behind it.
    disk_file_entry e = l->files.front();
    l->files.pop_front();
    struct stat st{};
    if (bfs::lstat(e.path.c_str(), &st) != 0) return static_cast<int64_t>(e.size);
    if (!regular_file_in_card(record().root, e.path, &st)) {
        // Only the card's own regular files are removed.
        VPRINT("LINE:%4d [FILE  Not removed] %s is no recording file of the card\n", __LINE__, e.path.c_str());
        // 0 makes the caller's single-step pass go on to the next file, while -1 ends that pass
        // just as a removal does.
        return 0;
    } else {
        if (cmd::remove_file(e.path.c_str()) != 0) {
            VPRINT_ERR("LINE:%4d [FILE  Remove failed] %s (%s)\n", __LINE__, e.path.c_str(), std::strerror(errno));
            return -1;
        }
        VPRINT("LINE:%4d [FILE  Removed] %s\n", __LINE__, e.path.c_str());
    }
    return static_cast<int64_t>(e.size);
}

// With until_done the loop deletes until the folder is within its limit or its list is empty;
// otherwise it stops after one removal or failed removal. The lock is taken per file, so
// list_append can get in between. used has to be read again after a removal, or the next
// comparison would work with the old figure.
void disk_reclaim_folder(int kind, bool until_done) {
    auto& r = record();
    folder_list* l = list_of(kind);
    while (l->used.load() > l->max.load()) {
        int64_t removed;
        {
            std::lock_guard lock(r.list_mutex);
            if (l->files.empty()) return;
            removed = disk_remove_oldest(l);
            refresh_regions(false);
            refresh_regions(false);
        }
        if (!until_done && removed != 0) return;
    }
}

void print_regions() {
    auto& r = record();
    ffat_region_table t;
    {
        std::lock_guard lock(r.table_mutex);
        t = r.regions;
    }
    for (int i = 0; i < FFAT_REGION_COUNT; ++i)
        VPRINT("[PARTS_%s] start: %8d end: %8d length: %8d\n", kRegionNames[i], static_cast<int>(t.region[i].first_cluster),
               static_cast<int>(t.region[i].last_cluster),
               static_cast<int>(t.region[i].last_cluster - t.region[i].first_cluster));
    for (int kind = DISK_KIND_NORMAL; kind <= DISK_KIND_MYFOLDER; ++kind) {
        std::string used = size_text(list_of(kind)->used), max = size_text(list_of(kind)->max);
        if (kind == DISK_KIND_MYFOLDER) VPRINT("[PARTS_%s] used:%s max: %s\n", kRegionNames[kind], used.c_str(), max.c_str());
        else VPRINT("[PARTS_%s] used:%s max:%s\n", kRegionNames[kind], used.c_str(), max.c_str());
    }
}

void t_disk_manager() {
    dlog::thread_start(kModule, "t_disk_manager");
    if (!record().built) return;
    for (;;) {
        msgq_message m{};
        // Takes one message at most per round, then come housekeeping and 250 ms of sleep, so
        // several queued messages are spread over as many rounds.
        if (msgq_recv(&m, MSGQ_DISK, 1) > 0) {
            switch (m.id) {
                case MSG_SDCARD_INSERT: VPRINT("%s::%d >>MSG_SDCARD_INSERT\n", kModule, __LINE__); break;
                case MSG_SDCARD_EJECT:
                    VPRINT("%s::%d >>MSG_SDCARD_EJECT!! SYSTEM RESTART! RIGHT NOW!!!!\n", kModule, __LINE__);
                    VEXTOR_HOOK(EncoderVideoStopAll, -1);
                    break;
                case MSG_DISK_MAN_CLOSE: VPRINT("%s::%d >>MSG_DISK_MAN_CLOSE\n", kModule, __LINE__); return;
                case MSG_UI_SET_MEMORYRATIO:
                    VPRINT("%s::%d >> MSG_UI_SET_MEMORYRATIO\n", kModule, __LINE__);
                    disk_set_memory_ratio(m.value);
                    break;
                case MSG_UI_DISK_KEEP: VPRINT("%s::%d >> MSG_UI_DISK_KEEP\n", kModule, __LINE__); break;
                default: break;
            }
        }
        disk_housekeeping();
        bclock::sleep_ms(250);
    }
}

// The disk manager in the recorder's hook table.
const vextor_hook_registrar s_hooks([](vextor_hooks& h) {
    h.init_disk_manager = [] { return init_disk_manager(); };
    h.DiskRecoveryFolder = [](const char* root, int kind) { return DiskRecoveryFolder(root, kind); };
    h.disk_set_memory_ratio = [](int preset) { return disk_set_memory_ratio(preset); };
    h.disk_find_mmc_device = [] {
        char buf[256];
        return disk_find_mmc_device(buf);
    };
});

}  // namespace

const char* disk_folder_name(int kind) {
    return kind >= DISK_KIND_NORMAL && kind <= DISK_KIND_MYFOLDER ? kFolders[kind - 1] : "";
}
char disk_kind_letter(int kind) { return kind >= DISK_KIND_NORMAL && kind <= DISK_KIND_MYFOLDER ? kLetters[kind - 1] : 0; }

// Returns 1 when the folders exist and were scanned, 0 when one cannot be created; built then
// stays false, which ends the manager thread at its start and turns housekeeping off. A card that
// cannot be opened for its region table is no failure: used and max stay 0, and since 0 > 0 is
// false nothing is removed.
int tvl_disk_manage_init(const char* root, int channels) {
    auto& r = record();
    {
        // A second build (tests, a restart) starts from a clean record.
        std::lock_guard lock(r.list_mutex);
        for (auto& l : r.lists) l.files.clear();
    }
    // exchange hands the old descriptor to one taker, so a release running at the same time cannot
    // close it a second time.
    int old = r.stats_fd.exchange(-1);
    if (old >= 0) dev::close(old);
    r.built = false;
    r.root = root ? root : DISK_ROOT;
    r.channels = channels == 2 ? 2 : 1;
    {
        std::lock_guard lock(r.table_mutex);
        r.regions = {};
    }
    for (int kind = DISK_KIND_NORMAL; kind <= DISK_KIND_MYFOLDER; ++kind) {
        std::string p = folder_path(r.root, kind);
        struct stat st{};
        // A link in a folder's place stays as it is: nothing is listed in it
        // and the card's files seam opens nothing through it.
        if (bfs::lstat(p.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) continue;
        if (bfs::mkdir(p.c_str(), 0775) != 0) return 0;
    }
    for (int kind = DISK_KIND_NORMAL; kind <= DISK_KIND_MYFOLDER; ++kind) {
        list_of(kind)->used = 0;
        list_of(kind)->max = 0;
        disk_scan_folder(kind);
    }
    r.stats_fd = dev::open(r.root.c_str(), O_RDONLY);
    if (r.stats_fd < 0) {
        VPRINT("\n\nFFAT DISK OPEN ERROR\n");
    } else {
        refresh_regions(true);
        print_regions();
    }
    r.built = true;
    // MYFOLDER is scanned above but left out here and in housekeeping, so its files are not
    // rotated.
    for (int kind = DISK_KIND_NORMAL; kind <= DISK_KIND_MANUAL; ++kind) disk_reclaim_folder(kind, true);
    return 1;
}

// Returns 1 when the thread was started, 0 when an earlier one has not been joined, or the error
// number of the failed start. A finished thread is still joinable, so a restart needs
// disk_manager_join first.
int init_disk_manager() {
    auto& r = record();
    if (r.thread.joinable()) {
        VPRINT("%s:%d::init_disk_manager() FAIL!!\n", kModule, __LINE__);
        return 0;
    }
    int channels = device_get_info()->rearCamera.enable == 1 ? 2 : 1;
    if (tvl_disk_manage_init(DISK_ROOT, channels) != 1) VPRINT("tvl_disk_manage_init() :: failed\n");
    dlog::thread_banner("t_disk_manager");
    try {
        r.thread = std::thread(t_disk_manager);
    } catch (const std::system_error& e) {
        VPRINT("%s:%d:: ERROR. t_disk_manager Loop : TH_CREATE\n", kModule, __LINE__);
        return e.code().value();
    }
    return 1;
}

// Posts the request and does not wait; disk_manager_join does the waiting, and without this
// message it would block on a running thread.
int deinit_disk_manager() {
    msgq_post(MSGQ_DISK, MSG_DISK_MAN_CLOSE, 0, 0, kModule, __LINE__);
    return 1;
}

int disk_manager_join() {
    auto& r = record();
    if (r.thread.joinable()) r.thread.join();
    return 0;
}

void disk_housekeeping() {
    if (!record().built) return;
    refresh_regions(false);
    for (int kind = DISK_KIND_NORMAL; kind <= DISK_KIND_MANUAL; ++kind) disk_reclaim_folder(kind, false);
}

// An invalid preset changes no ratios, but the configuration is saved in both cases, and the
// result tells about the saving alone.
int disk_set_memory_ratio(int preset) {
    if (config_memory_ratio_valid(preset)) {
        const memory_ratio_preset& p = memory_ratio_presets[preset];
        config_set_memory_ratio(p.inf_ratio, p.prk_ratio, p.evt_ratio, p.jpg_ratio, p.free_ratio);
    }
    return config_save_file(config_get_record(), DISK_ROOT) == 0 ? 1 : 0;
}

int disk_is_readonly() {
    FILE* f = bfs::fopen("/proc/mounts", "r");
    if (!f) {
        VPRINT("setmntent open Error");
        return 0;
    }
    int ro = 0;
    struct mntent ent{};
    char buf[1024];
    while (::getmntent_r(f, &ent, buf, sizeof buf)) {
        if (std::strcmp(ent.mnt_dir, DISK_ROOT) != 0) continue;
        // hasmntopt matches a whole option, so errors=remount-ro does not count as ro. A card that
        // is not mounted gives 0.
        ro = ::hasmntopt(&ent, "ro") ? 1 : 0;
        break;
    }
    std::fclose(f);
    return ro;
}

// buf must hold 256 bytes. One match gives its bare name; of two the longer is taken, so mmcblk0
// and mmcblk0p1 give the partition mmcblk0p1. No match gives the stem /dev/mmcblk, and more than
// two leave buf cleared, still with result 0. -1 means that /proc/partitions could not be opened.
int disk_find_mmc_device(char* buf) {
    std::memset(buf, 0, 256);
    FILE* f = bfs::fopen("/proc/partitions", "r");
    if (!f) {
        VPRINT("fopen() ERROR NO = %d(%s).\n", errno, "/proc/partitions");
        return -1;
    }
    char line[256];
    std::string found[2];
    int count = 0;
    while (std::fgets(line, sizeof line, f)) {
        int major, minor, blocks;
        char name[128];
        if (std::sscanf(line, "%d%d%d%127s", &major, &minor, &blocks, name) != 4) continue;
        if (!std::strstr(name, "mmcblk")) continue;
        if (count < 2) found[count] = name;
        ++count;
    }
    std::fclose(f);
    if (count == 0) std::snprintf(buf, 256, "/dev/mmcblk");
    else if (count == 1) std::snprintf(buf, 256, "%s", found[0].c_str());
    else if (count == 2) std::snprintf(buf, 256, "%s", (found[0].size() > found[1].size() ? found[0] : found[1]).c_str());
    return 0;
}

int disk_release_card_stats() {
    // From here on refresh_regions returns false until the next build opens the card again.
    int fd = record().stats_fd.exchange(-1);
    if (fd >= 0) {
        dev::ioctl(fd, FFAT_IOCTL_RELEASE, nullptr);
        dev::close(fd);
    }
    return 0;
}

std::vector<disk_file_entry> disk_list_snapshot(int kind) {
    folder_list* l = list_of(kind);
    if (!l) return {};
    std::lock_guard lock(record().list_mutex);
    // A copy made under the lock, so the caller can walk it while the thread removes files.
    return {l->files.begin(), l->files.end()};
}
uint64_t disk_used_bytes(int kind) { return list_of(kind) ? list_of(kind)->used.load() : 0; }
uint64_t disk_max_bytes(int kind) { return list_of(kind) ? list_of(kind)->max.load() : 0; }
int disk_last_channels() { return record().channels; }
