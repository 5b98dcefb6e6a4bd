// Keeps signal connections so that an owner can cut all of them at once.
#pragma once

#include <mutex>
#include <sigc++/sigc++.h>
#include <vector>

namespace gui {

// Copies of sigc::connection refer to the same link, so the caller may still cut a single one
// through the value add returns.
class SignalTracker {
public:
    SignalTracker() = default;
    SignalTracker(const SignalTracker&) = delete;
    SignalTracker& operator=(const SignalTracker&) = delete;
    ~SignalTracker() { disconnectAll(); }

    sigc::connection add(sigc::connection c) {
        std::lock_guard lock(mutex_);
        connections_.push_back(c);
        return c;
    }
    void disconnectAll() {
        // The list is swapped out first, so slots are disconnected with the mutex free and may
        // call add or size without deadlock.
        std::vector<sigc::connection> cs;
        {
            std::lock_guard lock(mutex_);
            cs.swap(connections_);
        }
        for (auto& c : cs) c.disconnect();
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<sigc::connection> connections_;
};

}  // namespace gui
