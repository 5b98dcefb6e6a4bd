// The production-test screen on the whole simulated board: the card holds
// PRODUCT.cfg, the microcontroller and GPS peers answer, a touch runs the
// audio test and another the exit button's power-off.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

}  // namespace

TEST(ProductBoard, ScreenAudioTestAndPowerOff) {
    char tmpl[] = "/tmp/frontend-product.XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const fs::path dir = tmpl, root = dir / "board";
    fs::create_directories(root / "mnt/SD0");
    fs::create_directories(root / "sys/devices/platform/i2c-gpio.2/i2c-2/2-0024");
    std::ofstream(root / "mnt/SD0/PRODUCT.cfg") << "";
    std::ofstream(root / "sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/trigger") << "1\n";
    // The audio button, then (after the test's 4.5 s) the exit button.
    std::ofstream(dir / "scenario") << "8 touch 120 225\n20 touch 360 225\n";

    pid_t pid = ::fork();
    if (pid == 0) {
        std::string out = (dir / "launcher.log").string();
        FILE* f = std::freopen(out.c_str(), "w", stdout);
        (void)f;
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        std::string r = root.string(), s = (dir / "scenario").string();
        execl(LAUNCHER_PATH, LAUNCHER_PATH, "--install", INSTALL_DIR, "--root", r.c_str(), "--scenario", s.c_str(),
              "--duration", "60", (char*)nullptr);
        _exit(127);
    }
    int st = 0;
    // The launcher ends the run itself (the power-off, or its own duration).
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    const std::string log = readFile(dir / "launcher.log");
    EXPECT_NE(log.find("production test mode (/mnt/SD0/PRODUCT.cfg)"), std::string::npos);
    EXPECT_NE(log.find("GPS OPEN SUCCESS"), std::string::npos);

    // The audio test: recorded while the clip played, then played back.
    const std::string cmds = readFile(root / "log/commands.log");
    EXPECT_NE(cmds.find("arecord -Dplug:tcc -d2 -traw -r22050 -fS16_LE"), std::string::npos) << cmds;
    EXPECT_NE(cmds.find("aplay -Dplug:tcc -t raw -r 22050 -f S16_LE ./share/sound/002.pcm"), std::string::npos);
    const fs::path rec = root / "tmp/test.pcm";
    ASSERT_TRUE(fs::exists(rec));
    EXPECT_EQ(fs::file_size(rec), 2u * 22050 * 2);
    // The board microphone's tone is in the recording (sox's own analysis).
    const std::string stat =
        capture("sox -t raw -r 22050 -e signed -b 16 -c 1 " + rec.string() + " -n stat 2>&1");
    double rms = 0, freq = 0;
    auto at = stat.find("RMS     amplitude:");
    ASSERT_NE(at, std::string::npos) << stat;
    rms = std::atof(stat.c_str() + at + 18);
    at = stat.find("Rough   frequency:");
    ASSERT_NE(at, std::string::npos);
    freq = std::atof(stat.c_str() + at + 18);
    EXPECT_GT(rms, 0.05);
    EXPECT_GT(freq, 200);

    // The exit button's power-off frame reached the microcontroller, which
    // cut the power.
    const std::string micom = readFile(root / "log/micom.log");
    EXPECT_NE(micom.find("poweroff"), std::string::npos) << micom;
    EXPECT_EQ(micom.find("unknown command"), std::string::npos) << micom;
    EXPECT_NE(readFile(root / "var/power").find("off"), std::string::npos);

    if (!HasFailure()) fs::remove_all(dir);
}
