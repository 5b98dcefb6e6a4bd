// The microcontroller of the simulated board: what it reports (ignition, DC
// jack, power key, supply voltage, temperature) follows the scenario's
// "<seconds> micom <field> <value>" lines; what it does with the host's
// command frames is answer polls and end the board's run on reset and
// power-off.
#pragma once

#include "board/scenario/board_scenario.h"
#include "frontend/core/MicomFrame.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace board_micom {

struct State {
    bool acc = true;
    bool dcjack = true;
    bool powerkey = false;
    double voltage = 12.7;      // V
    double temperature = 30.0;  // degC
};

// Applies one scenario field ("acc", "dcjack", "powerkey" take 0/1 or
// on/off; "voltage" volts; "temperature" degC). False for unknown fields or
// values out of the frame's range.
bool apply(State& s, const std::string& field, const std::string& value);

class Model {
public:
    explicit Model(std::vector<board_scenario::Event> events);
    // The state at a board time (every event at or before it applied).
    State at(double seconds) const;

private:
    std::vector<board_scenario::Event> events_;
};

uint16_t rawVoltage(double volts);
uint16_t rawTemperature(double celsius);
MicomStatusFrame statusFrame(const State& s);

// Collects command frames from the bytes the host wrote; anything that is
// not a whole frame with a good checksum (the dummy byte 0xFF, noise) is
// skipped.
class CommandParser {
public:
    void feed(const uint8_t* b, size_t n);
    std::optional<MicomCommandFrame> next();

private:
    std::vector<uint8_t> buf_;
};

}  // namespace board_micom
