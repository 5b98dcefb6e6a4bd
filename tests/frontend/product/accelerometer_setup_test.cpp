// The production test's acceleration-sensor set-up on the board's input
// device attributes: what makes an attempt fail and what a good one writes.
#include "frontend/product/ProductCtrl.h"

#include "tests/support/board_root.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kDir = "/sys/devices/virtual/input/input0";

TEST(AccelerometerSetup, AttemptsFailOrWriteTheSettingsInOrder) {
    struct Case {
        const char* what;
        bool name;            // the device's name attribute exists
        const char* probing;  // nullptr: no attribute
        bool rangeWritable;
        bool ok;
    };
    const Case cases[] = {
        {"no device", false, "1\n", true, false},
        {"probing 0", true, "0\n", true, false},
        {"probing 1", true, "1\n", true, true},
        {"no probing attribute", true, nullptr, true, true},
        {"range cannot be written", true, "1\n", false, false},
    };
    for (const Case& c : cases) {
        testing_board::BoardRoot board;
        const std::string dir = kDir;
        board.write(dir + "/.keep", "");
        if (c.name) board.write(dir + "/name", "bma150\n");
        if (c.probing) board.write(dir + "/probing", c.probing);
        for (const char* a : {"enable", "bandwidth", "delay"}) board.write(dir + "/" + a, "9\n");
        // A folder where the attribute should be refuses the write, also
        // for root.
        if (c.rangeWritable) board.write(dir + "/range", "9\n");
        else board.write(dir + "/range/.keep", "");
        EXPECT_EQ(ProductCtrl::setupAccelerometer(), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(board.read(dir + "/enable"), "1") << c.what;
            EXPECT_EQ(board.read(dir + "/bandwidth"), "2") << c.what;
            EXPECT_EQ(board.read(dir + "/delay"), "50") << c.what;
            EXPECT_EQ(board.read(dir + "/range"), "0") << c.what;
        } else if (!c.name || (c.probing && std::string(c.probing) == "0\n")) {
            // Refused before any setting is touched.
            EXPECT_EQ(board.read(dir + "/enable"), "9\n") << c.what;
        }
    }
}

}  // namespace
