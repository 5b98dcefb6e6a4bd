// The production-test screen: a checklist of the front sensor, program and
// microcontroller versions, acceleration sensor, ACC line, temperature and
// GPS time, with an audio loop-back test and a power-off button. Created by
// main instead of the system controller when the card holds PRODUCT.cfg.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "common/board_clock.h"
#include "framework/mms_thread.h"
#include "frontend/core/BaseCtrl.h"
#include "frontend/product/GpsClockTest.h"
#include "frontend/product/ProductLink.h"
#include "frontend/product/RequestHandOff.h"

// A worker of the screen: one body on its own thread.
class ProductWorker : public MMSThread {
public:
    explicit ProductWorker(std::function<void()> body) : MMSThread("MMSThread"), body_(std::move(body)) {}

protected:
    void threadMain() override { body_(); }

private:
    std::function<void()> body_;
};

// Its own thread runs the microcontroller link.
class ProductCtrl : public BaseCtrl, public MMSThread {
public:
    ProductCtrl();

    void createTimer() override;
    void runHandleInput() override;
    void restartInputTimer() override;
    void reservedSlot3() override {}
    void reservedSlot4() override {}
    void runRecordEvent(std::string, std::string) override {}
    void runTimeOutEvent() override {}
    bool init() override;
    bool loadDialog() override;
    void show(bool on) override;
    bool release() override { return true; }
    bool loadingCurrentWindows() override { return true; }

    // A status refresh from the link (code 1): waits up to about 255 ms for
    // the screen to be idle, else drops it.
    void requestRefresh(int code);
    bool productWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event);

    // Sets up the acceleration sensor once; true on success.
    static bool setupAccelerometer();

    ProductLink& link() { return link_; }
    gui::Window* window() const { return productWindow_; }

protected:
    void threadMain() override;

private:
    void setLabel(gui::Widget* w, const std::string& text);
    void setLabelColor(gui::Widget* w, gui::Color c);
    void setShown(gui::Widget* w);
    void productCheckTimeOut();
    void audioTest();

    RequestHandOff handOff_;

    gui::Window* mainWindow_ = nullptr;
    gui::Window* productWindow_ = nullptr;
    std::atomic<bool> clockSet_{false};
    MMSTimer* inputTimer_ = nullptr;
    MMSTimer* refreshTimer_ = nullptr;

    gui::Widget *cam_ = nullptr, *camLabel_ = nullptr, *version_ = nullptr, *versionLabel_ = nullptr,
                *m3versionLabel_ = nullptr, *times_ = nullptr, *timesLabel_ = nullptr, *audio_ = nullptr,
                *audioLabel_ = nullptr, *gsensor_ = nullptr, *volt_ = nullptr, *voltLabel_ = nullptr,
                *temp_ = nullptr, *tempLabel_ = nullptr, *exit_ = nullptr, *time_ = nullptr, *timeLabel_ = nullptr;

    ProductLink link_;
    GpsClockTest gps_;
    std::atomic<bool> stop_{false};
    // The first status check and the GPS clock test, each 100 ms after the
    // screen is up.
    ProductWorker checkThread_{[this] {
        bclock::sleep_ms(100);
        productCheckTimeOut();
    }};
    ProductWorker gpsThread_{[this] {
        bclock::sleep_ms(100);
        gps_.run(stop_);
    }};
};
