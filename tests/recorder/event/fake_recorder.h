// The record manager's words and the capture stamp, as the event sources see
// them, set by each test.
#pragma once

#include <atomic>

struct FakeRecorder {
    std::atomic<int> status{0x01};
    std::atomic<int> mode{0x10000000};
    std::atomic<int> changing{0};
    std::atomic<int> stamps{0};
    float last_g[3] = {};
};

FakeRecorder& fake_recorder();
