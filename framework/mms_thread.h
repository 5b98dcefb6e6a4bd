// Named worker threads: derive, implement threadMain, start.
#pragma once

#include <atomic>
#include <string>
#include <thread>

class MMSThread {
public:
    // priority and detach are kept for the callers' sake; every thread runs at
    // the process's priority. A detached thread is never joined.
    explicit MMSThread(std::string identity = "MMSThread", int priority = 0, bool detach = false);
    virtual ~MMSThread();
    MMSThread(const MMSThread&) = delete;
    MMSThread& operator=(const MMSThread&) = delete;

    // Starts threadMain on a new thread. False when it is running already or
    // the thread cannot be created.
    virtual bool start();
    // True from start until threadMain has returned.
    virtual bool isRunning() const { return running_.load(); }
    // Waits for threadMain to return (not for detached threads).
    void join();
    const std::string& getIdentity() const { return identity_; }

protected:
    virtual void threadMain() = 0;

private:
    std::string identity_;
    bool detach_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};
