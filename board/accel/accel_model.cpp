/*
 * Turns scenario events into raw sensor counts. For each requested time, at() walks the whole
 * event list, sums the accelerations in g and converts each axis through counts(). The sums depend
 * only on the events and the time, but noise() advances a stored generator, so asking for the same
 * time twice can give different samples. encode() uses no model state and only packs a finished
 * sample.
 */
#include "accel_model.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace board_accel {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Falls back when the argument is missing or does not start with a number; text after a number is
// ignored.
double arg_or(const board_scenario::Event& e, size_t i, double fallback) {
    if (i >= e.args.size()) return fallback;
    char* end = nullptr;
    double v = std::strtod(e.args[i].c_str(), &end);
    return end == e.args[i].c_str() ? fallback : v;
}

// Clamps before narrowing to 16 bits. With no noise, 1 g gives 1024 + 512 = 1536.
int16_t counts(double g, int noise) {
    double c = kZeroG + g * kCountsPerG + noise;
    if (c < -32768) c = -32768;
    if (c > 32767) c = 32767;
    return static_cast<int16_t>(std::lround(c));
}

}  // namespace

Model::Model(std::vector<board_scenario::Event> events, uint32_t seed) : events_(std::move(events)), rng_(seed) {}

int Model::noise() {
    // Unsigned arithmetic wraps modulo 2^32, and the upper bits are used because the low bits of
    // such a generator repeat quickly.
    rng_ = rng_ * 1103515245u + 12345u;
    return static_cast<int>((rng_ >> 16) % 5) - 2;  // -2..2 counts
}

Sample Model::at(double t) {
    double gx = 0, gy = 0, gz = 0;
    double vibrate = 0;
    for (const auto& e : events_) {
        if (e.at_s > t || e.args.empty()) continue;
        const std::string& what = e.args[0];
        double dt = t - e.at_s;
        if (what == "rest") {
            vibrate = 0;
        } else if (what == "vibrate") {
            // This assigns where the others add, so the last vibrate or rest event reached in list
            // order decides.
            vibrate = arg_or(e, 1, 0.05);
        } else if (what == "bump" && dt < 0.5) {
            // One full sine period in 0.5 s: the default peaks at +0.3 g after 0.125 s and at -0.3
            // g after 0.375 s.
            gz += arg_or(e, 1, 0.3) * std::sin(2 * kPi * dt / 0.5);
        } else if (what == "impact" && dt < 0.1) {
            double g = arg_or(e, 1, 2.0);
            std::string axis = e.args.size() > 2 ? e.args[2] : "x";
            (axis == "y" ? gy : axis == "z" ? gz : gx) += g;
        }
    }
    // The sign flips every 50 ms: t = 0.07 falls in slot 1 and adds, t = 0.12 in slot 2 and
    // subtracts.
    if (vibrate > 0) gx += vibrate * ((static_cast<long>(t * 20) % 2) ? 1 : -1);
    Sample s;
    s.x = counts(gx, noise());
    s.y = counts(gy, noise());
    // The sensor's z axis carries gravity on top.
    s.z = counts(gz + 1.0, noise());
    return s;
}

std::array<uint8_t, 8> Model::encode(const Sample& s) {
    // Going through unsigned keeps the bit pattern of negative values: -2 becomes 0xFFFE and is
    // stored as FE FF.
    auto u = [](int16_t v) { return static_cast<uint16_t>(v); };
    return {static_cast<uint8_t>(u(s.x) & 0xFF), static_cast<uint8_t>(u(s.x) >> 8),
            static_cast<uint8_t>(u(s.y) & 0xFF), static_cast<uint8_t>(u(s.y) >> 8),
            static_cast<uint8_t>(u(s.z) & 0xFF), static_cast<uint8_t>(u(s.z) >> 8),
            0, 0};
}

}  // namespace board_accel
