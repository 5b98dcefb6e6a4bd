/*
 * Replays the scenario's field changes into a State and converts that to and from the bytes on the
 * serial line. Model::at starts from the defaults on each call and applies the events up to the
 * given time, statusFrame packs the result into a frame, and CommandParser works the other way,
 * cutting the host's byte stream into command frames. Only the parser keeps state that changes
 * between calls.
 */
#include "micom_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace board_micom {

namespace {

std::optional<bool> flag(const std::string& v) {
    if (v == "1" || v == "on" || v == "true" || v == "pressed" || v == "in") return true;
    if (v == "0" || v == "off" || v == "false" || v == "released" || v == "out") return false;
    return std::nullopt;
}

std::optional<double> number(const std::string& v) {
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    // strtod also reads "inf" and "nan", and turns "1e999" into infinity; isfinite refuses them.
    if (end == v.c_str() || *end != '\0' || !std::isfinite(d)) return std::nullopt;
    return d;
}

}  // namespace

// s is written only after the value has passed its checks, so a false return leaves it as it was.
bool apply(State& s, const std::string& field, const std::string& value) {
    if (field == "acc" || field == "dcjack" || field == "powerkey") {
        auto f = flag(value);
        if (!f) return false;
        (field == "acc" ? s.acc : field == "dcjack" ? s.dcjack : s.powerkey) = *f;
        return true;
    }
    auto d = number(value);
    if (!d) return false;
    if (field == "voltage") {
        if (*d < 0 || *d > 0.94 + 65535 * 0.02944) return false;
        s.voltage = *d;
        return true;
    }
    if (field == "temperature") {
        if (*d < -127 || *d > 127) return false;
        s.temperature = *d;
        return true;
    }
    return false;
}

// Bad lines are reported once here, tried on a throwaway State, but stay in events_; at() passes
// over them silently.
Model::Model(std::vector<board_scenario::Event> events) : events_(std::move(events)) {
    for (const auto& e : events_) {
        State probe;
        if (e.args.size() != 2 || !apply(probe, e.args[0], e.args[1]))
            std::fprintf(stderr, "board-micom-peer: scenario line %d: expected \"micom <field> <value>\"\n", e.line);
    }
}

State Model::at(double seconds) const {
    State s;
    for (const auto& e : events_) {
        // Stopping here relies on events_ being in time order, which this class does not arrange
        // itself.
        if (e.at_s > seconds) break;
        if (e.args.size() == 2) apply(s, e.args[0], e.args[1]);
    }
    return s;
}

// 12.7 V gives 11.76 / 0.02944 = 399.46, so 399; anything below 0.94 V becomes 0.
uint16_t rawVoltage(double volts) {
    double raw = std::round((volts - 0.94) / 0.02944);
    return static_cast<uint16_t>(std::clamp(raw, 0.0, 65535.0));
}

uint16_t rawTemperature(double celsius) {
    if (celsius >= 0) {
        double steps = std::min(std::round(celsius / 0.03125), 4095.0);
        // The count sits above three low bits: 30 degC is 960 steps, 960 << 3 = 0x1E00. The limit
        // of 4095 keeps the top bit clear, which marks negative values.
        return static_cast<uint16_t>(static_cast<unsigned>(steps) << 3);
    }
    // At least 1, or n - 1 would wrap for values that round to zero. For -10 degC n is 320, 319 <<
    // 3 is 0x09F8 and its complement 0xF607.
    double n = std::clamp(std::round(-celsius / 0.03124), 1.0, 4096.0);
    return static_cast<uint16_t>(~((static_cast<unsigned>(n) - 1) << 3) & 0xFFFF);
}

MicomStatusFrame statusFrame(const State& s) {
    uint8_t status = 0;
    if (s.acc) status |= MICOM_STATUS_ACC;
    if (s.dcjack) status |= MICOM_STATUS_EXTPOWER;
    if (s.powerkey) status |= MICOM_STATUS_POWERKEY;
    return micomStatusFrame(status, rawTemperature(s.temperature), rawVoltage(s.voltage));
}

void CommandParser::feed(const uint8_t* b, size_t n) { buf_.insert(buf_.end(), b, b + n); }

std::optional<MicomCommandFrame> CommandParser::next() {
    for (;;) {
        auto head = std::find(buf_.begin(), buf_.end(), MICOM_CMD_HEAD);
        buf_.erase(buf_.begin(), head);
        // A partial frame stays in buf_ until a later feed completes it.
        if (buf_.size() < sizeof(MicomCommandFrame)) return std::nullopt;
        MicomCommandFrame f;
        std::copy_n(buf_.begin(), sizeof f, reinterpret_cast<uint8_t*>(&f));
        if (micomCommandValid(f)) {
            buf_.erase(buf_.begin(), buf_.begin() + sizeof f);
            return f;
        }
        // Drops only the head byte, since a real frame may begin inside the bytes just rejected.
        buf_.erase(buf_.begin());
    }
}

}  // namespace board_micom
