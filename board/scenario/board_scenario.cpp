#include "board/scenario/board_scenario.h"

#include "common/board_clock.h"
#include "common/board_fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace board_scenario {
namespace {

std::mutex g_lock;
bool g_have_start = false;
int64_t g_start_ns = 0;
std::string g_start_root;

bool parse_seconds(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || end == s.c_str() || *end != '\0' || !(v >= 0) || v > 1e9) return false;
    *out = v;
    return true;
}

void sort_by_time(std::vector<Event>& events) {
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at_s < b.at_s; });
}

}  // namespace

std::vector<Event> parse(std::string_view text, const char* origin, std::vector<std::string>* problems) {
    std::vector<Event> events;
    std::istringstream in{std::string(text)};
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        size_t hash = raw.find('#');
        if (hash != std::string::npos) raw.resize(hash);
        std::istringstream words(raw);
        std::string first;
        if (!(words >> first)) continue;  // blank or comment
        Event e;
        e.line = number;
        if (!parse_seconds(first, &e.at_s) || !(words >> e.subject)) {
            if (problems)
                problems->push_back(std::string(origin) + ":" + std::to_string(number) +
                                    ": not \"<seconds> <subject> <args...>\"");
            else
                std::fprintf(stderr, "[board] %s:%d: not \"<seconds> <subject> <args...>\", skipped\n", origin, number);
            continue;
        }
        std::string arg;
        while (words >> arg) e.args.push_back(arg);
        events.push_back(std::move(e));
    }
    return events;
}

std::vector<Event> all_events() {
    std::string text;
    if (!bfs::simulated() || bfs::read_file("/scenario", text) != 0) return {};
    std::vector<Event> events = parse(text, "scenario");
    sort_by_time(events);
    return events;
}

std::vector<Event> events_of(std::string_view subject) {
    std::vector<Event> events = all_events();
    std::erase_if(events, [&](const Event& e) { return e.subject != subject; });
    return events;
}

int64_t board_start_ns() {
    std::lock_guard lock(g_lock);
    if (g_have_start && g_start_root == bfs::root()) return g_start_ns;
    std::string text;
    int64_t start = 0;
    bool found = false;
    if (bfs::simulated() && bfs::read_file("/var/board_start", text) == 0) {
        char* end = nullptr;
        long long v = std::strtoll(text.c_str(), &end, 10);
        if (end != text.c_str() && v > 0) {
            start = v;
            found = true;
        }
    }
    if (!found) start = bclock::mono_ns();
    g_have_start = true;
    g_start_ns = start;
    g_start_root = bfs::root();
    return start;
}

double elapsed_s() {
    // The start first: without a start file the first call fixes it now.
    int64_t start = board_start_ns();
    return static_cast<double>(bclock::mono_ns() - start) / 1e9;
}

bool sleep_until(double at_s, const std::atomic<bool>* stop) {
    for (;;) {
        if (stop && stop->load()) return false;
        double left = at_s - elapsed_s();
        if (left <= 0) return true;
        int64_t ms = static_cast<int64_t>(std::min(left, 0.05) * 1000.0) + 1;
        bclock::sleep_ms(ms);
    }
}

int mark_board_start() {
    if (!bfs::simulated()) return -1;
    if (bfs::mkdirs("/var") != 0) return -1;
    int64_t now = bclock::mono_ns();
    if (bfs::write_file_atomic("/var/board_start", std::to_string(now) + "\n") != 0) return -1;
    std::lock_guard lock(g_lock);
    g_have_start = true;
    g_start_ns = now;
    g_start_root = bfs::root();
    return 0;
}

}  // namespace board_scenario
