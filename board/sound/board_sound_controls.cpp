/*
 * Keeps the mixer state in a file and nowhere else: a read parses the whole file into a map, and a
 * write reads that map, changes one entry and puts a new file in place. capture_gain works on a
 * map already read, so the switches and the level come from the same reading.
 */
#include "board/sound/board_sound_controls.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace board_sound {

std::map<std::string, long> read_controls(const std::string& file) {
    std::map<std::string, long> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto tab = line.rfind('\t');
        // A line without a tab, or with an empty name before it, is skipped.
        if (tab == std::string::npos || tab == 0) continue;
        char* end = nullptr;
        long v = std::strtol(line.c_str() + tab + 1, &end, 10);
        // No digits behind the tab: the line is ignored and the control counts as not set.
        if (end == line.c_str() + tab + 1) continue;
        out[line.substr(0, tab)] = v;
    }
    return out;
}

long read_control(const std::string& file, const std::string& name, long fallback) {
    auto all = read_controls(file);
    auto it = all.find(name);
    return it == all.end() ? fallback : it->second;
}

double capture_gain(const std::map<std::string, long>& controls) {
    for (const char* sw : MIC_SWITCHES) {
        auto it = controls.find(sw);
        // A switch missing from the map counts as on.
        if (it != controls.end() && it->second == 0) return 0.0;
    }
    auto it = controls.find(ADC_ELEMENT);
    const long v = it == controls.end() ? ADC_DEFAULT : it->second;
    // For example, 64 gives 64 / 127, about 0.504.
    return static_cast<double>(v) / ADC_MAX;
}

int write_control(const std::string& file, const std::string& name, long value) {
    // A tab or newline in the name would break the line format for read_controls.
    if (name.empty() || name.find_first_of("\t\n") != std::string::npos) return -1;
    auto all = read_controls(file);
    all[name] = value;
    std::ostringstream text;
    for (const auto& [k, v] : all) text << k << '\t' << v << '\n';
    // The process id keeps two processes from sharing a temporary file.
    std::string tmp = file + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    std::string s = text.str();
    bool ok = ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok || std::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

}  // namespace board_sound
