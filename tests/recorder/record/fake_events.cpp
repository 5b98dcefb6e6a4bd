// The event manager as the record manager and the writers see it, driven by
// the tests.
#include "fake_events.h"

namespace fake_events {
std::atomic<int> flags{0};
std::atomic<int> end_time{0};
std::atomic<int> gsensor_cleared{0};
std::atomic<int> motion_cleared{0};
}  // namespace fake_events

int event_get_flags() { return fake_events::flags.load(); }
int event_get_end_time() { return fake_events::end_time.load(); }
void gsensor_clear_trigger_time() { ++fake_events::gsensor_cleared; }
void motion_clear_trigger_time() { ++fake_events::motion_cleared; }
