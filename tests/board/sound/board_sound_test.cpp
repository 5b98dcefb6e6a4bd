/*
 * Exercises the simulated board's sound through host audio tools and the project's command runner.
 * A test first installs the sound setup into its own board root; the configuration path that comes
 * back is what points the ALSA tools at that board. Host tools get the path through run_with_alsa
 * or output_of, while cmd::run is called without it. Both routes meet in files under the root: the
 * controls file holds mixer values, and playback and recordings are measured with sox, so a value
 * set by one route can be checked through the other.
 */
#include "board/sound/board_sound.h"

#include "board/sound/board_sound_controls.h"
#include "common/command.h"
#include "tests/hal/audio/sound_measure.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// Runs a host tool of the simulated board with the board's ALSA
// configuration in its environment. Returns the exit status.
int run_with_alsa(const std::string& conf, std::vector<std::string> argv) {
    // The child inherits the variable because environ is handed to the spawn below. It is removed
    // again before the result is checked, so a failed spawn does not leave it set for later calls.
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    std::vector<char*> args;
    // These pointers refer into argv's own strings, so argv must stay unchanged until the spawn
    // has returned.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    unsetenv("ALSA_CONFIG_PATH");
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool killed by a signal gives -1, the same as one that could not be started. Since the
    // wait comes first, files the tool wrote are complete when the caller reads them.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Goes through a shell, which is why the path is quoted. Error output is merged in for failure
// messages; the exit status is dropped, and a failed popen gives an empty string.
std::string output_of(const std::string& conf, const std::string& cmdline) {
    std::string cmd = "ALSA_CONFIG_PATH='" + conf + "' " + cmdline + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

class BoardSound : public ::testing::Test {
protected:
    testing_board::BoardRoot root_;
};

TEST_F(BoardSound, InstallsConfigurationControlsAndStandIn) {
    std::string conf = board_sound::install(root_.path());
    ASSERT_EQ(conf, root_.path() + "/etc/asound.conf");
    EXPECT_TRUE(root_.exists("/etc/asound.conf"));
    EXPECT_TRUE(root_.exists("/bin/amixer"));
    EXPECT_TRUE(root_.exists("/bin/aplay"));
    EXPECT_TRUE(root_.exists("/bin/arecord"));
    EXPECT_EQ(board_sound::read_control(board_sound::controls_file(root_.path()), "ADC PCM", -1), 127);
    // A path that ALSA's syntax cannot hold is refused.
    board_sound::Options o;
    o.captureSource = "file";
    o.captureFile = root_.path() + "/bad\"name.raw";
    EXPECT_EQ(board_sound::install(root_.path(), o), "");
}

TEST_F(BoardSound, ArecordTakesTheToneAtTheStreamsPace) {
    board_sound::Options o;
    o.toneHz = 700;
    o.level = 0.25;
    std::string conf = board_sound::install(root_.path(), o);
    std::string wav = root_.path() + "/rec.wav";
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run_with_alsa(conf, {"arecord", "-q", "-D", "plug:tcc", "-f", "S16_LE", "-r", "22050", "-c", "1", "-d",
                                   "1", wav}),
              0);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // One second of sound must take about a second to record; a source that delivered samples
    // unpaced would finish far sooner. There is no upper bound, so a slow machine does not fail
    // the test.
    EXPECT_GT(secs, 0.8);
    std::string stat = output_of(conf, "sox '" + wav + "' -n stat");
    EXPECT_NE(stat.find("Length (seconds):      1.000000"), std::string::npos) << stat;
    auto raw = root_.path() + "/rec.raw";
    // Drops the WAV header so that only samples are measured.
    ASSERT_EQ(run_with_alsa(conf, {"sox", wav, "-t", "raw", raw}), 0);
    auto st = sound_test::sox_stat(raw);
    EXPECT_NEAR(st["Rough frequency"], 700, 25);
    EXPECT_NEAR(st["Maximum amplitude"], 0.25, 0.02);
}

TEST_F(BoardSound, AplayEndsInThePlaybackFile) {
    std::string conf = board_sound::install(root_.path());
    std::string wav = root_.path() + "/tone.wav";
    ASSERT_EQ(run_with_alsa(conf, {"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", wav, "synth", "0.5", "sine",
                                   "1500"}),
              0);
    ASSERT_EQ(run_with_alsa(conf, {"aplay", "-q", "-D", "default", wav}), 0);
    // The UI's voice prompts: aplay through the command runner, on the
    // board's card even without ALSA_CONFIG_PATH in the caller's environment.
    unsetenv("ALSA_CONFIG_PATH");
    ASSERT_EQ(cmd::run({"aplay", "-q", wav}), 0);
    EXPECT_TRUE(root_.refused().empty());
    auto files = board_sound::playback_files(root_.path());
    ASSERT_EQ(files.size(), 2u);  // one file per stream
    for (const auto& f : files) {
        auto st = sound_test::sox_stat(f);
        EXPECT_NEAR(st["Rough frequency"], 1500, 30);
        // Only a lower bound: the 0.5 s tone must not be cut short, but a longer file is accepted.
        EXPECT_GE(st["Length (seconds)"], 0.5);
    }
}

TEST_F(BoardSound, MixerControlsThroughAlsaAndTheStandIn) {
    std::string conf = board_sound::install(root_.path());
    // The recorder's path: ALSA's own amixer on the board's control device.
    ASSERT_EQ(run_with_alsa(conf, {"amixer", "-q", "-D", "default", "sset", "ADC PCM", "40"}), 0);
    EXPECT_EQ(board_sound::read_control(board_sound::controls_file(root_.path()), "ADC PCM", -1), 40);
    // The UI's path: "/usr/bin/amixer -q cset numid=17 17" through the
    // command runner reaches the stand-in.
    EXPECT_EQ(cmd::run({"/usr/bin/amixer", "-q", "cset", "numid=17", "17"}), 0);
    EXPECT_EQ(cmd::run({"/usr/bin/amixer", "-q", "cset", "numid=28", "x1"}), 1);  // not a number
    EXPECT_EQ(cmd::run({"/usr/bin/amixer", "-q", "cset", "numid=28", " 1"}), 0);
    EXPECT_EQ(cmd::run({"/usr/bin/amixer", "-q", "cset", "numid=29", "1"}), 0);
    // Control 17 was set to 17 above, so reading 0 below shows that the later write replaced it.
    EXPECT_EQ(cmd::run({"/usr/bin/amixer", "-q", "cset", "numid=17", "0"}), 0);
    auto c = board_sound::read_controls(board_sound::controls_file(root_.path()));
    EXPECT_EQ(c["numid=17"], 0);
    EXPECT_EQ(c["numid=28"], 1);
    EXPECT_EQ(c["numid=29"], 1);
    // Still the value set through ALSA: the cset calls in between changed their own entries and
    // kept this one.
    EXPECT_EQ(c["ADC PCM"], 40);
    EXPECT_TRUE(root_.refused().empty());
    // Both views agree on the microphone gain.
    EXPECT_EQ(cmd::run({"amixer", "-q", "sset", "ADC PCM", "99"}), 0);
    std::string out = output_of(conf, "amixer -D default sget 'ADC PCM'");
    EXPECT_NE(out.find("Capture 99"), std::string::npos) << out;
}

}  // namespace

// The microphone's capture switches (the UI's "MIC OFF"): with either off
// the card records silence; both on again, the tone comes back.
TEST_F(BoardSound, CaptureSwitchesOffRecordSilence) {
    board_sound::Options o;
    o.toneHz = 700;
    o.level = 0.25;
    std::string conf = board_sound::install(root_.path(), o);
    auto record = [&](const std::string& name) {
        std::string raw = root_.path() + "/" + name + ".raw";
        // EXPECT, not ASSERT, because ASSERT returns without a value and this lambda returns the
        // peak.
        EXPECT_EQ(run_with_alsa(conf, {"arecord", "-q", "-D", "plug:tcc", "-t", "raw", "-f", "S16_LE", "-r", "22050",
                                       "-c", "1", "-d", "1", raw}),
                  0);
        return sound_test::sox_stat(raw)["Maximum amplitude"];
    };
    const struct {
        const char* on59;
        const char* on66;
        bool silent;
    } cases[] = {{"0", "0", true}, {"0", "1", true}, {"1", "0", true}, {"1", "1", false}};
    // The controls keep their values between rounds, so both are set each time. The "1", "1" case
    // comes last to show that sound returns after silence.
    for (const auto& c : cases) {
        ASSERT_EQ(cmd::run({"/usr/bin/amixer", "-q", "cset", "numid=59", c.on59}), 0);
        ASSERT_EQ(cmd::run({"/usr/bin/amixer", "-q", "cset", "numid=66", c.on66}), 0);
        const double peak = record(std::string("mic") + c.on59 + c.on66);
        // Exactly zero, so a merely quieter tone would fail.
        if (c.silent) EXPECT_EQ(peak, 0.0) << c.on59 << c.on66;
        else EXPECT_NEAR(peak, 0.25, 0.02) << c.on59 << c.on66;
    }
}
