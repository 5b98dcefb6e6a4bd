// Scripted stand-in for frontend's side of queue A, used by the launcher
// until frontend exists and by the end-to-end tests: it creates the shared
// memory that frontend creates before it starts the recorder, sends the
// configuration burst and MSG_UI_CFG_COMPLETE in frontend's order, reads the
// recorder's answers on MSGQ_UI and asks for the shutdown with
// MSG_POWER_OFF_ALL_INSTANTLY.
#pragma once

#include "common/msgq.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace board_ui_peer {

// The rear camera's power switch, which frontend turns on before it starts
// the recorder.
inline constexpr const char* kRearCameraPower = "/sys/devices/platform/vorn-gpio/rcamenable";

// The values frontend sends from its default settings.
struct Settings {
    int time_zone = 83;
    bool gsensor_debug = false;
    bool gps_debug = false;
    int park_2ch = 1;
    int front_fps = 30;
    int rear_fps = 30;
    int camera_count = 1;
    int acc = 1;
    int motion = 3;
    int park_sensitivity = 2;
    int drive_sensitivity = 2;
    int roi_top = 136;
    int roi_bottom = 206;
    int roi_left = 100;
    int roi_right = 300;
    int left_offset = 5;
    int right_offset = 5;
    int ldws_enable = 0;
};

// The burst in frontend's order (17 messages, 19 with both debug switches).
std::vector<msgq_message> burst(const Settings& s);

// Creates the overlay (key 1577, 36 bytes) and lane-result (key 1588, 372
// bytes) segments. Returns 0 or -1.
int create_segments();
// Drops what waits for MSGQ_UI, sends the burst. Returns the number of
// failed sends.
int send_burst(const Settings& s);
int send_complete();
int send_power_off_instantly();

// Receives from MSGQ_UI until id arrives or timeout_ms passes; every other
// record is handed to on_other. Returns true when id came.
bool wait_for(int32_t id, int timeout_ms, msgq_message* out = nullptr,
              const std::function<void(const msgq_message&)>& on_other = {});

// The recorder's records to MSGQ_UI, received on a thread of their own the
// moment they come, each handed to on_message there. The thread sleeps in
// the queue between records.
class Receiver {
public:
    using Fn = std::function<void(const msgq_message&)>;
    explicit Receiver(Fn on_message);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Waits up to timeout_ms for id to have come (since the start). True
    // with its last record when it did.
    bool wait_for(int32_t id, int timeout_ms, msgq_message* out = nullptr);
    // Ends the thread (the destructor does it too).
    void stop();

private:
    void run();

    Fn on_message_;
    std::mutex mutex_;
    std::condition_variable came_;
    std::map<int32_t, msgq_message> seen_;  // the last record of each id
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// "2001 MSG_UI_RECORDER_INITIALIZE value=0".
std::string describe(const msgq_message& m);

}  // namespace board_ui_peer
