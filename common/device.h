// Device access: how the platform layer and the framework reach device nodes.
//
// On the device every call goes to the kernel. Under the simulated board the
// board's device paths that have a stand-in driver registered (capture,
// encoder, decoder, display multiplexer, frame buffer, the card's region
// requests on /mnt/SD0, ...) are served by that driver in this process; any
// other path is opened as a board file (a FIFO, a pseudo-terminal link, a
// plain file under BOARD_ROOT). Drivers are chosen by path, never by request
// number, because several devices share request numbers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/types.h>

namespace dev {

// One open instance of a stand-in driver. Return values follow the system
// calls: -1 with errno set on failure.
class Driver {
public:
    virtual ~Driver() = default;
    virtual int ioctl(unsigned long request, void* arg);
    virtual void* mmap(size_t length, int prot, int flags, off_t offset);
    virtual int munmap(void* addr, size_t length);
    virtual ssize_t read(void* buf, size_t n);
    virtual ssize_t write(const void* buf, size_t n);
    // Returns the subset of events that are ready now, waiting at most
    // timeout_ms (negative: no limit is not supported, treated as 1000 ms).
    virtual short poll(short events, int timeout_ms);
};

using Factory = std::function<std::unique_ptr<Driver>(const std::string& path, int flags)>;

// Registers a stand-in for one board path (or, with a trailing '*', every
// path with that prefix). Only used under the simulated board.
void register_driver(const std::string& path, Factory factory);

int open(const char* path, int flags, mode_t mode = 0);
int close(int fd);
int ioctl(int fd, unsigned long request, void* arg);
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, size_t length);
ssize_t read(int fd, void* buf, size_t n);
ssize_t write(int fd, const void* buf, size_t n);
int poll(struct pollfd* fds, nfds_t nfds, int timeout_ms);

// Keeps a driver registered from a static object in the board's drivers.
struct Registrar {
    Registrar(const std::string& path, Factory factory) { register_driver(path, std::move(factory)); }
};

}  // namespace dev
