/*
 * Copies the playing recording into the keep folder, provided it fits in a fixed byte budget on
 * the card. keepRunning works out the budget and passes it to keepWithPopups, which wires the
 * popup questions into an Env and calls keep::run. That sequence scans the folder, refuses what is
 * already kept, makes room if the user agrees, and hands the data to copyFile. The folder is
 * scanned again after deletions, so decisions rest on what is really on the card. The result
 * travels back up as a number, where a value above zero means a copy was made.
 */
#include "frontend/screens/KeepCtrl.h"

#include "common/board_fs.h"
#include "common/log.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"
#include "frontend/screens/BrowserCtrl.h"
#include "frontend/screens/PlayerCtrl.h"
#include "frontend/screens/PopupCtrl.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#define KLOG(fmt, ...) ::dlog::ui_printf("PlayerCtrl", __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace keep {

namespace {

std::string baseName(const std::string& p) {
    auto s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// Names shorter than four characters are refused first, since the size subtraction would otherwise
// wrap. The cast to unsigned char matters because tolower is undefined for negative char values.
bool endsWithAvi(const std::string& n) {
    if (n.size() < 4) return false;
    std::string e = n.substr(n.size() - 4);
    for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e == ".avi";
}

// Returns null for codes without a text, which tells scan to print the number instead.
const char* errnoName(int e) {
    switch (e) {
    case ENOENT: return "error ENOENT\n";
    case EIO: return "error EIO\n";
    case EACCES: return "error EACCES\n";
    case ENOTDIR: return "error ENOTDIR\n";
    case ENAMETOOLONG: return "error ENAMETOOLONG\n";
    case ELOOP: return "error ELOOP\n";
    case EOVERFLOW: return "error EOVERFLOW\n";
    default: return nullptr;
    }
}

// Gives 0 when stat fails, so run treats an unreadable recording like an empty one and stops with
// kError.
uint64_t fileSize(const std::string& p) {
    struct stat st {};
    return bfs::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

Folder scan(const std::string& folder, const std::string& playing) {
    Folder f;
    time_t playTime = 0;
    // Without a readable time in the playing name, playTime means nothing, so this flag switches
    // the comparison below off.
    const bool playTimeOk = browser::getFileNameTime(baseName(playing), playTime);
    struct dirent** names = nullptr;
    const int n = bfs::scandir(folder.c_str(), &names, nullptr, alphasort);
    if (n < 0) return f;
    f.listed = true;
    for (int i = 0; i < n; ++i) {
        // The name is copied before its entry is freed; scandir allocates each entry and the array
        // separately, so both need a free.
        const std::string entry = names[i]->d_name;
        std::free(names[i]);
        if (entry.empty() || entry[0] == '.') continue;
        struct stat st {};
        const std::string path = folder + "/" + entry;
        // lstat does not follow symbolic links, so a link fails the regular-file test below and
        // its target is not counted.
        if (bfs::lstat(path.c_str(), &st) != 0) {
            if (const char* e = errnoName(errno)) ::dlog::ui_printf("", "KeepDirLoading", __LINE__, "%s", e);
            else ::dlog::ui_printf("", "KeepDirLoading", __LINE__, "error UNKNOWN(%d)\n", errno);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        f.usedBytes += static_cast<uint64_t>(st.st_size);
        f.files.push_back(entry);
        time_t t = 0;
        if (playTimeOk && browser::getFileNameTime(entry, t) && t == playTime) f.holdsSameTime = true;
    }
    std::free(names);
    return f;
}

std::string keptPath(const std::string& path) {
    std::string b = baseName(path);
    // Each pattern and its replacement are two characters long, so stepping on by 2 lands just
    // past the replaced pair. For example, 20240101_120000_N2.avi becomes 20240101_120000_M2.avi.
    for (const char* k : {"_N", "_P", "_E", "_A", "_n", "_p", "_e", "_a"}) {
        for (size_t at = b.find(k); at != std::string::npos; at = b.find(k, at + 2)) b.replace(at, 2, "_M");
    }
    return std::string(kFolder) + "/" + b;
}

uint64_t areaBytes(uint64_t clusters, uint64_t clusterSize) { return clusters * clusterSize; }

int copyFile(const std::string& from, const std::string& to) {
    // The data is written under a temporary name, so the final name appears only once the content
    // is complete and flushed.
    const std::string tmp = to + ".part";
    const int in = bfs::open(from.c_str(), O_RDONLY);
    if (in < 0) return -1;
    const int out = bfs::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (out < 0) {
        ::close(in);
        return -1;
    }
    bool ok = true;
    // Static storage keeps the 64 KB off the stack, and thread_local gives each thread its own
    // buffer.
    static thread_local char buf[1 << 16];
    for (;;) {
        const ssize_t r = ::read(in, buf, sizeof buf);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // write may accept fewer bytes than asked, so the loop continues from the offset reached
        // until the whole block is out.
        for (ssize_t done = 0; done < r;) {
            const ssize_t w = ::write(out, buf + done, static_cast<size_t>(r - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    ::close(in);
    // Write errors can surface as late as fsync or close, so both must succeed before the final
    // name is created.
    if (::fsync(out) != 0) ok = false;
    if (::close(out) != 0) ok = false;
    // link refuses an existing name: a kept copy is never replaced.
    if (ok && bfs::link(tmp.c_str(), to.c_str()) != 0) ok = false;
    // Runs on success too: after the link, the data lives on under the final name.
    bfs::unlink(tmp.c_str());
    return ok ? 0 : -1;
}

Result run(const Env& env) {
    auto log = [&](const char* s) {
        if (env.log) env.log(s);
    };
    if (env.playing.find("_M") != std::string::npos) {
        log("KEEPED File");
        return kNotKept;
    }
    Folder f = scan(env.folder, env.playing);
    const std::string target = env.folder + "/" + baseName(keptPath(env.playing));
    if (f.holdsSameTime || bfs::exists(target.c_str())) {
        log("is Keeped file");
        return kNotKept;
    }
    const uint64_t size = fileSize(env.playing);
    // Checked before any question or deletion, so a recording larger than the whole area costs no
    // kept copies.
    if (size == 0 || env.areaBytes == 0 || size > env.areaBytes) {
        log("does not fit the keep area");
        return kError;
    }
    // The comparison avoids an unsigned wrap when the folder already holds more than the area.
    auto freeBytes = [&](const Folder& g) { return env.areaBytes > g.usedBytes ? env.areaBytes - g.usedBytes : 0; };
    auto copy = [&](Result r) {
        if (copyFile(env.playing, target) != 0) {
            log("copy failed");
            return kError;
        }
        ::sync();
        return r;
    };
    // The comparison is strict: with an area of 100 and 60 used, a size of 39 is copied at once,
    // while 40 leads to the question.
    if (size < freeBytes(f)) return copy(kCopied);
    const Answer a = env.askFull ? env.askFull() : Answer::None;
    if (a == Answer::None) {
        log("keep cancelled");
        return kNotKept;
    }
    if (a == Answer::Yes) {
        log("Delete MYFOLDER File starting ...");
        for (const auto& n : f.files)
            if (endsWithAvi(n)) bfs::unlink((env.folder + "/" + n).c_str());
        ::sync();
        // Files without the avi ending, and those that could not be deleted, still take up space,
        // so the room is measured again.
        f = scan(env.folder, env.playing);
        if (size >= freeBytes(f)) {
            log("still no room");
            return kError;
        }
        return copy(kCopiedAfterEmpty);
    }
    if (env.noteReplace) env.noteReplace();
    // Removes one file per pass in name order, which is time order for names that start with the
    // date. With an area of 100, 90 used and a size of 25, removing two files of 10 raises the
    // free space from 10 to 30 and ends the loop.
    while (size >= freeBytes(f)) {
        if (f.files.empty()) {
            log("no entry left to remove");
            return kError;
        }
        const std::string oldest = env.folder + "/" + f.files.front();
        if (bfs::unlink(oldest.c_str()) != 0) {
            log("cannot remove the oldest copy");
            return kError;
        }
        ::sync();
        f = scan(env.folder, env.playing);
    }
    return copy(kCopiedAfterReplace);
}

}  // namespace keep

namespace {

// Falls back to the file system's block size when the card reports no cluster size. A result of 0
// makes the area 0, which run answers with kError.
uint64_t clusterBytes() {
    if (uint32_t c = getCardClusterSize()) return c;
    struct statfs st {};
    if (bfs::statfs("/mnt/SD0", &st) == 0 && st.f_bsize > 0) return static_cast<uint64_t>(st.f_bsize);
    return 0;
}

bool waitPopup(PopupCtrl* p) {
    for (int i = 0; i < 3000 && p->isPopupActive(); ++i) {
    }
    return !p->isPopupActive();
}

}  // namespace

keep::Result keepWithPopups(const std::string& playing, uint64_t areaBytes, PopupCtrl* popups) {
    keep::Env env;
    env.playing = playing;
    env.areaBytes = areaBytes;
    env.log = [](const char* s) { KLOG("%s", s); };
    env.askFull = [popups] {
        if (!popups) return keep::Answer::None;
        popups->showWindow(false, false);
        if (!popups->popup_keep_full(10)) return keep::Answer::None;
        if (!waitPopup(popups)) return keep::Answer::None;
        popups->showWindow(false, true);
        // With neither button released the answer is None, which cancels without deleting
        // anything.
        if (popups->isYesReleased()) return keep::Answer::Yes;
        if (popups->isNoReleased()) return keep::Answer::No;
        return keep::Answer::None;
    };
    env.noteReplace = [popups] {
        if (!popups) return;
        popups->popup_keep_replace(2);
        waitPopup(popups);
        popups->showWindow(false, true);
        popups->showloadingWindow(30);
    };
    const keep::Result r = keep::run(env);
    if (r > 0) {
        KLOG("Complete MYFOLDER : %s ==> %s", env.playing.c_str(), keep::keptPath(env.playing).c_str());
    } else if (r == keep::kError && popups) {
        // Only kError brings up the card popup; kNotKept ends without one.
        popups->showWindow(false, false);
        popups->popup_check_mmc(2);
    }
    return r;
}

int keepRunning(PlayerCtrl& player, PopupCtrl* popups) {
    // The keep region's size is read from the card once.
    if (g_sysStat.keepRegionSize == 0) g_sysStat.keepRegionSize = static_cast<int32_t>(getKeepRegionClusters());
    const uint64_t area = keep::areaBytes(static_cast<uint64_t>(g_sysStat.keepRegionSize.load()), clusterBytes());
    const keep::Result r = keepWithPopups(player.getCurrentPath(), area, popups);
    // kError matches neither branch, so both player flags keep their earlier values.
    if (r == keep::kNotKept) {
        player.foundInKeepFolder = false;
    } else if (r > 0) {
        player.foundInKeepFolder = true;
        player.isKept = true;
    }
    lcdRefresh();
    return r;
}
