/*
 * Prepares a directory tree under a given root so that programs find a complete sound setup there.
 * install() creates the directories, seeds the controls file, writes the ALSA configuration that
 * names the plugins and copies the command-line tools, in that order, and gives up with an empty
 * string at the first step it finds failed. The path helpers derive every location from the root
 * alone, so install() and its callers agree on them without shared state. make_speech_file() is
 * separate from this and produces a recording by running two host tools one after the other.
 */
#include "board/sound/board_sound.h"

#include "board/sound/board_sound_controls.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utility>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace board_sound {

namespace {

// ALSA strings are written between double quotes; a path with a quote or a
// backslash is not accepted.
bool alsa_safe(const std::string& s) { return s.find_first_of("\"\\\n") == std::string::npos; }

// Runs a program found through PATH and waits for it to end. No shell is involved, so spaces and
// quotes in an argument reach the program unchanged. Only a normal exit with status 0 gives 0; a
// failed start, another status or death by a signal gives -1. argv must hold at least the
// program's name.
int run_tool(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // These pointers borrow the strings in argv, which outlive the spawn call; the closing null
    // marks the end of the list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

}  // namespace

std::string config_path(const std::string& root) { return root + "/etc/asound.conf"; }
std::string playback_file(const std::string& root) { return root + "/var/sound/playback.raw"; }

std::vector<std::string> playback_files(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code passed in, a missing directory gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(root + "/var/sound", ec)) {
        std::string name = e.path().filename().string();
        if (name == "playback.raw" || name.rfind("playback.raw.", 0) == 0) out.push_back(e.path().string());
    }
    // Directory order is unspecified. The four-digit zero-padded suffixes make name order equal
    // number order: playback.raw, then .0001, .0002, .0010.
    std::sort(out.begin(), out.end());
    return out;
}
std::string controls_file(const std::string& root) { return root + "/var/sound/controls"; }

std::string install(const std::string& root, const Options& o) {
    std::error_code ec;
    fs::create_directories(root + "/etc", ec);
    fs::create_directories(root + "/var/sound", ec);
    fs::create_directories(root + "/bin", ec);
    fs::create_directories(root + "/log", ec);
    const std::string plugins = BOARD_SOUND_PLUGIN_DIR;
    const std::string controls = controls_file(root);
    const std::string playback = playback_file(root);
    // These strings go between double quotes in the configuration, where a quote would end the
    // string early. The capture file is checked even when the source is not "file".
    if (!alsa_safe(root) || !alsa_safe(plugins) || !alsa_safe(o.captureFile)) return "";

    // An existing controls file is kept, so gains set earlier survive another install.
    if (!fs::exists(controls)) {
        if (write_control(controls, ADC_ELEMENT, ADC_DEFAULT) != 0) return "";
    }
    std::string source = o.captureSource;
    if (source != "tone" && source != "file") source = "silence";
    std::ofstream c(config_path(root));
    // "plug:tcc" passes tcc as SLAVE to pcm.plug, which converts format and rate as needed;
    // pcm.tcc then sends playback to board_speaker and takes capture from board_mic.
    c << "# Sound card of the simulated board.\n"
         "pcm_type.board { lib \"" << plugins << "/libasound_module_pcm_board.so\" }\n"
         "ctl_type.board { lib \"" << plugins << "/libasound_module_ctl_board.so\" }\n"
         "pcm.plug {\n"
         "  @args [ SLAVE ]\n"
         "  @args.SLAVE { type string }\n"
         "  type plug\n"
         "  slave.pcm $SLAVE\n"
         "}\n"
         "pcm.board_speaker { type board controls \"" << controls << "\" output \"" << playback << "\" }\n"
         "pcm.board_mic {\n"
         "  type board\n"
         "  source \"" << source << "\"\n"
         "  tone " << o.toneHz << "\n"
         "  level " << o.level << "\n";
    if (source == "file") c << "  file \"" << o.captureFile << "\"\n";
    c << "  controls \"" << controls << "\"\n"
         "}\n"
         "pcm.tcc {\n"
         "  type asym\n"
         "  playback.pcm \"board_speaker\"\n"
         "  capture.pcm \"board_mic\"\n"
         "}\n"
         "pcm.default { type plug slave.pcm \"tcc\" }\n"
         "ctl.board { type board controls \"" << controls << "\" }\n"
         "ctl.default \"board\"\n"
         "ctl.tcc \"board\"\n";
    c.close();
    // Checked after close(), which flushes the buffer, so a write error that appears only then,
    // such as a full disk, is caught too.
    if (!c) return "";

    // aplay and arecord are one program that picks its direction from the name it is started
    // under, hence the two copies.
    const std::pair<const char*, const char*> standins[] = {
        {BOARD_SOUND_AMIXER, "amixer"}, {BOARD_SOUND_ALSA_TOOL, "aplay"}, {BOARD_SOUND_ALSA_TOOL, "arecord"}};
    for (const auto& [from, name] : standins) {
        const std::string to = root + "/bin/" + name;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) return "";
        ::chmod(to.c_str(), 0755);
    }
    return config_path(root);
}

int make_speech_file(const std::string& text, const std::string& raw_path) {
    std::string wav = raw_path + ".speech.wav";
    // The "--" ends the options, so text that begins with a dash is spoken and not parsed.
    if (run_tool({"espeak-ng", "-w", wav, "--", text}) != 0) return -1;
    // Converts to headerless 16-bit little-endian mono at 22,050 Hz, the form Options::captureFile
    // expects.
    int rc = run_tool({"sox", wav, "-r", "22050", "-c", "1", "-e", "signed-integer", "-b", "16", "-L", "-t", "raw",
                       raw_path});
    std::remove(wav.c_str());
    return rc;
}

}  // namespace board_sound
