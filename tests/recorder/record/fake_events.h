#pragma once

#include <atomic>

namespace fake_events {
extern std::atomic<int> flags;     // event_get_flags()
extern std::atomic<int> end_time;  // event_get_end_time()
}  // namespace fake_events
