// Polls a condition in 5-ms steps; true once it holds, false after ms.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace frontend_test {

inline bool waitUntil(const std::function<bool()>& f, int ms = 3000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

}  // namespace frontend_test
