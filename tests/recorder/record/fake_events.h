#pragma once

#include <atomic>

namespace fake_events {
extern std::atomic<int> flags;     // event_get_flags()
extern std::atomic<int> end_time;  // event_get_end_time()
extern std::atomic<int> gsensor_cleared;  // calls of gsensor_clear_trigger_time()
extern std::atomic<int> motion_cleared;   // calls of motion_clear_trigger_time()
}  // namespace fake_events
