// Measuring sound in the tests: sox's own statistics of raw S16_LE mono
// 22,050 Hz samples, and a single-frequency detector.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace sound_test {

inline void write_raw(const std::string& path, const std::vector<int16_t>& s) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(s.data()),
                                                 static_cast<std::streamsize>(s.size() * 2));
}

inline std::vector<int16_t> read_raw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), {});
    std::vector<int16_t> s(b.size() / 2);
    if (!s.empty()) std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

// "sox -t raw ... FILE -n stat": the named values ("RMS     amplitude",
// "Rough   frequency", "Length (seconds)", ...) with blanks squeezed.
inline std::map<std::string, double> sox_stat(const std::string& raw_path) {
    std::map<std::string, double> out;
    std::string cmd = "sox -t raw -r 22050 -e signed-integer -b 16 -c 1 -L '" + raw_path + "' -n stat 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        std::string l = line;
        auto colon = l.find(':');
        if (colon == std::string::npos) continue;
        std::string key;
        bool blank = false;
        for (char c : l.substr(0, colon)) {
            if (c == ' ') {
                blank = true;
                continue;
            }
            if (blank && !key.empty()) key += ' ';
            blank = false;
            key += c;
        }
        out[key] = std::atof(l.c_str() + colon + 1);
    }
    pclose(p);
    return out;
}

// Share of one frequency in the energy of the samples (Goertzel).
inline double tone_share(const int16_t* s, size_t n, double hz, double rate = 22050) {
    double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0, total = 0;
    for (size_t i = 0; i < n; ++i) {
        double x = s[i];
        double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += x * x;
    }
    double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return total > 0 ? 2 * power / (static_cast<double>(n) * total) : 0;
}

}  // namespace sound_test
