// Named events with string properties.
//
// An event is delivered synchronously, on the thread that sends it, to every
// active signup that subscribed a name the event's name begins with
// ("VORNINPUTEVENT" receives "VORNINPUTEVENT.RECORDER").
#pragma once

#include <map>
#include <sigc++/sigc++.h>
#include <string>
#include <vector>

class MMSEvent {
public:
    explicit MMSEvent(std::string heading = "");
    virtual ~MMSEvent() = default;

    void setHeading(const std::string& heading) { heading_ = heading; }
    const std::string& getHeading() const { return heading_; }
    void setData(const std::string& key, const std::string& value) { data_[key] = value; }
    // "" when the property is not set.
    std::string getData(const std::string& key) const;
    bool hasData(const std::string& key) const { return data_.count(key) != 0; }
    // Delivers the event to every matching signup; returns how many received it.
    int send();

private:
    std::string heading_;
    std::map<std::string, std::string> data_;
};

class MMSEventSignup {
public:
    explicit MMSEventSignup(std::string identity = "");
    ~MMSEventSignup();
    MMSEventSignup(const MMSEventSignup&) = delete;
    MMSEventSignup& operator=(const MMSEventSignup&) = delete;

    // Subscribes a name prefix.
    void add(const std::string& name);
    // Activates the signup; from now on matching events reach the signal.
    void executeSignup();
    // Deactivates it.
    void cancelSignup();
    bool matches(const std::string& heading) const;

    sigc::signal<void, MMSEvent*>& getSignal() { return signal_; }
    const std::string& getIdentity() const { return identity_; }

private:
    std::string identity_;
    std::vector<std::string> names_;
    sigc::signal<void, MMSEvent*> signal_;
    bool active_ = false;
};
