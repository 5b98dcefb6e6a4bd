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

std::map<std::string, long> read_controls(const std::string& file);
long read_control(const std::string& file, const std::string& name, long fallback);
// Replaces the file through a temporary file and rename. 0 or -1.
int write_control(const std::string& file, const std::string& name, long value);

}  // namespace board_sound
