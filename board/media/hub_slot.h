// The one hub of a stand-in driver in this process: every open of the device
// shares it while any user holds it, and the next open after the last user
// made a new one. The slot itself is kept until the process ends, so a
// driver thread still running at exit never meets a destroyed mutex.
#pragma once

#include <memory>
#include <mutex>

namespace board_media {

template <class Hub>
class HubSlot {
public:
    static HubSlot& instance() {
        static HubSlot* s = new HubSlot;
        return *s;
    }
    std::shared_ptr<Hub> current() {
        std::lock_guard lock(mutex_);
        return hub_.lock();
    }
    // The running hub, or a new one from make (a null result is not kept).
    template <class Make>
    std::shared_ptr<Hub> acquire(Make make) {
        std::lock_guard lock(mutex_);
        auto hub = hub_.lock();
        if (!hub) {
            hub = make();
            if (hub) hub_ = hub;
        }
        return hub;
    }

private:
    std::mutex mutex_;
    std::weak_ptr<Hub> hub_;
};

}  // namespace board_media
