#include "framework/mms_thread.h"

#include <pthread.h>
#include <system_error>

MMSThread::MMSThread(std::string identity, int /*priority*/, bool detach)
    : identity_(std::move(identity)), detach_(detach) {}

MMSThread::~MMSThread() {
    // A running thread still uses the derived object; controllers that own
    // threads live for the whole program, so this only matters in tests.
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

bool MMSThread::start() {
    if (running_.exchange(true)) return false;
    if (thread_.joinable()) thread_.join();
    try {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), identity_.substr(0, 15).c_str());
            threadMain();
            running_.store(false);
        });
    } catch (const std::system_error&) {
        running_.store(false);
        return false;
    }
    if (detach_) thread_.detach();
    return true;
}

void MMSThread::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}
