/*
 * Delivers named events to the signups whose subscribed prefixes match. One process-wide registry
 * holds the active signups, and its mutex also covers changes to their names and active flags.
 * send collects the matching signals under that lock and emits them after releasing it, so a
 * handler may add, activate or cancel signups without deadlocking.
 */
#include "framework/mms_event.h"

#include <algorithm>
#include <mutex>

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<MMSEventSignup*> signups;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

MMSEvent::MMSEvent(std::string heading) : heading_(std::move(heading)) {}

std::string MMSEvent::getData(const std::string& key) const {
    auto it = data_.find(key);
    return it == data_.end() ? std::string() : it->second;
}

int MMSEvent::send() {
    // Copies of the signals keep their slots alive even when a handler
    // cancels a signup while the event is delivered.
    std::vector<sigc::signal<void, MMSEvent*>> targets;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (auto* s : r.signups)
            if (s->matches(heading_)) targets.push_back(s->getSignal());
    }
    for (auto& sig : targets) sig.emit(this);
    // Counts matching signups, including one whose signal has no handler connected.
    return static_cast<int>(targets.size());
}

MMSEventSignup::MMSEventSignup(std::string identity) : identity_(std::move(identity)) {}

MMSEventSignup::~MMSEventSignup() { cancelSignup(); }

void MMSEventSignup::add(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    names_.push_back(name);
}

void MMSEventSignup::executeSignup() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A second activation must not add the pointer again, or each event would arrive twice.
    if (active_) return;
    active_ = true;
    r.signups.push_back(this);
}

void MMSEventSignup::cancelSignup() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!active_) return;
    active_ = false;
    r.signups.erase(std::remove(r.signups.begin(), r.signups.end(), this), r.signups.end());
}

// Called with the registry lock held (from send) or by the owner.
bool MMSEventSignup::matches(const std::string& heading) const {
    // The first match decides, so a signup with both "A" and "A.B" gets "A.B.C" once. An empty
    // name matches every heading.
    for (const auto& n : names_)
        if (heading.compare(0, n.size(), n) == 0) return true;
    return false;
}
