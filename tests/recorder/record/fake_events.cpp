// The event manager as the record manager and the writers see it, driven by
// the tests.
#include "fake_events.h"

namespace fake_events {
std::atomic<int> flags{0};
std::atomic<int> end_time{0};
}  // namespace fake_events

int event_get_flags() { return fake_events::flags.load(); }
int event_get_end_time() { return fake_events::end_time.load(); }
