// Naming and closing of recordings, the announcements to frontend, and the
// start-up repair of recordings left open (module "disk/disk.vorn").
#include "recorder/disk/disk.manager.h"

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/log.h"
#include "common/msgq.h"
#include "recorder/disk/disk_internal.h"
#include "recorder/disk/disk_repair.h"
#include "recorder/encoder/encoder.data_queue.h"
#include "recorder/record/record.avi.h"
#include "recorder/system/system.io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace disk_detail;

namespace {

constexpr const char* kModule = "disk/disk.vorn";
constexpr const char* kLine55 = "=======================================================";

struct kind_messages {
    int32_t opened, closed;
};
kind_messages messages_of(int kind) {
    switch (kind) {
        case DISK_KIND_NORMAL: return {MSG_UI_REC_FILE_NOR, MSG_UI_REC_FILE_NOREND};
        case DISK_KIND_PARK: return {MSG_UI_REC_FILE_MOT, MSG_UI_REC_FILE_MOTEND};
        case DISK_KIND_EVENT:
        case DISK_KIND_MANUAL: return {MSG_UI_REC_FILE_EVT, MSG_UI_REC_FILE_EVTEND};
        default: return {0, 0};
    }
}

void announce(int32_t id, int line) {
    if (id) msgq_post(MSGQ_UI, id, 0, 0, kModule, line);
}

std::string next_name(const std::string& path);

// A name is taken when anything has it, a link leading nowhere included.
bool name_taken(const std::string& path) {
    struct stat st{};
    return bfs::lstat(path.c_str(), &st) == 0;
}


int make_name(int kind, char* buf, bool announce_it) {
    if (!buf) return 0;
    auto& r = record();
    const int n = system_detect_rear_camera() ? 2 : 1;
    r.channels = n;
    time_t t = bclock::now();
    if (kind != DISK_KIND_NORMAL) {
        // The first frame that the event file will hold.
        uint32_t first = data_queue_peek_i_time(POP_QUEUE_EVENT);
        if (first != 0) t = static_cast<time_t>(first);
    }
    struct tm tm{};
    localtime_r(&t, &tm);
    char when[32];
    std::snprintf(when, sizeof when, "%4d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::string folder = folder_path(r.root, kind);
    int len = std::snprintf(buf, DISK_NAME_SIZE, "%s/%s_%c%d.avi", folder.c_str(), when, disk_kind_letter(kind), n);
    if (len < 0 || static_cast<size_t>(len) >= DISK_NAME_SIZE) {
        buf[0] = '\0';
        return 0;
    }
    // A file of that name left open by an earlier run is never overwritten:
    // the time in the new name moves on instead.
    std::string name = buf;
    for (int i = 0; i < 3600 && !name.empty() && (name_taken(name) || name_taken(disk_closed_name(name))); ++i)
        name = next_name(name);
    if (name.empty() || name.size() >= DISK_NAME_SIZE) {
        buf[0] = '\0';
        return 0;
    }
    std::snprintf(buf, DISK_NAME_SIZE, "%s", name.c_str());
    if (announce_it) announce(messages_of(kind).opened, __LINE__);
    return 1;
}

const char* stat_error_name(int e) {
    switch (e) {
        case ENOENT: return "error ENOENT";
        case EIO: return "error EIO";
        case EACCES: return "error EACCES";
        case ENOTDIR: return "error ENOTDIR";
        case ENAMETOOLONG: return "error ENAMETOOLONG";
        case ELOOP: return "error ELOOP";
        case EOVERFLOW: return "error EOVERFLOW";
        default: return nullptr;
    }
}

int close_file(int kind, const char* op, const char* path, bool discard) {
    if (!path || !*path) return 0;
    struct stat st{};
    if (bfs::lstat(path, &st) != 0) {
        int e = errno;
        if (const char* t = stat_error_name(e)) VPRINT("%s\n", t);
        else VPRINT("error UNKNOWN(%d)\n", e);
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        // Nothing is done through a link or to a folder; the recording has
        // ended all the same, and the user interface hears of it.
        VPRINT("%s: %s is no regular file: left as it is\n", op, path);
        announce(messages_of(kind).closed, __LINE__);
        return 0;
    }
    const long size = static_cast<long>(st.st_size);
    if (size < DISK_MIN_FILE_BYTES || (kind == DISK_KIND_NORMAL && discard)) {
        if (kind == DISK_KIND_NORMAL) {
            int fd = bfs::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                (void)!::ftruncate(fd, 1024);
                ::close(fd);
            }
        }
        if (cmd::remove_file(path) != 0) {
            // The recording has ended all the same: the user interface hears
            // of it, or its indicator would stay on.
            VPRINT_ERR("%s: cannot remove %s (%s)\n", op, path, std::strerror(errno));
            announce(messages_of(kind).closed, __LINE__);
            return 0;
        }
        if (kind == DISK_KIND_PARK) VPRINT("[LINE:%4d FILE  Removed] %s(%ld) KByte\n", __LINE__, path, size / 1024);
        else VPRINT("LINE:%4d [FILE  Removed] %s(%ld) KByte\n", __LINE__, path, size / 1024);
    } else {
        std::string closed = disk_closed_name(path);
        if (closed.empty()) return 0;
        std::string used;
        if (disk_rename_no_replace(path, closed, &used) != 0) {
            VPRINT("%s file rename faileure From:%s To:%s\n", op, path, closed.c_str());
            return 0;
        }
        list_append(kind, used, static_cast<uint64_t>(size));
        VPRINT("[FILE  CLOSE] %s(%ld) KByte\n", used.c_str(), size / 1024);
    }
    announce(messages_of(kind).closed, __LINE__);
    return 1;
}

// The name with its "YYYYMMDD_HHMMSS" moved on by one second, or "".
std::string next_name(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t b = slash == std::string::npos ? 0 : slash + 1;
    if (path.size() < b + 15) return "";
    for (size_t i = 0; i < 15; ++i) {
        char c = path[b + i];
        if (i == 8 ? (c != '_' && c != '-') : (c < '0' || c > '9')) return "";
    }
    struct tm tm{};
    auto num = [&](size_t at, size_t n) { return std::stoi(path.substr(b + at, n)); };
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(9, 2);
    tm.tm_min = num(11, 2);
    tm.tm_sec = num(13, 2);
    time_t t = timegm(&tm) + 1;
    struct tm out{};
    gmtime_r(&t, &out);
    char when[32];
    std::snprintf(when, sizeof when, "%04d%02d%02d%c%02d%02d%02d", out.tm_year + 1900, out.tm_mon + 1, out.tm_mday,
                  path[b + 8], out.tm_hour, out.tm_min, out.tm_sec);
    if (std::strlen(when) != 15) return "";
    return path.substr(0, b) + when + path.substr(b + 15);
}

// An open recording name of the folder's kind: date, '-', time, '_', the
// kind's letter, the channel count, ".avi".
// MYFOLDER holds copies of every kind (and the kept copies' own letter), so
// any letter goes there.
bool is_open_recording_name(int kind, const char* name) {
    const char letter = disk_kind_letter(kind);
    if (!letter && kind != DISK_KIND_MYFOLDER) return false;
    char pattern[64];
    if (letter) std::snprintf(pattern, sizeof pattern, "^[0-9]{8}-[0-9]{6}_%c[0-9]\\.avi$", letter);
    else std::snprintf(pattern, sizeof pattern, "^[0-9]{8}-[0-9]{6}_[A-Z][0-9]\\.avi$");
    regex_t re{};
    if (::regcomp(&re, pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0) return false;
    bool ok = ::regexec(&re, name, 0, nullptr, 0) == 0;
    ::regfree(&re);
    return ok;
}

// The file begins as an AVI file, or its header was never written (the
// recorder creates a recording with a zeroed header area).
bool looks_like_recording(int fd, long size) {
    uint8_t head[2048] = {};
    size_t want = static_cast<size_t>(std::min<long>(size, 2048));
    ssize_t got = want ? ::pread(fd, head, want, 0) : 0;
    if (got < 0 || static_cast<size_t>(got) != want) return false;
    if (want >= 12 && strncasecmp(reinterpret_cast<char*>(head), "RIFF", 4) == 0 &&
        strncasecmp(reinterpret_cast<char*>(head + 8), "AVI ", 4) == 0)
        return true;
    for (size_t i = 0; i < want; ++i)
        if (head[i]) return false;
    return true;
}

// The text format value of a recording name's kind: 0 normal, 1 the others.
int text_value_of(const char* name) {
    const char* u = std::strrchr(name, '_');
    return u && (u[1] == 'N' || u[1] == 'n') ? 0 : 1;
}

const char* truncate_error_name(int e) {
    switch (e) {
        case ENOENT: return "truncate error ENOENT";
        case EIO: return "truncate error EIO";
        case EACCES: return "truncate error EACCES";
        case EFAULT: return "truncate error EFAULT";
        case ENOTDIR: return "truncate error ENOTDIR";
        case EISDIR: return "truncate error EISDIR";
        case ETXTBSY: return "truncate error ETXTBSY";
        case EROFS: return "truncate error EROFS";
        case ENAMETOOLONG: return "truncate error ENAMETOOLONG";
        case ELOOP: return "truncate error ELOOP";
        default: return nullptr;
    }
}

int alpha_sort(const struct dirent** a, const struct dirent** b) { return std::strcmp((*a)->d_name, (*b)->d_name); }

}  // namespace

int tvl_file_name_normal(char* buf) { return make_name(DISK_KIND_NORMAL, buf, true); }
int tvl_file_name_park(char* buf) { return make_name(DISK_KIND_PARK, buf, true); }
int tvl_file_name_event(char* buf) { return make_name(DISK_KIND_EVENT, buf, true); }
int tvl_file_name_manual(char* buf) { return make_name(DISK_KIND_MANUAL, buf, true); }
int disk_make_name(int kind, char* buf) { return make_name(kind, buf, false); }
void disk_announce_opened(int kind) { announce(messages_of(kind).opened, __LINE__); }

int tvl_file_created_normal(const char* path, int discard) {
    return close_file(DISK_KIND_NORMAL, "tvl_file_created_normal", path, discard != 0);
}
int tvl_file_created_motion(const char* path) { return close_file(DISK_KIND_PARK, "tvl_file_created_motion", path, false); }
int tvl_file_created_event(const char* path) { return close_file(DISK_KIND_EVENT, "tvl_file_created_event", path, false); }
int tvl_file_created_manual(const char* path) { return close_file(DISK_KIND_MANUAL, "tvl_file_created_manual", path, false); }

std::string disk_closed_name(const std::string& open_path) {
    size_t slash = open_path.rfind('/');
    size_t dash = open_path.find('-', slash == std::string::npos ? 0 : slash + 1);
    if (dash == std::string::npos) return "";
    std::string closed = open_path;
    closed[dash] = '_';
    return closed;
}

int disk_rename_no_replace(const std::string& from, const std::string& to, std::string* used_out) {
    std::string cand = to;
    for (int i = 0; i < 3600 && !cand.empty(); ++i) {
        struct stat st{};
        if (bfs::lstat(cand.c_str(), &st) != 0) {
            if (errno != ENOENT) return -1;
            if (bfs::rename(from.c_str(), cand.c_str()) != 0) return -1;
            if (used_out) *used_out = cand;
            return 0;
        }
        if (i == 0) VPRINT("%s exists: the recording gets the next free name\n", cand.c_str());
        cand = next_name(cand);
    }
    errno = EEXIST;
    return -1;
}

int DiskRecoveryFolder(const char* root, int kind) {
    int ro = disk_is_readonly();
    if (kind < DISK_KIND_NORMAL || kind > DISK_KIND_MYFOLDER) return ro;
    const std::string card = root ? root : DISK_ROOT;
    const std::string folder = folder_path(card, kind);
    if (!card_folder_ok(card, folder)) {
        // A fresh card has no folders yet: nothing to repair, nothing to say.
        struct stat st{};
        if (bfs::lstat(folder.c_str(), &st) == 0 || errno != ENOENT)
            VPRINT("%s is no folder of the card: nothing repaired\n", folder.c_str());
        return ro;
    }
    struct dirent** names = nullptr;
    int n = bfs::scandir(folder.c_str(), &names, nullptr, alpha_sort);
    if (n < 0) return ro;
    const int64_t t0 = bclock::mono_ms();
    int seen = 0;
    for (int i = 0; i < n; ++i) {
        const char* name = names[i]->d_name;
        if (!ro && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && std::strchr(name, '-') &&
            is_open_recording_name(kind, name)) {
            DiskRecoveryAVI2RebuildIndex(folder.c_str(), name);
            ro = disk_is_readonly();
            ++seen;
        }
        std::free(names[i]);
    }
    std::free(names);
    if (seen) VPRINT("%s: %d open recordings seen to in %lld ms\n", folder.c_str(), seen, static_cast<long long>(bclock::mono_ms() - t0));
    return ro;
}

int DiskRecoveryAVI2RebuildIndex(const char* folder, const char* name) {
    char path[DISK_NAME_SIZE * 2];
    int len = std::snprintf(path, sizeof path, "%s/%s", folder, name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) return 0;
    // Only a regular file of a folder inside the card is repaired: a link
    // under an open name is left alone, wherever it leads.
    std::string card = folder;
    card = card.substr(0, card.rfind('/'));
    struct stat st{};
    if (bfs::lstat(path, &st) != 0) return 0;
    if (!S_ISREG(st.st_mode) || !regular_file_in_card(card, path, &st)) {
        VPRINT("%s is no recording file of the card: left as it is\n", path);
        return 0;
    }
    long size = static_cast<long>(st.st_size);
    VPRINT("%sSTAT.SIZE= %ld B\n", kLine55, size);
    int fd = bfs::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        VPRINT("%s cannot be opened (%s): left as it is\n", path, std::strerror(errno));
        return 0;
    }
    struct stat fst{};
    if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_ino != st.st_ino || fst.st_dev != st.st_dev) {
        ::close(fd);
        VPRINT("%s changed while it was opened: left as it is\n", path);
        return 0;
    }
    if (!looks_like_recording(fd, size)) {
        ::close(fd);
        VPRINT("%s is no recording: left as it is\n", path);
        return 0;
    }
    if (size < DISK_MIN_FILE_BYTES) {
        ::close(fd);
        cmd::remove_file(path);
        cmd::sync_all();
        VPRINT("LINE:%4d [FILE  Removed] %s(%ld) KByte\n", __LINE__, path, size / 1024);
        return 0;
    }
    if (size > AVI_MAX_LEN) {
        // The recorder never writes a file this large: it is no recording of
        // ours, and cutting it to a recording's size would destroy the rest.
        ::close(fd);
        VPRINT("%s is larger than a recording (%ld KByte): left as it is\n", path, size / 1024);
        return 0;
    }
    VPRINT(" AVI RECOVERY INFO : %s \n", path);
    // Everything is read before anything is written: a file that is refused
    // stays as it was, byte for byte.
    // The tail behind the last 64 KiB boundary is cut off, unless an earlier
    // repair already ended the data with its index.
    const long cut = disk_repair_completed_end(fd, size) >= 0 ? size : size - size % 65536;
    disk_repair_plan plan;
    const int64_t t0 = bclock::mono_ms();
    disk_repair_plan_file(fd, size, cut, text_value_of(name), plan);
    if (!plan.refused.empty()) {
        ::close(fd);
        VPRINT(" AVI RECIVERY FAIL!!\n%s: %s: left as it is\n%s\n", path, plan.refused.c_str(), kLine55);
        return 0;
    }
    VPRINT("avi repair: %d front, %d rear, %d sound and %d text chunks kept; %d damaged stretches (%lld bytes) "
           "skipped; %d header fields of the recorder's own layout; %lld ms\n",
           plan.s.v1.frames, plan.s.v2.frames, plan.s.a.chunks, plan.s.t.chunks, plan.damaged,
           static_cast<long long>(plan.skipped_bytes), plan.header_fallbacks,
           static_cast<long long>(bclock::mono_ms() - t0));
    if (cut != size) {
        if (::ftruncate(fd, cut) != 0) {
            int e = errno;
            if (const char* t = truncate_error_name(e)) VPRINT("%s\n", t);
            else VPRINT("truncate error UNKNOWN(%d)\n", e);
        } else {
            size = cut;
        }
        cmd::sync_all();
        VPRINT("%sSTAT.SIZE= %ld K\n", kLine55, size / 1024);
    }
    if (disk_repair_complete(fd, plan) != 0) {
        VPRINT(" AVI RECIVERY FAIL!! (%s)\n%s\n", AVI_error_text().c_str(), kLine55);
        return 0;
    }
    VPRINT("%s\n", kLine55);
    std::string used;
    if (disk_rename_no_replace(path, disk_closed_name(path), &used) != 0)
        VPRINT("%s file rename faileure\n", "DiskRecoveryAVI2RebuildIndex");
    else
        VPRINT("Recovery OK : %s\n", used.c_str());
    return 0;
}
