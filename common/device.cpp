/*
 * Routes descriptor calls to a simulated Driver object or to the kernel. Under the simulated
 * board, open() builds a driver from the factory registered for the path and files it under a real
 * descriptor number; the other calls look that number up and fall back to the system call when it
 * is not found. One mutex guards the tables and is released before a driver's method is called, so
 * a driver may block, while the shared pointer keeps it alive if another thread closes the
 * descriptor. Such descriptors must be closed through close() here, or a reused number would still
 * reach the old driver.
 */
#include "device.h"

#include "board_clock.h"
#include "board_fs.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace dev {

// The base methods let a driver override only what it supports; this one fails as the kernel does
// for a request a device does not know.
int Driver::ioctl(unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}
void* Driver::mmap(size_t, int, int, off_t) {
    errno = ENODEV;
    return MAP_FAILED;
}
// Fits a driver whose mmap returned a real mapping; one that returns other memory must override
// this too.
int Driver::munmap(void* addr, size_t length) { return ::munmap(addr, length); }
ssize_t Driver::read(void*, size_t) {
    errno = EINVAL;
    return -1;
}
ssize_t Driver::write(const void*, size_t n) { return static_cast<ssize_t>(n); }
// Reports every requested event as ready at once, without waiting.
short Driver::poll(short events, int) { return events; }

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, Factory> factories;
    std::map<int, std::shared_ptr<Driver>> open;        // simulated fd -> driver
    // A mapping holds its own reference, so its driver outlives close() of the descriptor until
    // munmap().
    std::map<void*, std::shared_ptr<Driver>> mappings;  // address -> driver
};

Registry& registry() {
    static Registry r;
    return r;
}

std::shared_ptr<Driver> driver_of(int fd) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.open.find(fd);
    return it == r.open.end() ? nullptr : it->second;
}

// An exact path wins over a pattern. A key ending in '*' matches by prefix, so "/dev/x*" covers
// "/dev/x1" and "/dev/x". Among patterns the first in key order wins, not the longest: "/dev/a*"
// comes before "/dev/ab*". The pointer is to be used only under the lock.
const Factory* find_factory_locked(Registry& r, const std::string& path) {
    auto it = r.factories.find(path);
    if (it != r.factories.end()) return &it->second;
    for (auto& [key, f] : r.factories) {
        if (!key.empty() && key.back() == '*' &&
            path.compare(0, key.size() - 1, key, 0, key.size() - 1) == 0)
            return &f;
    }
    return nullptr;
}

}  // namespace

void register_driver(const std::string& path, Factory factory) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.factories[path] = std::move(factory);
}

int open(const char* path, int flags, mode_t mode) {
    if (bfs::simulated()) {
        auto& r = registry();
        // The factory is copied out and called without the lock, so it can use this module's
        // functions without deadlocking on the mutex.
        Factory factory;
        {
            std::lock_guard lock(r.mutex);
            if (auto f = find_factory_locked(r, path)) factory = *f;
        }
        if (factory) {
            std::unique_ptr<Driver> d = factory(path, flags);
            if (!d) {
                if (errno == 0) errno = ENODEV;
                return -1;
            }
            // A host descriptor reserves the number, so simulated and real
            // descriptors never collide.
            int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (fd < 0) return -1;
            std::lock_guard lock(r.mutex);
            r.open[fd] = std::shared_ptr<Driver>(std::move(d));
            return fd;
        }
    }
    return bfs::open(path, flags, mode);
}

int close(int fd) {
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        // The entry goes before the descriptor is closed: once closed, the number can be given to
        // another thread's open(), whose new entry a later erase would remove. A driver's
        // destructor may run here under the lock, so it must not call back into the registry.
        r.open.erase(fd);
    }
    return ::close(fd);
}

int ioctl(int fd, unsigned long request, void* arg) {
    if (auto d = driver_of(fd)) return d->ioctl(request, arg);
    return ::ioctl(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (auto d = driver_of(fd)) {
        void* p = d->mmap(length, prot, flags, offset);
        if (p != MAP_FAILED) {
            auto& r = registry();
            std::lock_guard lock(r.mutex);
            r.mappings[p] = d;
        }
        return p;
    }
    return ::mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
    std::shared_ptr<Driver> d;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        // Only the exact address that mmap() returned is found. The entry is removed before
        // unmapping because the address can be reused right after.
        auto it = r.mappings.find(addr);
        if (it != r.mappings.end()) {
            d = it->second;
            r.mappings.erase(it);
        }
    }
    if (d) return d->munmap(addr, length);
    return ::munmap(addr, length);
}

ssize_t read(int fd, void* buf, size_t n) {
    if (auto d = driver_of(fd)) return d->read(buf, n);
    return ::read(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
    if (auto d = driver_of(fd)) return d->write(buf, n);
    return ::write(fd, buf, n);
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) {
    std::vector<std::shared_ptr<Driver>> drivers(nfds);
    bool any = false;
    for (nfds_t i = 0; i < nfds; ++i) {
        drivers[i] = driver_of(fds[i].fd);
        any = any || drivers[i];
    }
    if (!any) return ::poll(fds, nfds, timeout_ms);
    if (nfds == 1) {
        // The driver does the waiting itself. An endless timeout is cut to 1000 ms, so callers
        // must expect 0 even when they passed -1.
        fds[0].revents = drivers[0]->poll(fds[0].events, timeout_ms < 0 ? 1000 : timeout_ms);
        return fds[0].revents ? 1 : 0;
    }
    // Mixed sets are rare: poll every member without waiting, in short steps.
    const int64_t deadline = bclock::mono_ms() + (timeout_ms < 0 ? 1000 : timeout_ms);
    for (;;) {
        int ready = 0;
        for (nfds_t i = 0; i < nfds; ++i) {
            if (drivers[i]) {
                fds[i].revents = drivers[i]->poll(fds[i].events, 0);
            } else {
                struct pollfd one = fds[i];
                fds[i].revents = ::poll(&one, 1, 0) > 0 ? one.revents : 0;
            }
            if (fds[i].revents) ++ready;
        }
        // The deadline is checked after a full pass, so a timeout of 0 still polls each member
        // once.
        if (ready || bclock::mono_ms() >= deadline) return ready;
        bclock::sleep_ms(5);
    }
}

}  // namespace dev
