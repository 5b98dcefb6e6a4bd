// The simulated board's mixer controls: one text file, one control a line
// ("<name>\t<value>"), shared by the ALSA control plugin, the capture end of
// the board's sound card and the amixer stand-in. Names are "numid=N" for the
// controls that are set by number and the element name otherwise.
#pragma once

#include <map>
#include <string>

namespace board_sound {

inline constexpr const char* ADC_ELEMENT = "ADC PCM";
inline constexpr long ADC_MAX = 127;
inline constexpr long ADC_DEFAULT = 127;
// The codec's two microphone capture switches (1 on, 0 off; on until set):
// with either off the microphone records silence.
inline constexpr const char* MIC_SWITCHES[] = {"numid=59", "numid=66"};

// The capture gain the controls give: "ADC PCM" over its range, 0 while a
// capture switch is off.
double capture_gain(const std::map<std::string, long>& controls);

std::map<std::string, long> read_controls(const std::string& file);
long read_control(const std::string& file, const std::string& name, long fallback);
// Replaces the file through a temporary file and rename. 0 or -1.
int write_control(const std::string& file, const std::string& name, long value);

}  // namespace board_sound
