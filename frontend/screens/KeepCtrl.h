// Keeping the playing recording in MYFOLDER: the folder's scan, the free
// space of its card region, the copy, and the questions when it is full.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class PlayerCtrl;
class PopupCtrl;

namespace keep {

inline constexpr const char* kFolder = "/mnt/SD0/MYFOLDER";

// What MYFOLDER holds: the bytes of its regular files and their names in
// alphabetical order (dot-files and folders are no recordings and are left
// alone), and whether one of them has the playing file's name time.
struct Folder {
    bool listed = false;
    uint64_t usedBytes = 0;
    std::vector<std::string> files;
    bool holdsSameTime = false;
};
Folder scan(const std::string& folder, const std::string& playing);

// The kept copy's path: the base name with kind letter M, in MYFOLDER.
std::string keptPath(const std::string& path);

// The keep area in bytes: the region's clusters times the cluster size.
uint64_t areaBytes(uint64_t clusters, uint64_t clusterSize);

// Copies in process through a temporary name that is removed on any
// failure; never replaces an existing file. 0 or -1.
int copyFile(const std::string& from, const std::string& to);

enum class Answer { Yes, No, None };
enum Result { kError = -1, kNotKept = 0, kCopied = 1, kCopiedAfterEmpty = 2, kCopiedAfterReplace = 3 };

// The sequence with its questions handed in, so that it runs without the
// screen: askFull asks whether to empty the full folder (yes) or to replace
// its oldest files (no); None is a time-out or a question that could not be
// shown, and cancels. noteReplace tells the user the oldest go.
struct Env {
    std::string playing;
    std::string folder = kFolder;
    uint64_t areaBytes = 0;
    std::function<Answer()> askFull;
    std::function<void()> noteReplace;
    std::function<void(const char*)> log;
};
Result run(const Env& env);

}  // namespace keep

// The sequence for one recording with the popup service's questions; a
// failure shows the card-check popup.
keep::Result keepWithPopups(const std::string& playing, uint64_t areaBytes, PopupCtrl* popups);

// The player's keep button: the sequence for the playing recording; the
// player's keep flags follow the result.
int keepRunning(PlayerCtrl& player, PopupCtrl* popups);
