/*
 * Turns command-line words into an Options and checks scenario text against a table of subjects.
 * Each table entry pairs a usage string with a predicate over the subject's arguments. help_text
 * prints the usage strings, and check_scenario runs the predicates and quotes the same strings in
 * its complaints, so changing what a subject accepts means changing both halves of its entry.
 * parse_options stops at the first problem, while check_scenario gathers the problems of the whole
 * text.
 */
#include "board/launcher/launcher_options.h"

#include "board/card/card_slot.h"
#include "board/micom/micom_model.h"
#include "board/report/report_device.h"
#include "board/scenario/board_scenario.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

namespace board_launch {

namespace {

// Accepts s only if the whole of it is one finite number: "2.5" passes, "2.5s" and "" do not. *out
// is written on success alone, so a caller's initial value survives a failure.
bool number(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // make a good number fail.
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // The words "inf" and "nan" convert without an error, which is why isfinite is tested as well.
    if (errno != 0 || end == s.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// The whole-string rule of number(), for base 10: "010" gives 10, while "0x10" stops at the x and
// is refused. A value outside the range of long is refused through errno.
bool integer(const std::string& s, long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || end == s.c_str() || *end != '\0') return false;
    *out = v;
    return true;
}

// An optional positive number of seconds at args[i], and nothing after it.
bool optional_seconds(const std::vector<std::string>& a, size_t i) {
    if (a.size() <= i) return true;
    double v = 0;
    // For "drift left 5" i is 2 and the size 3, so the 5 is checked; a fourth word makes the size
    // 4 and fails. Zero is refused and 3600 is still accepted.
    return a.size() == i + 1 && number(a[i], &v) && v > 0 && v <= 3600;
}

// Unlike optional_seconds, this sets no limit on sign or size and ignores words after args[i], so
// callers limit a.size() themselves.
bool optional_number(const std::vector<std::string>& a, size_t i) {
    double v = 0;
    return a.size() <= i || number(a[i], &v);
}

using Check = std::function<bool(const std::vector<std::string>&)>;

// One kind of scenario line. ok gets only the words after the subject. usage is a borrowed
// pointer, so its text must live as long as the static table.
struct Subject {
    const char* usage;
    Check ok;
};

// The table is built on the first call, so it does not depend on the order in which other files'
// statics are initialised. The map keeps the names sorted, which is also their order in the help
// text.
const std::map<std::string, Subject>& subjects() {
    static const std::map<std::string, Subject> table = {
        {"gps",
         {"fix | loss | silence",
          [](const auto& a) { return a.size() == 1 && (a[0] == "fix" || a[0] == "loss" || a[0] == "silence"); }}},
        {"micom",
         {"acc on|off | dcjack on|off | powerkey on|off | voltage VOLTS | temperature CELSIUS",
          [](const auto& a) {
              // The words are tried on a throwaway State, so the check accepts just what apply()
              // accepts, with no second list of names and ranges to maintain here.
              board_micom::State probe;
              return a.size() == 2 && board_micom::apply(probe, a[0], a[1]);
          }}},
        {"gsensor",
         {"rest | vibrate [G] | bump [G] | impact [G] [x|y|z]",
          [](const auto& a) {
              if (a.empty()) return false;
              if (a[0] == "rest") return a.size() == 1;
              if (a[0] == "vibrate" || a[0] == "bump") return a.size() <= 2 && optional_number(a, 1);
              // The axis is recognised only as the third word: "impact 2 x" passes, but "impact x"
              // fails because x is read as the number.
              if (a[0] == "impact")
                  return a.size() <= 3 && optional_number(a, 1) &&
                         (a.size() < 3 || a[2] == "x" || a[2] == "y" || a[2] == "z");
              return false;
          }}},
        {"lane",
         {"drift left|right [SECONDS] | center [SECONDS]",
          [](const auto& a) {
              if (a.empty()) return false;
              // The size is tested before a[1] is read, so a bare "drift" is refused without
              // reading past the end.
              if (a[0] == "drift") return a.size() >= 2 && (a[1] == "left" || a[1] == "right") && optional_seconds(a, 2);
              if (a[0] == "center") return optional_seconds(a, 1);
              return false;
          }}},
        {"motion",
         {"front|rear [SECONDS]",
          [](const auto& a) { return !a.empty() && (a[0] == "front" || a[0] == "rear") && optional_seconds(a, 1); }}},
        {"rearcam", {"in | out", [](const auto& a) { return a.size() == 1 && (a[0] == "in" || a[0] == "out"); }}},
        {"report",
         {"NAME|MASK... (nocapture rcamin rcamout reboot gpsconn gpsdisconn uartoe naviin naviout gpspwron gpspwroff)",
          [](const auto& a) {
              if (a.empty()) return false;
              // A negative mask marks a word as unknown, and one such word refuses the whole line.
              for (const auto& w : a)
                  if (board_report::mask_of(w) < 0) return false;
              return true;
          }}},
        {"ui",
         {"manual | send ID [VALUE | /PATH]",
          [](const auto& a) {
              long v = 0;
              if (a.size() == 1 && a[0] == "manual") return true;
              // v is reused for the optional value, which works because the ID's sign has been
              // tested by then. The value may be any integer, zero and negative included. A path
              // must start with a slash and have at most 63 characters, the slash included.
              return a.size() >= 2 && a[0] == "send" && integer(a[1], &v) && v > 0 &&
                     (a.size() == 2 ||
                      (a.size() == 3 && (integer(a[2], &v) || (a[2].rfind('/', 0) == 0 && a[2].size() < 64))));
          }}},
        {"touch",
         {"X Y (a tap at the LCD's pixel X 0..479, Y 0..271)",
          [](const auto& a) {
              long x = 0, y = 0;
              return a.size() == 2 && integer(a[0], &x) && integer(a[1], &y) && x >= 0 && x < 480 && y >= 0 &&
                     y < 272;
          }}},
        {"flasher",
         {"nand1|bootloader|mtd|all STATUS [SECONDS] (how the flasher stand-in's runs go)",
          [](const auto& a) {
              long status = 0;
              double secs = 0;
              // The seconds may be 0 here and end at 600, so optional_seconds, which refuses 0 and
              // allows 3600, does not fit.
              return (a.size() == 2 || a.size() == 3) &&
                     (a[0] == "nand1" || a[0] == "bootloader" || a[0] == "mtd" || a[0] == "all") &&
                     integer(a[1], &status) && status >= 0 && status <= 255 &&
                     (a.size() == 2 || (number(a[2], &secs) && secs >= 0 && secs <= 600));
          }}},
        {"power", {"cut", [](const auto& a) { return a.size() == 1 && a[0] == "cut"; }}},
        {"card", {board_card::card_line_usage(), [](const auto& a) { return board_card::card_line_ok(a); }}},
        {"wait", {"TEXT... (the scenario holds until the device prints TEXT)", [](const auto& a) { return !a.empty(); }}},
    };
    return table;
}

}  // namespace

// Fields are written as their options are met, so after a false return o may hold part of the
// command line. A repeated option overwrites its earlier value. --help does not end the loop: an
// unknown option after it still fails.
bool parse_options(const std::vector<std::string>& args, Options& o, std::string& err) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next word as the option's value, whatever it looks like, and moves the shared
        // index i onto it so that the loop does not read it again as an option. At the end of the
        // list it leaves i alone and fills err.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                err = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--install") {
            if (!value(o.install)) return false;
        } else if (a == "--root") {
            if (!value(o.root)) return false;
        } else if (a == "--scenario") {
            if (!value(o.scenario)) return false;
        } else if (a == "--duration") {
            std::string v;
            if (!value(v)) return false;
            double d = 0;
            // number() runs first, so d is compared only after a successful conversion. An
            // explicit 0 is refused even though 0 is the field's default; an unlimited run is
            // asked for by leaving the option out.
            if (!number(v, &d) || d <= 0 || d > 1e7) {
                err = "--duration wants a positive number of seconds, not \"" + v + "\"";
                return false;
            }
            o.duration = d;
        } else if (a == "--no-rear-camera") {
            o.rear_camera = false;
        } else if (a == "--recorder-only") {
            o.recorder_only = true;
        } else if (a == "--power-cut") {
            o.power_cut = true;
        } else if (a == "--screenshot") {
            if (!value(o.screenshot)) return false;
        } else if (a == "--window") {
            o.window = true;
        } else if (a == "--program") {
            if (!value(o.program)) return false;
            if (o.program != "frontend" && o.program != "updater" && o.program != "quillon") {
                err = "--program runs frontend, updater or quillon, not \"" + o.program + "\"";
                return false;
            }
        } else {
            err = "unknown option \"" + a + "\"";
            return false;
        }
    }
    // Tested after the loop so that the order of the options does not matter and --help works
    // without an install folder. An empty value counts as missing.
    if (!o.help && o.install.empty()) {
        err = "--install DIR is missing (the folder with bin/ and share/ of the built device)";
        return false;
    }
    return true;
}

std::string help_text(const std::string& program, bool install_given) {
    std::string t = "usage: " + program + (install_given ? " [options]\n" : " --install DIR [options]\n") +
                    "\n"
                    "Runs the device on a simulated board: prepares a board folder (the card, the\n"
                    "board's attributes and device files, its sound card), starts the board's peers\n"
                    "(GPS receiver, microcontroller, acceleration sensor, driver reports) and runs\n"
                    "frontend from the install folder, which starts the recorder as on the board.\n"
                    "\n"
                    + std::string(install_given ? "" : "  --install DIR       the install folder of the build (bin/, etc/, share/)\n") +
                    "  --root DIR          use (or reuse) this board folder; by default a fresh one\n"
                    "                      under the temporary folder (the newest 10 are kept)\n"
                    "  --scenario FILE     events of the world, one per line (below)\n"
                    "  --duration SECONDS  end the run after that many seconds (default: Ctrl-C)\n"
                    "  --no-rear-camera    the rear camera's link does not answer\n"
                    "  --recorder-only     run vextor alone, the launcher standing in for frontend\n"
                    "  --power-cut         end the run by cutting the board's power instead of\n"
                    "                      the power-down (recordings stay under their open names)\n"
                    "  --screenshot PNG    write the screen to PNG before the run ends\n"
                    "  --window            show the screen live in a window (needs a display); the\n"
                    "                      mouse touches it\n"
                    "  --program NAME      frontend (the default); updater, the firmware upgrade\n"
                    "                      program, in frontend's place; or quillon, the streaming\n"
                    "                      test program, on the board's own network (eth0 one end\n"
                    "                      of a veth pair, var/net/capture.pcap the other)\n"
                    "  --help              this text\n"
                    "\n"
                    "The end of a run (--duration, Ctrl-C, SIGTERM) is the car's own power-down:\n"
                    "the microcontroller reports the power key, the device closes its recordings\n"
                    "and powers off; a second Ctrl-C, or no close within 30 s, cuts the power.\n"
                    "A start on a --root folder is a power-up: the board starts powered, runs the\n"
                    "scenario given (or none) and keeps what the card, the tiny storage and the\n"
                    "clock hold.\n"
                    "\n"
                    "Exit status: 0 when the run ended as asked (or the device powered itself off\n"
                    "or reset); 1 when the board could not start or the run went wrong; the exit\n"
                    "status of frontend (or --program) when it ended by itself; 2 when the options\n"
                    "or the scenario are refused (before the board starts).\n"
                    "\n"
                    "Scenario lines: \"<seconds> <subject> <args...>\" (seconds since the board\n"
                    "started, less the holds of the wait lines before; \"#\" starts a comment).\n"
                    "Subjects and their arguments:\n";
    for (const auto& [name, s] : subjects()) {
        std::string line = "  " + name;
        // Pads the indented name to 12 characters so that the usage strings line up: "  gps" gets
        // 7 spaces. resize also cuts, so a name longer than 10 characters would lose its end, and
        // one of exactly 10 would touch its usage.
        line.resize(12, ' ');
        t += line + s.usage + "\n";
    }
    t += "(ui lines are requests to the recorder's control loop, a /PATH going in the\n"
         "text field, e.g. \"ui send 2042 /mnt/SD0/NORMAL/<name>\" plays that recording;\n"
         "touch lines tap the"
         " screen through the touch input; \"power cut\" cuts the board's power; \"wait\"\n"
         "holds the scenario's clock until the output of frontend or the recorder holds\n"
         "TEXT (as written, spaces inside kept; at once when printed before), so that\n"
         "\"0 wait EVT FILES =\" then \"5 touch 181 238\" taps 5 s after the first drive.)\n";
    return t;
}

std::vector<std::string> check_scenario(const std::string& text, const std::string& origin) {
    std::vector<std::string> problems;
    const auto events = board_scenario::parse(text, origin.c_str(), &problems);
    for (const auto& e : events) {
        // line_of below reads the line number back out of this prefix, so the form "origin:line: "
        // must stay the same in both places.
        const std::string where = origin + ":" + std::to_string(e.line) + ": ";
        auto it = subjects().find(e.subject);
        if (it == subjects().end()) {
            problems.push_back(where + "unknown subject \"" + e.subject + "\"");
            // An unknown subject has no predicate to run, so it yields this one problem only.
            continue;
        }
        if (!it->second.ok(e.args)) {
            std::string got;
            for (const auto& a : e.args) got += (got.empty() ? "" : " ") + a;
            problems.push_back(where + "\"" + e.subject + " " + got + "\": expected \"" + e.subject + " " +
                               it->second.usage + "\"");
        }
    }
    // Lines come in file order already, except that parse() reports the
    // malformed ones first: order them all by line.
    auto line_of = [&](const std::string& p) {
        // Skips the origin by its length, so digits or colons in a file name do no harm. For
        // "demo.txt:12: ..." the number starts at index 9, and strtol stops at the next colon.
        return std::strtol(p.c_str() + origin.size() + 1, nullptr, 10);
    };
    std::stable_sort(problems.begin(), problems.end(),
                     [&](const std::string& a, const std::string& b) { return line_of(a) < line_of(b); });
    return problems;
}

}  // namespace board_launch
