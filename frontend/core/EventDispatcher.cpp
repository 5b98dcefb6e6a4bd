#include "EventDispatcher.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "framework/mms_event.h"
#include "frontend/core/BaseCtrl.h"

void EventDispatcher::dispatch(MMSEvent* event) {
    const std::string what = event ? event->getHeading() : std::string("(none)");
    if (owner_.load() == std::this_thread::get_id()) {
        // A handler posting on its own thread would wait for itself.
        ULOG("SysCtrl", "%s posted inside a dispatch on the same thread: dropped", what.c_str());
        return;
    }
    const int64_t until = bclock::mono_ms() + lockWaitMs;
    while (!mutex_.try_lock()) {
        if (bclock::mono_ms() >= until) {
            ULOG("SysCtrl", "dispatch busy for %d ms: %s dropped", lockWaitMs, what.c_str());
            return;
        }
        bclock::sleep_ms(1);
    }
    owner_.store(std::this_thread::get_id());
    busy_.store(true);
    if (t_.dispatching) t_.dispatching(true);
    if (event) route(event);
    if (t_.dispatching) t_.dispatching(false);
    busy_.store(false);
    owner_.store(std::thread::id());
    mutex_.unlock();
}

void EventDispatcher::route(MMSEvent* event) {
    const std::string& name = event->getHeading();
    BaseCtrl* browser = t_.browser ? t_.browser() : nullptr;
    BaseCtrl* live = t_.live ? t_.live() : nullptr;
    // A copy, so a screen that registers itself meanwhile never moves the
    // vector under the walk.
    const std::vector<BaseCtrl*> list = t_.list ? *t_.list : std::vector<BaseCtrl*>{};

    if (name == "VORNINPUTEVENT.TIMEOUT") {
        if (browser && browser->timeOutEventMark == TIMEOUT_EVENT_MARK) browser->runTimeOutEvent();
        if (live) live->runTimeOutEvent();
    } else if (name == "VORNINPUTEVENT.MODE") {
        if (t_.touchPower) t_.touchPower(false);
        if (t_.screenTransition) t_.screenTransition(true);
        if (browser && browser->timeOutEventMark == TIMEOUT_EVENT_MARK) browser->runTimeOutEvent();
        if (live) live->runTimeOutEvent();
        // Each closing screen takes the top window layer off the stack and
        // frees its own windows; a screen registers before the screens it
        // creates and opens above itself, so the list is walked from its end
        // and no layer left below keeps a window an earlier closing freed.
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if (*it && (*it)->timeOutEventMark == TIMEOUT_EVENT_MARK) (*it)->runTimeOutEvent();
        if (t_.screenTransition) t_.screenTransition(false);
        if (t_.touchPower) t_.touchPower(true);
    } else if (name == "VORNINPUTEVENT.RECORDER") {
        const std::string status = event->getData("status");
        const std::string value = event->getData("value");
        for (BaseCtrl* c : list)
            if (c && c->recordEventMark == RECORD_EVENT_MARK) c->runRecordEvent(status, value);
        if (live && live->recordEventMark == RECORD_EVENT_MARK) live->runRecordEvent(status, value);
    } else if (name == "VORNINPUTEVENT.PLAYER") {
        for (BaseCtrl* c : list)
            if (c && c->playerEventMark == PLAYER_EVENT_MARK)
                c->runRecordEvent(event->getData("status"), event->getData("value"));
    } else if (name == "VORNINPUTEVENT.SHUTDOWN") {
        for (BaseCtrl* c : list)
            if (c && c->shutDownEventMark == SHUTDOWN_EVENT_MARK) c->runShutDownEvent();
    } else if (name == "VORNINPUTEVENT.PARKSHUTDOWN") {
        if (t_.parkShutdown) t_.parkShutdown();
    }
    // LDWS, MICOM and anything else: nothing.
}
