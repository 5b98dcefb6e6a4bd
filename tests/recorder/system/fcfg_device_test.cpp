/*
 * Checks the reader for sectioned key and value text, then the device configuration built on it,
 * and finally the loading of sensor drivers. The parser tests work on strings: fcfg_parse returns
 * an object that owns the result, and the getters take its raw pointer and report found, missing
 * or bad values by code. The configuration tests write a file below a temporary board root and
 * load it from there by its board path. Bad single values become 0 while a file with a wrong
 * version or a missing section is refused as a whole.
 */
#include "recorder/system/fcfg.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system.manager.h"

#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One row of the number table. The value is compared only when the result is FCFG_FOUND.
struct LineCase {
    const char* what;
    const char* text;  // the lines of section [S]
    const char* key;
    int result;
    long long value;
};

}  // namespace

TEST(Fcfg, NumbersOnATableOfLines) {
    // Some rows pin down choices that are easy to break. 010 is ten and not octal eight, while
    // 0x1E is 16 + 14 = 30. A key must match in full, so subwidth is passed over and the width
    // line after it is found. A line with the bare key and no equals sign ends the search, even
    // though a proper line follows. A number too large for the type is a bad value and is not
    // clamped.
    const LineCase cases[] = {
        {"plain", "width = 1280\n", "width", FCFG_FOUND, 1280},
        {"no spaces", "width=640\n", "width", FCFG_FOUND, 640},
        {"tabs", "width\t=\t7\n", "width", FCFG_FOUND, 7},
        {"hex", "rate = 0x1E\n", "rate", FCFG_FOUND, 30},
        {"negative keeps its sign", "off = -5\n", "off", FCFG_FOUND, -5},
        {"leading zero is decimal", "n = 010\n", "n", FCFG_FOUND, 10},
        {"zero", "n = 0\n", "n", FCFG_FOUND, 0},
        {"crlf", "n = 12\r\n", "n", FCFG_FOUND, 12},
        {"comment after value", "n = 12 # twelve\n", "n", FCFG_FOUND, 12},
        {"slash comment", "n = 13// thirteen\n", "n", FCFG_FOUND, 13},
        {"last line without newline", "a = 1\nn = 99", "n", FCFG_FOUND, 99},
        {"indented key", "   n = 4\n", "n", FCFG_FOUND, 4},
        {"comment before equals", "enable#old = 1\n", "enable", FCFG_NO_KEY, 0},
        {"prefix of a longer key", "widthMax = 3\n", "width", FCFG_NO_KEY, 0},
        {"suffix of a longer key", "subwidth = 5\n", "width", FCFG_NO_KEY, 0},
        {"longer key then the key", "subwidth = 5\nwidth = 6\n", "width", FCFG_FOUND, 6},
        {"key without equals", "width 5\nwidth = 6\n", "width", FCFG_NO_KEY, 0},
        {"not a number", "n = abc\n", "n", FCFG_BAD_VALUE, 0},
        {"trailing junk", "n = 12abc\n", "n", FCFG_BAD_VALUE, 0},
        {"empty value", "n =\n", "n", FCFG_BAD_VALUE, 0},
        {"commented out line", "# n = 3\n", "n", FCFG_NO_KEY, 0},
        {"stops at the next section", "[T]\nn = 3\n", "n", FCFG_NO_KEY, 0},
        {"overflow", "n = 99999999999999999999999\n", "n", FCFG_BAD_VALUE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The section header is added here, so a row that holds [T] closes section S and its key
        // no longer counts.
        auto r = fcfg_parse(std::string("[S]\n") + c.text);
        long long v = 0;
        EXPECT_EQ(fcfg_get_int("S", c.key, &v, r.get()), c.result);
        if (c.result == FCFG_FOUND) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(Fcfg, LongLinesDoNotEndTheSection) {
    // A line of 310 characters. If it were read in pieces, the rest must not be taken for a new
    // line or hide the key after it.
    std::string text = "[S]\ncomment = " + std::string(300, 'x') + "\nn = 8\n";
    auto r = fcfg_parse(text);
    long long v = 0;
    ASSERT_EQ(fcfg_get_int("S", "n", &v, r.get()), FCFG_FOUND);
    EXPECT_EQ(v, 8);
}

TEST(Fcfg, SectionsAndStrings) {
    // Blanks around a value are dropped but the one inside stays, and the same key in two sections
    // gives two separate values.
    auto r = fcfg_parse("[A]\nname =   KVR 5520  \n[B]\nname = other\n");
    EXPECT_EQ(fcfg_has_section("A", r.get()), 1);
    EXPECT_EQ(fcfg_has_section("C", r.get()), 0);
    EXPECT_EQ(fcfg_has_section("", r.get()), 0);
    char buf[32];
    ASSERT_EQ(fcfg_get_string("A", "name", buf, sizeof buf, r.get()), FCFG_FOUND);
    EXPECT_STREQ(buf, "KVR 5520");
    ASSERT_EQ(fcfg_get_string("B", "name", buf, sizeof buf, r.get()), FCFG_FOUND);
    EXPECT_STREQ(buf, "other");
    // Room for three characters and the terminator. The name is cut to KVR and the result is still
    // FCFG_FOUND, so a caller cannot tell from the code that text was lost.
    char small[4];
    ASSERT_EQ(fcfg_get_string("A", "name", small, sizeof small, r.get()), FCFG_FOUND);
    EXPECT_STREQ(small, "KVR");
    EXPECT_EQ(fcfg_get_string("C", "name", buf, sizeof buf, r.get()), FCFG_NO_SECTION);
    EXPECT_EQ(fcfg_get_string("A", "none", buf, sizeof buf, r.get()), FCFG_NO_KEY);
    // This getter returns the number itself, so a missing key looks the same as a stored 0.
    EXPECT_EQ(fcfg_get_int_or_zero("A", "none", r.get()), 0);
}

namespace {

// Mixes the forms a file may have: a comment before the first section, CRLF line ends, a hex
// number, and the same keys in both camera sections, which must not be confused.
const char* kGoodFile =
    "# device information\r\n"
    "[DEVICE_INFO]\r\n"
    "version = 101\r\n"
    "modelName = KVR5520_HD1HD1\r\n"
    "mainChip = 2\r\n"
    "gSensor = 1\r\n"
    "GPS = 1\r\n"
    "liveDisplay = 4\r\n"
    "useDetectRearCam = 1\r\n"
    "[FRONT_CAMERA]\r\n"
    "enable = 1\r\n"
    "sensorType = 3\r\n"
    "width = 1280\r\n"
    "height = 720\r\n"
    "maxFrameRate = 0x1E\r\n"
    "supportResolution0 = 1\r\n"
    "supportSubstream = 1\r\n"
    "subWidth = 800\r\n"
    "subHeight = 480\r\n"
    "[REAR_CAMERA]\r\n"
    "enable = 1\r\n"
    "sensorType = 4\r\n"
    "width = 720\r\n"
    "height = 480\r\n"
    "supportResolution0 = 2\r\n"
    "loadSenDependBoard = 1\r\n"
    "[NETWORK]\r\n"
    "enable = 0\r\n"
    "networkType = 2";  // no line end on the last line

}  // namespace

TEST(DeviceConfig, LoadsEveryField) {
    testing_board::BoardRoot board;
    board.write("/etc/dev.cfg", kGoodFile);
    device_config d;
    // Starts at -1, a value no count can have, so a load that never sets it is noticed.
    int count = -1;
    ASSERT_EQ(device_config_load("/etc/dev.cfg", &d, &count), 0);
    EXPECT_EQ(d.version, 101u);
    EXPECT_STREQ(d.modelName, "KVR5520_HD1HD1");
    EXPECT_EQ(d.liveDisplay, 4);
    EXPECT_EQ(d.useDetectRearCam, 1);
    EXPECT_EQ(d.frontCamera.width, 1280);
    EXPECT_EQ(d.frontCamera.maxFrameRate, 30);
    EXPECT_EQ(d.frontCamera.subWidth, 800);
    EXPECT_EQ(d.rearCamera.sensorType, 4);
    EXPECT_EQ(d.rearCamera.supportResolution0, 2u);
    EXPECT_EQ(d.rearCamera.loadSenDependBoard, 1);
    EXPECT_EQ(d.networkType, 2);  // the last line, without a line end
    // One for each camera section with enable = 1, here front and rear.
    EXPECT_EQ(count, 2);
}

TEST(DeviceConfig, CameraCountAndSkippedFrontKeys) {
    testing_board::BoardRoot board;
    board.write("/etc/dev.cfg",
                "[DEVICE_INFO]\nversion = 100\n[FRONT_CAMERA]\nenable = 0\nwidth = 1280\n"
                "[REAR_CAMERA]\nenable = 1\nwidth = 720\n[NETWORK]\n");
    device_config d;
    int count = -1;
    ASSERT_EQ(device_config_load("/etc/dev.cfg", &d, &count), 0);
    EXPECT_EQ(count, 1);
    // The file says 1280, but with enable = 0 the other front keys are not read and the field
    // stays 0.
    EXPECT_EQ(d.frontCamera.width, 0);
    EXPECT_EQ(d.rearCamera.width, 720);
    // Loads into the same struct and count again: without enable keys neither camera counts, and
    // the earlier 1 must be replaced by 0.
    board.write("/etc/dev.cfg", "[DEVICE_INFO]\nversion = 100\n[FRONT_CAMERA]\n[REAR_CAMERA]\n[NETWORK]\n");
    ASSERT_EQ(device_config_load("/etc/dev.cfg", &d, &count), 0);
    EXPECT_EQ(count, 0);
}

// A value that does not fit is dropped, not cut down: 300 reduced to eight bits would read as 44,
// and 70000 reduced to sixteen bits as 4464. The largest value that fits, 65535, is kept, and the
// load as a whole still succeeds. The count pointer may be null.
TEST(DeviceConfig, ValuesOutsideTheirFieldReadAsZero) {
    testing_board::BoardRoot board;
    board.write("/etc/dev.cfg",
                "[DEVICE_INFO]\nversion = 100\ngSensor = 300\nGPS = -1\nkeyPad = x\n"
                "[FRONT_CAMERA]\nenable = 1\nwidth = 70000\nheight = 65535\n[REAR_CAMERA]\n[NETWORK]\n");
    device_config d;
    ASSERT_EQ(device_config_load("/etc/dev.cfg", &d, nullptr), 0);
    EXPECT_EQ(d.gSensor, 0);
    EXPECT_EQ(d.GPS, 0);
    EXPECT_EQ(d.keyPad, 0);
    EXPECT_EQ(d.frontCamera.width, 0);
    EXPECT_EQ(d.frontCamera.height, 65535);
}

// Version 99 is refused although 100 loads in the tests above, and -100 must not pass as a large
// unsigned number. Every row gives the same -1, as does a file that does not exist.
TEST(DeviceConfig, UnusableFilesAreRefused) {
    testing_board::BoardRoot board;
    struct {
        const char* what;
        const char* text;
    } cases[] = {
        {"version 99", "[DEVICE_INFO]\nversion = 99\n[FRONT_CAMERA]\n[REAR_CAMERA]\n[NETWORK]\n"},
        {"version missing", "[DEVICE_INFO]\n[FRONT_CAMERA]\n[REAR_CAMERA]\n[NETWORK]\n"},
        {"version negative", "[DEVICE_INFO]\nversion = -100\n[FRONT_CAMERA]\n[REAR_CAMERA]\n[NETWORK]\n"},
        {"no device section", "[FRONT_CAMERA]\n[REAR_CAMERA]\n[NETWORK]\n"},
        {"no network section", "[DEVICE_INFO]\nversion = 100\n[FRONT_CAMERA]\n[REAR_CAMERA]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board.write("/etc/dev.cfg", c.text);
        device_config d;
        EXPECT_EQ(device_config_load("/etc/dev.cfg", &d, nullptr), -1);
    }
    device_config d;
    EXPECT_EQ(device_config_load("/etc/missing.cfg", &d, nullptr), -1);
}

TEST(DeviceConfigDeathTest, UnusableFileEndsTheRecorderWithStatusZero) {
    testing_board::BoardRoot board;
    board.write("/etc/dev.cfg", "[DEVICE_INFO]\nversion = 99\n[FRONT_CAMERA]\n[REAR_CAMERA]\n[NETWORK]\n");
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program. The
    // text is matched against the child's standard error and has to follow the program's spelling
    // exactly.
    EXPECT_EXIT(DeviceConfigOpen("/etc/dev.cfg"), ::testing::ExitedWithCode(0), "VERSION MISSMATCH");
    EXPECT_EXIT(DeviceConfigOpen("/etc/none.cfg"), ::testing::ExitedWithCode(0), "There is no Device Config file!");
}

TEST(DeviceConfig, SensorDriversLoadThroughTheCommandRunner) {
    testing_board::BoardRoot board({"insmod"});
    device_config d{};
    d.liveDisplay = 4;
    EXPECT_EQ(device_load_sensor_drivers(&d), 1);
    auto lines = board.log_lines("standins.log");
    // The exact count and the checks by index fix the order: front and rear sensor, four capture
    // drivers at 2 to 5, the vpu modules from 6 to 8, and the mux driver last with its parameter.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "insmod /nand1/driver_files/nc_sensor_front_HM1375_drv.ko");
    EXPECT_EQ(lines[1], "insmod /nand1/driver_files/nc_sensor_rear_NT142_drv.ko");
    EXPECT_EQ(lines[2], "insmod /nand1/driver_files/nc_capture0_drv.ko");
    EXPECT_EQ(lines[5], "insmod /nand1/driver_files/nc_capture3_drv.ko");
    EXPECT_EQ(lines[6], "insmod /nand1/driver_files/vpu_manager.ko");
    EXPECT_EQ(lines[8], "insmod /nand1/driver_files/vpu_decoder.ko");
    EXPECT_EQ(lines[9], "insmod /nand1/driver_files/nc_mux_drv.ko cvbs_gui=1");
    EXPECT_TRUE(board.refused().empty());
}
