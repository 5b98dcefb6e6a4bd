// The decoder on real receiver captures, checked against gpsd's own decoder
// (gpsdecode, Debian package gpsd-clients) where it is installed.
#include "common/nmea/nmea.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn so that gpsdecode runs with the environment of the test.
extern char** environ;

namespace {

// Both loops over this list expect more than 20 usable RMC fixes from a capture, so a shorter
// recording cannot simply be added.
const char* const kCaptures[] = {"bu353s4.log", "ch-4701.log",  "haicom-305N.log", "iTrek.log",
                                 "mt3339.log",  "quectel.log",  "telit-he910.log"};

std::string capture_path(const std::string& name) {
    return testing_board::source_dir() + "/tests/data/nmea/" + name;
}

// The sentences of a capture (comment lines dropped, line ends removed).
std::vector<std::string> read_capture(const std::string& name) {
    std::ifstream in(capture_path(name));
    // A fatal ASSERT needs a void function, so a missing file is recorded as a failure here and
    // the caller gets an empty list.
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line);
    }
    return out;
}

// Searches the PATH directories in order and stops at the first executable match. The path
// argument is written on success alone; without a PATH variable two standard directories are
// tried.
bool find_program(const char* name, std::string& path) {
    const char* env = std::getenv("PATH");
    std::stringstream dirs(env ? env : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string p = dir + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) {
            path = p;
            return true;
        }
    }
    return false;
}

// Runs "gpsdecode -j" on the sentences and returns its report lines.
std::vector<std::string> run_gpsdecode(const std::string& program, const std::vector<std::string>& lines) {
    // mkstemp replaces the X characters in place, so this must be a writable array; the finished
    // name is needed again for the unlink.
    char in_name[] = "/tmp/nmea-gpsdecode-in-XXXXXX";
    const int in_fd = ::mkstemp(in_name);
    EXPECT_GE(in_fd, 0);
    // The whole input goes into a file before the child starts. Feeding it through a second pipe
    // could block both sides, the child on its full output and the test on its full input. The
    // line ends that read_capture removed are put back.
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    // The write leaves the file offset at the end, and the child's descriptor shares that offset,
    // so it has to be rewound before the spawn or gpsdecode would read nothing.
    EXPECT_EQ(::write(in_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(in_fd, 0, SEEK_SET);
    int out[2];
    EXPECT_EQ(::pipe(out), 0);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The argument list must end with a null pointer. The casts are needed because posix_spawn
    // takes non-const strings, which it does not modify.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-j"), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ), 0);
    // The child has its own copies of the descriptors by now. The test must close its write end
    // before reading, because the read loop ends only when no write end of the pipe is open.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in_fd);
    ::unlink(in_name);

    // The output is drained before waitpid: waiting first could hang, with the child stuck on a
    // full pipe and unable to exit.
    std::string result;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof(buf))) > 0) result.append(buf, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checks for a normal exit, not for exit code 0; death by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status));

    std::vector<std::string> reports;
    std::stringstream ss(result);
    std::string line;
    while (std::getline(ss, line)) reports.push_back(line);
    return reports;
}

// The first value of "key" in a flat JSON report line.
bool json_number(const std::string& line, const std::string& key, double& out) {
    // The quotes and the colon belong to the search text, so "lat" does not match inside a longer
    // key. strtod then stops by itself at the comma or brace after the number. When the key is
    // absent, out keeps its old value.
    const std::string k = "\"" + key + "\":";
    const size_t at = line.find(k);
    if (at == std::string::npos) return false;
    out = std::strtod(line.c_str() + at + k.size(), nullptr);
    return true;
}

bool json_string(const std::string& line, const std::string& key, std::string& out) {
    const std::string k = "\"" + key + "\":\"";
    const size_t at = line.find(k);
    if (at == std::string::npos) return false;
    // The value runs to the next quote, so {"class":"TPV", gives TPV. An escaped quote inside a
    // value would end it early, which does not matter for the class and time strings read here.
    const size_t end = line.find('"', at + k.size());
    out = line.substr(at + k.size(), end - at - k.size());
    return true;
}

double iso_time(const std::string& t) {
    struct tm tm {};
    // strptime returns the place where it stopped. For 2026-12-26T08:00:00.500Z that is ".500Z",
    // from which strtod takes 0.5; without a fraction the whole seconds stand. timegm reads the
    // fields as UTC, whatever the local time zone.
    const char* rest = strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    double frac = 0;
    if (rest && *rest == '.') frac = std::strtod(rest, nullptr);
    return static_cast<double>(timegm(&tm)) + frac;
}

// gpsd moves dates older than its GPS week-rollover horizon forward by
// 1024 weeks; the time of the fix within that period is what both share.
constexpr double kRollover = 1024.0 * 7 * 86400;
// Rounding to whole milliseconds turns a time into an exact map key, so tiny floating-point
// differences between the two decoders do not split a fix. With kRollover at 619315200 seconds, a
// time of 619315201.5 and a time of 1.5 both give 1500.
long long period_ms(double t) { return std::llround(std::fmod(t, kRollover) * 1000); }

// The fields are copied without any offset, so the comparison with fix_time holds only while
// gps_tm counts like struct tm, with years from 1900 and months from 0.
double timegm_of(const gps_tm& d) {
    struct tm t {};
    t.tm_year = d.tm_year;
    t.tm_mon = d.tm_mon;
    t.tm_mday = d.tm_mday;
    t.tm_hour = d.tm_hour;
    t.tm_min = d.tm_min;
    t.tm_sec = d.tm_sec;
    return static_cast<double>(timegm(&t));
}

// Looks at the sentence type alone, at offset 3 behind the dollar sign and the two talker letters;
// callers test NMEA_TIME themselves. The length check comes first because compare throws when its
// start lies beyond the end of the string.
bool rmc_with_time(const std::string& s) {
    return s.size() > 6 && s.compare(3, 3, "RMC") == 0;
}

// "$body*hh" with the right checksum, for sentences the captures lack.
std::string with_checksum(const std::string& body) {
    char buf[NMEA_SEND_BUFFER];
    // nmea_send adds the checksum and a two-character line end, which the next line but one cuts
    // off again. The max keeps a failed send from turning a negative length into a huge size; the
    // result is then an empty string.
    const int n = nmea_send(buf, sizeof(buf), "$" + body);
    EXPECT_GT(n, 0);
    return std::string(buf, static_cast<size_t>(std::max(n - 2, 0)));
}

// The first sentence of a capture that begins with prefix.
std::string from_capture(const std::string& name, const std::string& prefix) {
    for (const auto& l : read_capture(name))
        if (l.compare(0, prefix.size(), prefix) == 0) return l;
    // The failure is recorded without stopping, so the caller goes on with an empty sentence and
    // its own checks may fail as well.
    ADD_FAILURE() << prefix << " not in " << name;
    return "";
}

// Empty fields set nothing (their bits stay clear), and receivers that track
// several satellite systems, one GSA and one GSV group per system a cycle,
// are counted over all systems of the cycle. The lists hold 20 satellites;
// the totals count all.
TEST(NmeaCaptures, EmptyFieldsSetNothingAndSystemsAddUp) {
    // The cases fill this struct by position, so moving or inserting a field changes the meaning
    // of existing rows. Fields left off at the end of a row keep defaults that switch their check
    // off.
    struct Expect {
        gps_mask_t set = 0, clear = 0;  // bits of the last sentence's result
        // Zero is a real expectation for the latitude of a position that was not set, so the
        // marker has to lie outside the range from -90 to 90.
        double track = -1, latitude = 99;  // -1 / 99: not checked
        int mode = -1, status = -1;
        // used and in_view are compared with the list lengths, which stop at 20, and the two
        // totals with the full counts. 22 satellites used therefore appear as 20 and 22.
        int used = -1, used_total = -1, in_view = -1, view_total = -1;
        int first_used = -1, last_view_prn = -1;
    };
    struct Case {
        const char* what;
        bool frontend;
        std::vector<std::string> lines;
        Expect e;
    };
    // Prior state: a fix north-east, course 123.
    const std::string fix = with_checksum("GPRMC,080000.00,A,3700.000,N,12700.000,E,10.0,123.0,261226,,,A");
    // 12 satellites of one system and 10 of another make 22, two more than the list holds.
    std::string gngsa_gps = "GNGSA,A,3", gngsa_glo = "GNGSA,A,3";
    for (int prn = 1; prn <= 12; ++prn) gngsa_gps += "," + std::to_string(prn);
    for (int prn = 65; prn <= 74; ++prn) gngsa_glo += "," + std::to_string(prn);
    gngsa_gps += ",1.2,0.8,0.9";
    // The ten satellites leave two of the twelve GSA places empty; the third comma here already
    // leads to the first dilution.
    gngsa_glo += ",,,1.2,0.8,0.9";
    // One GSV group of a talker's satellites, four to a sentence, ending with
    // a signal id (NMEA 4.10) when one is given.
    auto gsv = [](const std::string& talker, const std::vector<int>& prns, const std::string& signal) {
        std::vector<std::string> out;
        // Rounds up to whole sentences of four: 12 satellites need 3, 6 need 2, and 2 need 1.
        const size_t parts = (prns.size() + 3) / 4;
        for (size_t p = 0; p < parts; ++p) {
            std::string body = talker + "GSV," + std::to_string(parts) + "," + std::to_string(p + 1) + "," +
                               std::to_string(prns.size());
            // i runs on across the sentences, so the second one starts at index 4. A last sentence
            // with fewer than four satellites is left short, not padded with empty fields.
            for (size_t i = p * 4; i < prns.size() && i < p * 4 + 4; ++i)
                body += "," + std::to_string(prns[i]) + ",30," + std::to_string(10 + i) + ",40";
            // The signal id is a single field behind the groups of four, so the decoder must not
            // take it for the start of another satellite.
            if (!signal.empty()) body += "," + signal;
            out.push_back(with_checksum(body));
        }
        return out;
    };
    // Strings the groups together in the order given. That order is the order of reception, on
    // which the decoder's idea of a cycle depends.
    auto join = [](std::initializer_list<std::vector<std::string>> groups) {
        std::vector<std::string> out;
        for (const auto& g : groups) out.insert(out.end(), g.begin(), g.end());
        return out;
    };
    const std::vector<int> gps12 = {1, 3, 6, 7, 11, 13, 17, 19, 22, 24, 28, 30};
    // The last number, 33, is the twentieth satellite after the twelve of gps12, so it should land
    // in the last slot of the view. The shorter second-signal lists used below repeat numbers from
    // these two lists and must add nothing.
    const std::vector<int> gal8 = {2, 4, 5, 9, 12, 15, 26, 33};
    // One second later than fix; the new time is what makes the following groups a new cycle.
    const std::string fix2 = with_checksum("GPRMC,080001.00,A,3700.000,N,12700.000,E,10.0,123.0,261226,,,A");
    // Some expected counts, worked out: the GSA of three systems have 2 + 3 + 1 = 6 satellites,
    // with 07 counted twice because two systems use that number. The GPS, GLONASS and Galileo
    // groups have 6 + 7 + 8 = 21, so the list ends with the twentieth, Galileo 24, and 25 is
    // counted but not stored. Signals {1, 3, 6, 7} and {6, 9} of one system give 5, since 6 is the
    // same satellite twice.
    const std::vector<Case> cases = {
        {"real RMC with an empty course (quectel)", false,
         {fix, from_capture("quectel.log", "$GPRMC,022038.00,A")},
         {NMEA_SPEED | NMEA_LATLON | NMEA_TIME, NMEA_TRACK, 123.0}},
        {"RMC status A without a position", false,
         {with_checksum("GPRMC,090000.00,A,,,,,0.5,10.0,261226,,,A")},
         {NMEA_TIME | NMEA_SPEED | NMEA_TRACK, NMEA_LATLON | NMEA_MODE | NMEA_STATUS, 10.0, 0.0, GPS_MODE_NOT_SEEN,
          GPS_STATUS_NO_FIX}},
        {"RMC status A with empty speed and course keeps the fix's", false,
         {fix, with_checksum("GPRMC,080001.00,A,3700.001,N,12700.000,E,,,261226,,,A")},
         {NMEA_LATLON, NMEA_SPEED | NMEA_TRACK, 123.0}},
        {"GGA quality 1 without a position", true,
         {with_checksum("GPGGA,090000.00,,,,,1,05,1.0,,M,,M,,")},
         {NMEA_STATUS, NMEA_LATLON | NMEA_MODE | NMEA_ALTITUDE, -1, 0.0, GPS_MODE_NOT_SEEN}},
        {"GSA with empty mode and dilutions", false,
         {with_checksum("GPGSA,A,,,,,,,,,,,,,,,,")},
         {NMEA_USED, NMEA_MODE | NMEA_PDOP | NMEA_HDOP | NMEA_VDOP, -1, 99, GPS_MODE_NOT_SEEN}},
        {"real single-system GSA (bu353s4)", false,
         {fix, from_capture("bu353s4.log", "$GPGSA,A,3")},
         {NMEA_USED | NMEA_MODE, 0, -1, 99, GPS_MODE_3D}},
        {"GPS and GLONASS GSA of one cycle add up", false,
         {fix, with_checksum(gngsa_gps), with_checksum(gngsa_glo)},
         {NMEA_USED, 0, -1, 99, GPS_MODE_3D, -1, 20, 22, -1, -1, 1}},
        {"NMEA 4.10 GSA of three systems (system ids)", false,
         {fix, with_checksum("GNGSA,A,3,05,12,,,,,,,,,,,1.5,0.9,1.2,1"),
          with_checksum("GNGSA,A,3,07,08,09,,,,,,,,,,1.5,0.9,1.2,3"),
          with_checksum("GNGSA,A,3,07,,,,,,,,,,,,1.5,0.9,1.2,4")},
         {NMEA_USED, 0, -1, 99, GPS_MODE_3D, -1, 6, 6, -1, -1, 5}},
        {"the next cycle's GSA counts afresh", false,
         {fix, with_checksum(gngsa_gps), with_checksum(gngsa_glo),
          with_checksum("GPRMC,080001.00,A,3700.000,N,12700.000,E,10.0,123.0,261226,,,A"),
          with_checksum("GNGSA,A,3,01,02,03,,,,,,,,,,1.2,0.8,0.9")},
         {NMEA_USED, 0, -1, 99, -1, -1, 3, 3, -1, -1, 1}},
        {"GPS, GLONASS and Galileo GSV groups of one cycle", true,
         {fix, with_checksum("GPGSV,2,1,06,01,40,083,41,02,17,308,43,03,07,344,39,04,15,120,38"),
          with_checksum("GPGSV,2,2,06,05,56,174,44,06,35,247,41"),
          with_checksum("GLGSV,2,1,07,65,64,037,51,66,26,148,44,67,21,312,45,68,55,262,47"),
          with_checksum("GLGSV,2,2,07,69,13,029,33,70,05,216,34,71,47,098,48"),
          with_checksum("GAGSV,2,1,08,02,20,100,30,03,30,120,31,07,40,140,32,08,50,160,33"),
          with_checksum("GAGSV,2,2,08,11,60,180,34,12,70,200,35,24,10,220,36,25,15,240,37")},
         {NMEA_SATELLITE, 0, -1, 99, -1, -1, -1, -1, 20, 21, -1, 24}},
        {"real GSV group with signal ids and empty fields (quectel)", true,
         {from_capture("quectel.log", "$GPGSV,4,1,"), from_capture("quectel.log", "$GPGSV,4,2,"),
          from_capture("quectel.log", "$GPGSV,4,3,"), from_capture("quectel.log", "$GPGSV,4,4,")},
         {NMEA_SATELLITE, 0, -1, 99, -1, -1, -1, -1, 13, 13}},
        {"real GSV groups of successive cycles are not added up (quectel)", true,
         {from_capture("quectel.log", "$GPGSV,4,1,"), from_capture("quectel.log", "$GPGSV,4,2,"),
          from_capture("quectel.log", "$GPGSV,4,3,"), from_capture("quectel.log", "$GPGSV,4,4,"),
          from_capture("quectel.log", "$GPGSV,3,1,11"), from_capture("quectel.log", "$GPGSV,3,2,11"),
          from_capture("quectel.log", "$GPGSV,3,3,11")},
         {NMEA_SATELLITE, 0, -1, 99, -1, -1, -1, -1, 11, 11}},
        // A dual-frequency receiver: GPS on L1 C/A (1) and L5 (8), Galileo on
        // E1 (7) and E5a (1); the second signal's satellites are those of the
        // first. 12 + 8 satellites fill the view.
        {"per-signal GSV groups of one cycle count each satellite once", true,
         join({{fix}, gsv("GP", gps12, "1"), gsv("GP", {1, 6, 11, 17, 24, 30}, "8"), gsv("GA", gal8, "7"),
               gsv("GA", {2, 5, 12, 26, 33}, "1")}),
         {NMEA_SATELLITE, 0, -1, 99, -1, -1, -1, -1, 20, 20, -1, 33}},
        {"a satellite seen on the second signal only joins the view", true,
         join({{fix}, gsv("GP", {1, 3, 6, 7}, "1"), gsv("GP", {6, 9}, "8")}),
         {NMEA_SATELLITE, 0, -1, 99, -1, -1, -1, -1, 5, 5}},
        {"the next cycle's per-signal groups count afresh", true,
         join({{fix}, gsv("GP", gps12, "1"), gsv("GP", {1, 6}, "8"), {fix2}, gsv("GP", {1, 3, 6}, "1"),
               gsv("GP", {1, 3}, "8")}),
         {NMEA_SATELLITE, 0, -1, 99, -1, -1, -1, -1, 3, 3}},
        {"per-signal groups before any time is known: the same signal again is the next cycle", true,
         join({gsv("GP", gps12, "1"), gsv("GP", {1, 6}, "8"), gsv("GP", {1, 3, 6}, "1"), gsv("GP", {1, 3}, "8")}),
         {NMEA_SATELLITE, 0, -1, 99, -1, -1, -1, -1, 3, 3}},
        // Before the first date the fix time is still 0; the GGA's time of
        // day tells the cycle, and the GSA's list is the cycle's used count.
        {"real GGA then GSA before any date (bu353s4)", true,
         {from_capture("bu353s4.log", "$GPGGA,030719.000"), from_capture("bu353s4.log", "$GPGSA,A,3")},
         {NMEA_USED, 0, -1, 99, GPS_MODE_3D, -1, 8, 8, -1, -1, 17}},
        {"real GGA then GSA before any date (mt3339)", true,
         {from_capture("mt3339.log", "$GPGGA,202640.000"), from_capture("mt3339.log", "$GPGSA,A,3,20,16,09,03,07,10,23,19,27,30,,")},
         {NMEA_USED, 0, -1, 99, GPS_MODE_3D, -1, 10, 10, -1, -1, 20}},
        {"GGA then the GSA of two systems before any date", true,
         {with_checksum("GNGGA,080000.00,3700.000,N,12700.000,E,1,14,0.9,50.0,M,20.0,M,,"),
          with_checksum("GNGSA,A,3,01,03,06,07,11,13,17,19,,,,,1.2,0.8,0.9,1"),
          with_checksum("GNGSA,A,3,65,66,67,68,69,70,,,,,,,1.2,0.8,0.9,2")},
         {NMEA_USED, 0, -1, 99, GPS_MODE_3D, -1, 14, 14, -1, -1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A case starts from an empty state, which its sentences then share, so the earlier ones
        // build up what the last one is tested against.
        gps_info g{};
        gps_mask_t m = 0;
        // m is overwritten on each pass; the bits checked below are those of the last sentence,
        // while the values in g may stem from any of them.
        for (const auto& l : c.lines) m = nmea_decode_sentence(l, &g, c.frontend ? nmea_frontend_table : nmea_vextor_table);
        const Expect& e = c.e;
        // The result may have further bits. A bit fails the case only if it is missing from those
        // in set or present among those in clear.
        EXPECT_EQ(m & e.set, e.set) << std::hex << m;
        EXPECT_EQ(m & e.clear, 0u) << std::hex << m;
        // A course of 123.0 after a sentence with an empty course field shows that the earlier
        // value was kept and not overwritten with zero.
        if (e.track >= 0) {
            EXPECT_DOUBLE_EQ(g.track, e.track);
        }
        if (e.latitude != 99) {
            EXPECT_DOUBLE_EQ(g.latitude, e.latitude);
        }
        if (e.mode >= 0) {
            EXPECT_EQ(g.mode, e.mode);
        }
        if (e.status >= 0) {
            EXPECT_EQ(g.status, e.status);
        }
        if (e.used >= 0) {
            EXPECT_EQ(g.satellites_used, e.used);
        }
        if (e.used_total >= 0) {
            EXPECT_EQ(g.used_total, e.used_total);
        }
        if (e.in_view >= 0) {
            EXPECT_EQ(g.satellites, e.in_view);
        }
        if (e.view_total >= 0) {
            EXPECT_EQ(g.view_total, e.view_total);
        }
        if (e.first_used >= 0) {
            EXPECT_EQ(g.used[0], e.first_used);
        }
        if (e.last_view_prn >= 0) {
            // This slot is filled only when the view holds the full 20 satellites, so cases with a
            // shorter list leave the check off.
            EXPECT_EQ(g.prn[GPS_MAX_CHANNELS - 1], e.last_view_prn);
        }
        // Holds for all cases: the lengths must stay within the arrays even when more satellites
        // were reported.
        EXPECT_LE(g.satellites_used, GPS_MAX_CHANNELS);
        EXPECT_LE(g.satellites, GPS_MAX_CHANNELS);
    }
}


TEST(NmeaCaptures, EverySentenceDecodesWithBothTables) {
    for (const char* name : kCaptures) {
        // The two tables need separate states, because they store speed in different units and
        // would overwrite each other's values.
        gps_info rec{}, ui{};
        int rmc_times = 0;
        for (const auto& s : read_capture(name)) {
            // A bad checksum means a damaged capture, not a decoder fault, so the test stops here
            // instead of reporting errors that follow from it.
            ASSERT_TRUE(nmea_checksum_ok(s)) << name << ": " << s;
            const gps_mask_t r = nmea_decode_sentence(s, &rec, nmea_vextor_table);
            const gps_mask_t u = nmea_decode_sentence(s, &ui, nmea_frontend_table);
            if (s.compare(0, 6, "$PORZD") == 0) {
                EXPECT_EQ(u, 0u) << s;  // proprietary, in neither table
                continue;
            }
            EXPECT_NE(u, 0u) << name << ": " << s;
            if (rmc_with_time(s) && (r & NMEA_TIME)) {
                ++rmc_times;
                // The fix time must be rebuilt exactly from its parts, the whole seconds of the
                // date plus the fraction kept in subseconds.
                EXPECT_DOUBLE_EQ(rec.fix_time, timegm_of(rec.date) + rec.subseconds) << s;
                EXPECT_GE(rec.date.tm_mon, 0);
                EXPECT_LE(rec.date.tm_mon, 11);
                // The recorder's table yields km/h and the other one m/s, so 10 m/s on one side
                // must be 36 km/h on the other.
                EXPECT_NEAR(rec.speed, ui.speed * 3.6, 1e-4) << s;
                EXPECT_EQ(rec.latitude, ui.latitude) << s;
                EXPECT_EQ(rec.longitude, ui.longitude) << s;
            }
        }
        // Without this, a decoder that never reported a time would pass, since the checks above
        // would not run.
        EXPECT_GT(rmc_times, 20) << name;
    }
}

// What our decoder reported under one fix time. RMC, GGA and GLL may each add a position, and the
// mode can change between sentences, so both are collections in which one match is enough; speed
// and course come from the RMC.
struct OurFix {
    std::vector<std::pair<double, double>> positions;
    double speed = 0, track = 0;
    bool rmc = false;
    std::set<int> modes;
    bool gsa_without_satellites = false;
};

// gpsd prints positions with nine decimals.
bool has_position(const OurFix& f, double lat, double lon) {
    // The tolerance of 1e-8 is wider than the error of rounding to nine decimals, at most 5e-10.
    // Both coordinates must match within the same pair.
    for (const auto& [la, lo] : f.positions)
        if (std::fabs(la - lat) < 1e-8 && std::fabs(lo - lon) < 1e-8) return true;
    return false;
}

// Decodes a capture with our decoder and files the results by fix time, then runs gpsdecode over
// the same sentences and files its TPV reports by the same key. Fixes with an RMC are looked up
// among those reports, while dilutions are compared as a set, without regard to time.
TEST(NmeaCaptures, AgreesWithGpsdecode) {
    std::string gpsdecode;
    if (!find_program("gpsdecode", gpsdecode)) GTEST_SKIP() << "gpsdecode (gpsd-clients) is not installed";

    for (const char* name : kCaptures) {
        const auto lines = read_capture(name);
        // Our side: the user interface's table, so speeds are in m/s as gpsd's.
        std::map<long long, OurFix> ours;
        // Dilutions are kept as whole hundredths, 1.2 as 120, so that the lookup of a triple is
        // exact.
        std::set<std::tuple<long long, long long, long long>> dops;
        bool standard_gsa = true;
        bool last_gsa_empty = false;
        std::vector<long long> rmc_order;
        gps_info g{};
        for (const auto& s : lines) {
            const gps_mask_t m = nmea_decode_sentence(s, &g, nmea_frontend_table);
            const std::string type = s.substr(3, 3);
            // Creates the entry on first use. Sentences that come before any date are filed under
            // the fix time held at that moment; an entry that gets no RMC is passed over in the
            // comparison.
            OurFix& f = ours[period_ms(g.fix_time)];
            if ((type == "RMC" || type == "GGA" || type == "GLL") && (m & NMEA_LATLON))
                f.positions.push_back({g.latitude, g.longitude});
            // The flag stays as it is until the next GSA, so later sentences, even those of a new
            // fix time, still carry the mark of an empty GSA.
            if (type == "GSA") last_gsa_empty = g.satellites_used == 0;
            if (last_gsa_empty) f.gsa_without_satellites = true;
            if (type == "RMC" && (m & NMEA_TIME)) {
                rmc_order.push_back(period_ms(g.fix_time));
                f.rmc = true;
                f.speed = g.speed;
                f.track = g.track;
            }
            f.modes.insert(g.mode);
            if (type == "GSA") {
                // The type, two mode fields, 12 satellites and 3 dilutions make 18 fields and thus
                // 17 commas; a system id makes it 18. One GSA of another shape switches off the
                // dilution check for the whole capture.
                const int commas = static_cast<int>(std::count(s.begin(), s.end(), ','));
                if (commas != 17 && commas != 18) standard_gsa = false;
                dops.insert({std::llround(g.pdop * 100), std::llround(g.hdop * 100), std::llround(g.vdop * 100)});
            }
        }

        std::map<long long, std::vector<std::string>> tpv;
        int sky_compared = 0;
        for (const auto& r : run_gpsdecode(gpsdecode, lines)) {
            std::string cls, time;
            if (!json_string(r, "class", cls)) continue;
            // Several reports may share a fix time, so they are collected. A TPV without a time
            // cannot be assigned and is dropped.
            if (cls == "TPV" && json_string(r, "time", time)) tpv[period_ms(iso_time(time))].push_back(r);
            double p, h, v;
            if (cls == "SKY" && standard_gsa && json_number(r, "pdop", p) && json_number(r, "hdop", h) &&
                json_number(r, "vdop", v)) {
                ++sky_compared;
                // The triple has to occur somewhere in the capture; standard_gsa is already final
                // here, because our side has gone through all the sentences.
                EXPECT_TRUE(dops.count({std::llround(p * 100), std::llround(h * 100), std::llround(v * 100)}))
                    << name << ": gpsd dilutions " << p << " " << h << " " << v;
            }
        }

        // gpsd learns the receiver's reporting cycle from the first one and
        // reports from the second on; a capture's last cycle may end without
        // the sentence that closes it.
        // Some captures hold several sessions one after the other (the time
        // goes back); each session's last cycle is such a cycle.
        std::set<long long> run_ends;
        // A fix ends a session when it is the last one or the next time is not later. For the
        // times 10, 20, 30, 5, 15 that gives 30 and 15.
        for (size_t i = 0; i < rmc_order.size(); ++i)
            if (i + 1 == rmc_order.size() || rmc_order[i + 1] <= rmc_order[i]) run_ends.insert(rmc_order[i]);
        int compared = 0;
        for (const auto& [t, f] : ours) {
            // The order of the two conditions matters: a fix with an RMC proves that rmc_order is
            // not empty, so front() is valid when it is reached.
            if (!f.rmc || t == rmc_order.front()) continue;
            auto it = tpv.find(t);
            if (it == tpv.end() && run_ends.count(t)) continue;
            // Fatal on purpose, because the loop below reads through the iterator.
            ASSERT_NE(it, tpv.end()) << name << ": no gpsd report for fix time " << t;
            ++compared;
            // gpsd may report a cycle more than once; one report carries the
            // sentence's own position, speed and course.
            bool matched = false;
            std::string last;
            for (const auto& r : it->second) {
                double lat, lon, speed, track, mode;
                // A position is required, and the && chain keeps unread variables out of
                // has_position. Speed, course and mode count only if the report has them.
                bool ok = json_number(r, "lat", lat) && json_number(r, "lon", lon) &&
                          has_position(f, lat, lon);
                // A value rounded to three decimals is off by up to 5e-4, which this limit just
                // allows.
                if (json_number(r, "speed", speed)) ok = ok && std::fabs(speed - f.speed) < 6e-4;
                if (json_number(r, "track", track)) ok = ok && std::fabs(track - f.track) < 6e-4;
                // gpsd keeps its earlier mode when a GSA lists no satellites.
                if (json_number(r, "mode", mode) && !f.gsa_without_satellites)
                    ok = ok && f.modes.count(static_cast<int>(mode));
                // One fitting report is enough; the last one is kept for the failure message.
                matched = matched || ok;
                last = r;
            }
            EXPECT_TRUE(matched) << name << " at " << t << ": " << last;
        }
        // Guards against an empty success, where fixes are skipped and nothing is compared.
        EXPECT_GT(compared, 20) << name;
        if (standard_gsa) {
            EXPECT_GT(sky_compared, 0) << name;
        }
    }
}

}  // namespace
