/*
 * Reads timed events from the scenario text and keeps two clocks for them: board time, counted
 * from a shared start moment, and scenario time, which stands still at each wait line until its
 * hold ends. HoldWatch decides from printed lines when holds end and writes those moments to
 * /var/scenario_resumed. scenario_s reads them back through a cache that follows changes in the
 * scenario file, and scenario_time and board_time_of convert between the clocks. The start is
 * cached per board root, so mark_board_start should run before other processes ask for it.
 */
#include "board/scenario/board_scenario.h"

#include "common/board_clock.h"
#include "common/board_fs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

namespace board_scenario {
namespace {

// Guards the three values below. The cached start holds only for the root it was taken under; a
// changed root makes board_start_ns look again.
std::mutex g_lock;
bool g_have_start = false;
int64_t g_start_ns = 0;
std::string g_start_root;

bool parse_seconds(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // Writing the test as !(v >= 0) also turns away NaN, which would break the ordering used by
    // the sorts; the upper bound turns away infinity.
    if (errno != 0 || end == s.c_str() || *end != '\0' || !(v >= 0) || v > 1e9) return false;
    *out = v;
    return true;
}

void sort_by_time(std::vector<Event>& events) {
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at_s < b.at_s; });
}

// The holds of the board's scenario and the moments they ended, as this
// process last read them. Kept until the process ends (drawing threads of
// the stand-ins may outlive static objects).
struct Holds {
    std::mutex mutex;
    std::string root;
    int64_t start_ns = 0;
    // -1 stands for no scenario file, which keeps it apart from an empty one of size 0.
    off_t size = -1;
    timespec mtime{};
    int64_t scenario_checked_ns = 0;
    int64_t resumed_checked_ns = 0;
    std::vector<double> at;       // scenario times of the wait lines, in order
    std::vector<double> resumed;  // board times at which the first of them ended
};

Holds& holds() {
    static Holds* h = new Holds;
    return *h;
}

// Callers may ask for the time very often, so the scenario file is looked at every 250 ms at most
// and the ended holds every 50 ms at most.
constexpr int64_t kScenarioRecheckNs = 250000000;
constexpr int64_t kResumedRecheckNs = 50000000;

// The caller holds h.mutex. Entries pair with h.at by position; the line number in each row is
// read but not compared. Without the file, no hold has ended.
void read_resumed(Holds& h) {
    h.resumed.clear();
    std::string text;
    if (bfs::read_file("/var/scenario_resumed", text) != 0) return;
    std::istringstream in(text);
    int line = 0;
    double board_s = 0;
    while (h.resumed.size() < h.at.size() && in >> line >> board_s) h.resumed.push_back(board_s);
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
        // The cut comes before any splitting, so a '#' cannot be part of an argument or of a wait
        // text.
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
        // The rest of the line as written, spaces inside kept.
        const std::streamoff at = words.tellg();
        // tellg gives -1 when the subject ran to the end of the line, as in "5 reboot"; rest then
        // stays empty. For "0 wait EVT  FILES" rest keeps both spaces, while args holds "EVT" and
        // "FILES".
        if (at >= 0) {
            e.rest = raw.substr(static_cast<size_t>(at));
            const size_t b = e.rest.find_first_not_of(" \t\r");
            const size_t end = e.rest.find_last_not_of(" \t\r");
            e.rest = b == std::string::npos ? "" : e.rest.substr(b, end - b + 1);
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
    // Without a usable start file the present moment is fixed as the start, and later calls under
    // this root return the same value.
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

namespace {

// Sleeps until clock() reaches at_s, waking every 50 ms to look at stop.
bool sleep_until_on(double (*clock)(), double at_s, const std::atomic<bool>* stop) {
    for (;;) {
        if (stop && stop->load()) return false;
        double left = at_s - clock();
        if (left <= 0) return true;
        // The added millisecond makes up for truncation: 0.0004 s left would give 0 ms and a busy
        // loop, but sleeps 1 ms. The clock is read again each round, since scenario time can stand
        // still.
        int64_t ms = static_cast<int64_t>(std::min(left, 0.05) * 1000.0) + 1;
        bclock::sleep_ms(ms);
    }
}

}  // namespace

bool sleep_until(double at_s, const std::atomic<bool>* stop) { return sleep_until_on(&elapsed_s, at_s, stop); }

// The shift is the total time lost to holds so far. With holds {10, 20} and resumed {14}, board
// time 12 gives 10 (held), 16 gives 12 (shift 4), and 30 gives 20, as the second hold, reached at
// 24, has not ended.
double scenario_time(double board_s, const std::vector<double>& holds, const std::vector<double>& resumed) {
    double shift = 0;
    for (size_t k = 0; k < holds.size(); ++k) {
        if (board_s < holds[k] + shift) return board_s - shift;
        if (k >= resumed.size() || board_s < resumed[k]) return holds[k];
        shift = resumed[k] - holds[k];
    }
    return board_s - shift;
}

std::string wait_text(const Event& e) { return e.rest; }

double scenario_s() {
    const int64_t start = board_start_ns();
    const int64_t now = bclock::mono_ns();
    const double board_s = static_cast<double>(now - start) / 1e9;
    if (!bfs::simulated()) return board_s;
    Holds& h = holds();
    std::lock_guard lock(h.mutex);
    // The cache belongs to one root and one start; when either differs, everything is loaded again
    // without waiting for the recheck interval.
    const bool same = h.root == bfs::root() && h.start_ns == start;
    if (!same || now - h.scenario_checked_ns >= kScenarioRecheckNs) {
        h.scenario_checked_ns = now;
        struct stat st {};
        const off_t size = bfs::stat("/scenario", &st) == 0 ? st.st_size : -1;
        if (!same || size != h.size || st.st_mtim.tv_sec != h.mtime.tv_sec || st.st_mtim.tv_nsec != h.mtime.tv_nsec) {
            h.root = bfs::root();
            h.start_ns = start;
            h.size = size;
            h.mtime = st.st_mtim;
            h.at.clear();
            h.resumed.clear();
            for (const auto& e : all_events())
                if (e.subject == "wait") h.at.push_back(e.at_s);
            // Zero makes the check below due at once, so new wait lines are not judged without
            // their recorded ends.
            h.resumed_checked_ns = 0;
        }
    }
    // Once each hold has its end there is nothing more to learn, and the file is no longer read.
    if (h.resumed.size() < h.at.size() && now - h.resumed_checked_ns >= kResumedRecheckNs) {
        h.resumed_checked_ns = now;
        read_resumed(h);
    }
    return scenario_time(board_s, h.at, h.resumed);
}

double board_time_of(double at_s) {
    // This must come before the lock below, because scenario_s takes the same mutex, which is not
    // recursive.
    scenario_s();  // brings the holds up to date
    Holds& h = holds();
    std::lock_guard lock(h.mutex);
    double shift = 0;
    // The comparison is strict: an event at exactly the time of a wait line is due when the
    // scenario gets there, not when the hold ends. With a hold at 10 ended at 14, 10 maps to 10
    // and 12 maps to 16.
    for (size_t k = 0; k < h.at.size() && at_s > h.at[k]; ++k) {
        if (k >= h.resumed.size()) return -1;
        shift = h.resumed[k] - h.at[k];
    }
    return at_s + shift;
}

bool sleep_until_scenario(double at_s, const std::atomic<bool>* stop) {
    return sleep_until_on(&scenario_s, at_s, stop);
}

HoldWatch::HoldWatch(const std::vector<Event>& events) {
    for (const auto& e : events)
        if (e.subject == "wait") waits_.push_back(e);
    sort_by_time(waits_);
    // seen_ and holding_reported_ run parallel to the sorted waits_; resumed_ grows from the front
    // as holds end.
    seen_.assign(waits_.size(), -1);
    holding_reported_.assign(waits_.size(), false);
}

// The caller holds mutex_. Holds end strictly in order, so a text seen early is kept in seen_
// until the holds before it have ended.
void HoldWatch::resolve_locked() {
    bool changed = false;
    while (resumed_.size() < waits_.size() && seen_[resumed_.size()] >= 0) {
        const size_t k = resumed_.size();
        // Printed before the scenario came to the line: no hold at all.
        resumed_.push_back(std::max(seen_[k], reach_locked(k)));
        // For waits at 0 and 5 with texts seen at 2 and 3, the first ends at 2; the second is
        // reached at 7 and ends there, so a recorded end can lie in the future.
        changed = true;
    }
    if (!changed) return;
    std::string text;
    for (size_t i = 0; i < resumed_.size(); ++i) {
        char row[64];
        std::snprintf(row, sizeof row, "%d %.3f\n", waits_[i].line, resumed_[i]);
        text += row;
    }
    if (bfs::mkdirs("/var") != 0 || bfs::write_file_atomic("/var/scenario_resumed", text) != 0)
        std::fprintf(stderr, "[board] cannot write var/scenario_resumed: %s\n", std::strerror(errno));
}

// Needs k <= resumed_.size(). The last ended hold is enough for the shift, as its end already
// includes the delays of those before it.
double HoldWatch::reach_locked(size_t k) const {
    const double shift = k == 0 ? 0 : resumed_[k - 1] - waits_[k - 1].at_s;
    return waits_[k].at_s + shift;
}

bool HoldWatch::saw(std::string_view line) {
    if (waits_.empty()) return false;
    const double now = elapsed_s();
    std::lock_guard lock(mutex_);
    bool any = false;
    // Each text not yet seen is tried, so one printed line can match several waits; only the first
    // match sets the time.
    for (size_t k = 0; k < waits_.size(); ++k)
        if (seen_[k] < 0 && line.find(wait_text(waits_[k])) != std::string_view::npos) {
            seen_[k] = now;
            any = true;
        }
    if (!any) return false;
    const size_t ended = resumed_.size();
    resolve_locked();
    // True only if a hold's end was fixed: a match for a later line, while an earlier one is still
    // open, gives false.
    return resumed_.size() > ended;
}

std::vector<HoldWatch::Change> HoldWatch::changes() {
    std::vector<Change> out;
    if (waits_.empty()) return out;
    const double now = elapsed_s();
    std::lock_guard lock(mutex_);
    // An end recorded ahead of time is reported only when the board's clock gets to it.
    for (; ended_reported_ < resumed_.size() && resumed_[ended_reported_] <= now; ++ended_reported_)
        out.push_back({waits_[ended_reported_].line, wait_text(waits_[ended_reported_]), true,
                       resumed_[ended_reported_]});
    const size_t k = ended_reported_;
    // At most one line can be holding, the first whose end is not reported yet. The flag keeps
    // repeated calls from announcing it again.
    if (k < waits_.size() && !holding_reported_[k] && k <= resumed_.size() && now >= reach_locked(k) &&
        (k == resumed_.size() || resumed_[k] > now)) {
        holding_reported_[k] = true;
        out.push_back({waits_[k].line, wait_text(waits_[k]), false, now});
    }
    return out;
}

double HoldWatch::next_change_s() {
    std::lock_guard lock(mutex_);
    const size_t k = ended_reported_;
    if (k >= waits_.size()) return INFINITY;
    // A known end goes first; otherwise the next change is the scenario's arrival at the line,
    // until that has been reported.
    if (k < resumed_.size()) return resumed_[k];
    if (!holding_reported_[k]) return reach_locked(k);
    return INFINITY;
}

int mark_board_start() {
    if (!bfs::simulated()) return -1;
    if (bfs::mkdirs("/var") != 0) return -1;
    int64_t now = bclock::mono_ns();
    if (bfs::write_file_atomic("/var/board_start", std::to_string(now) + "\n") != 0) return -1;
    // The cached start changes only after the file is written, so a failed write leaves this
    // process on its earlier start.
    std::lock_guard lock(g_lock);
    g_have_start = true;
    g_start_ns = now;
    g_start_root = bfs::root();
    return 0;
}

}  // namespace board_scenario
