// Process, memory and settings-folder utilities of frontend.
//
// Processes and memory are the host's own /proc (the process's view of its
// children); the settings folder, /tmp/SYSTEM and the card's marker files are
// board paths and go through the board files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

// 1 while the process runs: its /proc entry exists and it is not a zombie
// (ended, waiting to be reaped). 0 otherwise.
int isProcessAlive(pid_t pid);
// The same for a process whose start time was taken when it was started
// (processStartTime): a pid that the kernel gave to another process since
// is not taken for it.
int isProcessAlive(pid_t pid, uint64_t startTime);
// The start time of a process in clock ticks since boot (field 22 of
// /proc/<pid>/stat), 0 when it cannot be read.
uint64_t processStartTime(pid_t pid);

// The pid of the first process whose program name (behind the last '/' of
// its command line's first word) equals name; -1 when none.
pid_t getProcIdByName(const char* name);

// Resident and virtual size in kB of this process. 1, or 0 with both 0.
int getProcessMemory(int* rss, int* size);
// Total memory in kB; 1 when it cannot be read.
int getMemTotal();
// "VIRT : %8d KByte  RSS: %8d KByte %%MEM : %3.1f%%\n" on standard output.
void printMemoryUsage();

// Modification time of "/mnt/SD0/SYSTEM/sysenv.cfg", 0 when unreadable.
time_t getSysinfoMTime();
// 1 when the settings file's time is not later than now and not earlier
// than oldTime, else 0.
int isSysinfoModified(time_t oldTime);

// Copies "/mnt/SD0/SYSTEM" to "/tmp/SYSTEM", replacing any earlier copy.
// 0, or -1 with no copy left behind.
int backupSystemDir();
// Copies "/tmp/SYSTEM" back to "/mnt/SD0/SYSTEM" when the last backup of
// this process succeeded. 0, or -1 when there is nothing sound to restore.
int restoreSystemDir();

// Appends the tokens of text between runs of the separators to tokens.
void splitTokens(const std::string& text, std::vector<std::string>& tokens,
                 const std::string& separators);

// One formatted line to "/mnt/SD0/ver.cfg", replacing the file. 0 or -1.
int writeVersionFile(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The firmware no-erase marker "/mnt/SD0/no_erase_firmware.txt": the value
// as hexadecimal text, read back in the same base. write: 0 or -1;
// read: the value or -1.
int writeNoEraseMarker(int value);
int readNoEraseMarker();
// "%s [%s] " (local time, tag) and the message to an open log file, flushed.
void writeLogLine(FILE* file, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Recursive copy and removal of board folders (cp -a, rm -rf), used by the
// settings backup and the card clean-up. 0 or -1.
int copyBoardTree(const char* from, const char* to);
int removeBoardTree(const char* path);
