// Board files: the one place that maps the board's logical paths to files.
//
// Code keeps the paths of the board ("/mnt/SD0/NORMAL/...", "/sys/devices/...",
// "/dev/ttyTCC2"). On the device BOARD_ROOT is unset and every path is used as
// given. Under the simulated board every absolute path is placed below
// BOARD_ROOT, except the process's own /proc entries and a few host device
// nodes (/dev/null, /dev/zero, /dev/urandom, /dev/random, /dev/pts/...).
// Relative paths ("./etc/...", "share/...") stay relative to the install folder.
// "." and ".." parts are folded away before a path is placed, never above the
// root.
//
// The card's folder (/mnt/SD0) holds what a FAT card holds, regular files and
// folders: under the simulated board a card path that goes through a link, or
// that names a FIFO, socket or device to read, write or list, is refused
// (ELOOP, ENXIO) with a log line. lstat, unlink, rename and mkdir still act
// on a last name that is a link, never on what it points at.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

namespace bfs {

// True when BOARD_ROOT is set (the simulated board).
bool simulated();
// The board root, or "" on the device.
const std::string& root();
// Re-reads BOARD_ROOT (tests change it between cases).
void reload_root();

// The host path of a board path.
std::string host_path(std::string_view board_path);

int open(const char* path, int flags, mode_t mode = 0);
FILE* fopen(const char* path, const char* mode);
int stat(const char* path, struct stat* st);
int lstat(const char* path, struct stat* st);
int access(const char* path, int mode);
DIR* opendir(const char* path);
int scandir(const char* path, struct dirent*** namelist,
            int (*filter)(const struct dirent*),
            int (*compar)(const struct dirent**, const struct dirent**));
int unlink(const char* path);
int rename(const char* from, const char* to);
int link(const char* from, const char* to);
int mkdir(const char* path, mode_t mode);
int rmdir(const char* path);
int truncate(const char* path, off_t length);
int statfs(const char* path, struct statfs* st);

bool exists(const char* path);
// mkdir -p.
int mkdirs(const char* path, mode_t mode = 0755);

// Whole-file helpers. read_file returns -1 when the file cannot be read.
int read_file(const char* path, std::string& out);
// Writes through a temporary file in the same folder, fsync and rename, so a
// reader never sees a half-written file. Returns 0 or -1.
int write_file_atomic(const char* path, std::string_view data);

}  // namespace bfs
