/*
 * Attaches and detaches System V shared memory segments by key, as a thin layer over shmget, shmat
 * and shmdt.
 */
#include "shm.h"

#include "log.h"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

void* get_shm(key_t key, size_t size, bool create) {
    int id = shmget(key, size, create ? (IPC_CREAT | 0666) : 0666);
    if (id < 0) {
        VLOG_ERR("shmget(%d, %zu) failed : %s\n", static_cast<int>(key), size, strerror(errno));
        return nullptr;
    }
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure as the address -1, not as null, so a null test would miss it.
    if (p == reinterpret_cast<void*>(-1)) {
        VLOG_ERR("shmat(%d) failed : %s\n", static_cast<int>(key), strerror(errno));
        return nullptr;
    }
    if (create) std::memset(p, 0, size);
    return p;
}

int put_shm(void* addr) { return addr ? shmdt(addr) : 0; }
