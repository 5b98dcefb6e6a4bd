/*
 * Turns a simulated car's position, or the lines of a recorded log, into the NMEA sentences of one
 * second. The caller asks state_at which state holds and then takes a cycle from fix_cycle,
 * loss_cycle or the log player. Moving the car is separate from formatting it, so the drive can go
 * on while the fix is lost. Generated cycles put RMC last, which is also the sentence at which the
 * player cuts a log.
 */
#include "board/gps/gps_drive.h"

#include "common/nmea/nmea.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <sstream>

namespace board_gps {
namespace {

struct Leg {
    int seconds;
    double speed_kmh;  // speed aimed at during the leg
    double turn;       // degrees per second
};

// Out of the car park, through town, a stop at the lights, the open road.
constexpr Leg kLegs[] = {
    {5, 0, 0}, {25, 50, 0}, {20, 60, 1.5}, {15, 40, -3}, {12, 0, 0}, {40, 80, 0.5}, {20, 30, -2},
};
constexpr double kAccel = 3.0;  // km/h per second
constexpr double kMetresPerDegree = 111320.0;
constexpr double kPi = 3.14159265358979323846;

// Writes degrees and minutes run together, as NMEA has them: 37.5665 with two degree digits gives
// 37 and 0.5665 * 60 = 33.99, so "3733.9900,N". The sign shows only in the letter.
std::string coordinate(double value, int degree_digits, char positive, char negative) {
    const double a = std::fabs(value);
    const int deg = static_cast<int>(a);
    const double min = (a - deg) * 60.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*d%07.4f,%c", degree_digits, deg, min, value >= 0 ? positive : negative);
    return buf;
}

struct utc_fields {
    char time[16];
    char date[16];
    explicit utc_fields(time_t utc) {
        struct tm t {};
        gmtime_r(&utc, &t);
        // The remainders leave valid fields as they are (a leap second's 60 survives % 61) and
        // hold each number to two digits.
        std::snprintf(time, sizeof time, "%02d%02d%02d.00", t.tm_hour % 24, t.tm_min % 60, t.tm_sec % 61);
        std::snprintf(date, sizeof date, "%02d%02d%02d", t.tm_mday % 32, (t.tm_mon + 1) % 13, t.tm_year % 100);
    }
};

}  // namespace

State state_at(const std::vector<board_scenario::Event>& events, double t) {
    State s = State::fix;
    for (const auto& e : events) {
        // Relies on the events being in time order: the first later one ends the search, and the
        // last match before it wins.
        if (e.at_s > t) break;
        if (e.subject != "gps" || e.args.empty()) continue;
        if (e.args[0] == "fix") s = State::fix;
        else if (e.args[0] == "loss") s = State::loss;
        else if (e.args[0] == "silence") s = State::silence;
    }
    return s;
}

const char* state_name(State s) {
    switch (s) {
    case State::fix: return "fix";
    case State::loss: return "loss";
    case State::silence: return "silence";
    }
    return "?";
}

Drive::Drive() : point_{37.5665, 126.9780, 0, 90} {}

void Drive::step() {
    const Leg& leg = kLegs[leg_];
    DrivePoint& p = point_;
    // The clamp stops the speed from passing the target: from 48 towards 50 the next value is 50,
    // not 51.
    if (p.speed_kmh < leg.speed_kmh) p.speed_kmh = std::min(leg.speed_kmh, p.speed_kmh + kAccel);
    else p.speed_kmh = std::max(leg.speed_kmh, p.speed_kmh - kAccel);
    // Adding 360 keeps a left turn from going negative: 1 degree turned by -3 becomes 358. A
    // standing car keeps its heading.
    if (p.speed_kmh > 0) p.track = std::fmod(p.track + leg.turn + 360.0, 360.0);
    const double metres = p.speed_kmh / 3.6;
    const double heading = p.track * kPi / 180.0;
    p.latitude += metres * std::cos(heading) / kMetresPerDegree;
    // A degree of longitude shrinks with the cosine of the latitude, to about 88 km at 37.57
    // degrees.
    p.longitude += metres * std::sin(heading) / (kMetresPerDegree * std::cos(p.latitude * kPi / 180.0));
    if (++leg_elapsed_ >= leg.seconds) {
        leg_elapsed_ = 0;
        leg_ = (leg_ + 1) % std::size(kLegs);
    }
}

std::string sentence(const std::string& body) {
    char buf[NMEA_SEND_BUFFER];
    const int n = nmea_send(buf, sizeof buf, "$" + body);
    return n > 0 ? std::string(buf, n) : std::string();
}

std::vector<std::string> fix_cycle(const DrivePoint& p, time_t utc) {
    const utc_fields f(utc);
    const char* tf = f.time;
    const char* df = f.date;
    char body[160];
    const std::string lat = coordinate(p.latitude, 2, 'N', 'S');
    const std::string lon = coordinate(p.longitude, 3, 'E', 'W');
    std::vector<std::string> out;
    std::snprintf(body, sizeof body, "GPGGA,%s,%s,%s,1,08,0.9,38.0,M,19.6,M,,", tf, lat.c_str(), lon.c_str());
    out.push_back(sentence(body));
    out.push_back(sentence("GPGSA,A,3,01,03,06,11,14,17,19,22,,,,,1.6,0.9,1.3"));
    // RMC carries speed in knots, hence the division: 50 km/h is sent as 27.00.
    std::snprintf(body, sizeof body, "GPRMC,%s,A,%s,%s,%.2f,%.1f,%s,,,A", tf, lat.c_str(), lon.c_str(),
                  p.speed_kmh / 1.852, p.track, df);
    out.push_back(sentence(body));
    return out;
}

// Unknown values stay as empty fields between their commas, so a parser that counts fields still
// finds the status and the date.
std::vector<std::string> loss_cycle(time_t utc) {
    const utc_fields f(utc);
    const char* tf = f.time;
    const char* df = f.date;
    char body[96];
    std::vector<std::string> out;
    std::snprintf(body, sizeof body, "GPGGA,%s,,,,,0,00,,,M,,M,,", tf);
    out.push_back(sentence(body));
    out.push_back(sentence("GPGSA,A,1,,,,,,,,,,,,,,,"));
    std::snprintf(body, sizeof body, "GPRMC,%s,V,,,,,,,%s,,,N", tf, df);
    out.push_back(sentence(body));
    return out;
}

LogPlayer::LogPlayer(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        lines_.push_back(line + "\r\n");
    }
}

std::vector<std::string> LogPlayer::next_cycle() {
    std::vector<std::string> out;
    if (lines_.empty()) return out;
    // The bound ends the cycle after one full pass when the log holds no RMC; otherwise reading
    // wraps from the last line to the first.
    for (size_t n = 0; n < lines_.size(); ++n) {
        const std::string& l = lines_[next_];
        next_ = (next_ + 1) % lines_.size();
        out.push_back(l);
        if (l.size() > 6 && l.compare(3, 3, "RMC") == 0) break;
    }
    return out;
}

}  // namespace board_gps
