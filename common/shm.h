// System V shared memory of the programs (keys 1577, 1588, 1234).
#pragma once

#include <cstddef>
#include <sys/types.h>

inline constexpr key_t SHM_KEY_OVERLAY = 1577;
inline constexpr key_t SHM_KEY_LDWS = 1588;
inline constexpr key_t SHM_KEY_RTSP = 1234;

// Gets the segment of the key and size and attaches it. The creating side
// (create = true) passes IPC_CREAT | 0666 and zero-fills the segment; the
// attaching side passes 0666 alone and fails when the segment is missing.
// Returns the address or nullptr (logged).
void* get_shm(key_t key, size_t size, bool create);
int put_shm(void* addr);
