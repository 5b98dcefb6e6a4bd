#include "framework/ui_thread.h"

#include "common/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace gui {
namespace {

thread_local int t_treeDepth = 0;

struct Task {
    std::function<void()> fn;
    enum { Pending, Running, Done, Dropped } state = Pending;
    bool waited = false;
    std::mutex m;
    std::condition_variable cv;
};

struct Queue {
    std::mutex m;
    std::deque<std::shared_ptr<Task>> tasks;
    std::atomic<bool> owned{false};
    std::thread::id owner;  // under m
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
};

Queue& queue() {
    static Queue* q = new Queue();  // the input thread may outlive static destruction
    return *q;
}

bool is_owner() {
    Queue& q = queue();
    if (!q.owned.load()) return true;
    std::lock_guard lock(q.m);
    return !q.owned.load() || q.owner == std::this_thread::get_id();
}

void wake(Queue& q) {
    uint64_t one = 1;
    if (q.fd >= 0) (void)!::write(q.fd, &one, sizeof one);
}

void run_task(Task& t) {
    {
        std::lock_guard lock(t.m);
        if (t.state != Task::Pending) return;
        t.state = Task::Running;
    }
    t.fn();
    std::lock_guard lock(t.m);
    t.state = Task::Done;
    t.cv.notify_all();
}

}  // namespace

void TreeMutex::lock() {
    m_.lock();
    ++t_treeDepth;
}

void TreeMutex::unlock() {
    --t_treeDepth;
    m_.unlock();
}

bool TreeMutex::try_lock() {
    if (!m_.try_lock()) return false;
    ++t_treeDepth;
    return true;
}

bool TreeMutex::heldByThisThread() { return t_treeDepth > 0; }

bool onUiThread() { return is_owner(); }

bool isUiThread() {
    Queue& q = queue();
    std::lock_guard lock(q.m);
    return q.owned.load() && q.owner == std::this_thread::get_id();
}

bool invoke(const std::function<void()>& fn, int boundMs) {
    if (is_owner()) {
        fn();
        return true;
    }
    if (TreeMutex::heldByThisThread()) {
        // Waiting here would wait for a lock this thread holds. The work runs
        // here, under the tree lock, which keeps the tree consistent.
        dlog::printf(dlog::Level::Warn, "framework: UI work asked for under the tree lock, run in place\n");
        fn();
        return true;
    }
    auto t = std::make_shared<Task>();
    t->fn = fn;
    t->waited = true;
    Queue& q = queue();
    {
        std::lock_guard lock(q.m);
        if (!q.owned.load()) {
            // The UI thread stopped meanwhile: this thread owns the tree now.
            t.reset();
        } else {
            q.tasks.push_back(t);
        }
    }
    if (!t) {
        fn();
        return true;
    }
    wake(q);
    std::unique_lock lock(t->m);
    if (t->cv.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return t->state == Task::Done; }))
        return true;
    if (t->state == Task::Pending) {
        t->state = Task::Dropped;
        dlog::printf(dlog::Level::Error, "framework: UI thread busy for %d ms, work dropped\n", boundMs);
        return false;
    }
    // Started: UI work is short and never waits for other threads, so it ends.
    t->cv.wait(lock, [&] { return t->state == Task::Done; });
    return true;
}

void post(std::function<void()> fn) {
    Queue& q = queue();
    bool queued = false;
    {
        std::lock_guard lock(q.m);
        if (q.owned.load()) {
            // Also from the UI thread itself: the work runs after the
            // caller's own step, on the next turn.
            auto t = std::make_shared<Task>();
            t->fn = std::move(fn);
            q.tasks.push_back(std::move(t));
            queued = true;
        }
    }
    if (!queued) {
        fn();
        return;
    }
    wake(q);
}

namespace ui_thread {

void become() {
    Queue& q = queue();
    std::lock_guard lock(q.m);
    q.owner = std::this_thread::get_id();
    q.owned = true;
}

void leave() {
    Queue& q = queue();
    {
        std::lock_guard lock(q.m);
        q.owned = false;
        q.owner = std::thread::id();
    }
    runQueued();  // what was queued before the hand-back still runs, here
}

int wakeFd() { return queue().fd; }

void runQueued() {
    Queue& q = queue();
    if (q.fd >= 0) {
        uint64_t n;
        (void)!::read(q.fd, &n, sizeof n);
    }
    for (;;) {
        std::shared_ptr<Task> t;
        {
            std::lock_guard lock(q.m);
            if (q.tasks.empty()) return;
            t = std::move(q.tasks.front());
            q.tasks.pop_front();
        }
        run_task(*t);
    }
}

}  // namespace ui_thread
}  // namespace gui
