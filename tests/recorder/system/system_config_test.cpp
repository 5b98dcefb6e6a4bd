/*
 * Checks the system_config record in memory through its setters and getters, and then its saved
 * form on the card. Each test runs on ConfigTest, which describes a device, loads the defaults
 * from that description and so starts from the same record. The helpers word_at and byte_at read
 * the record by raw offset, which ties the tests to the layout and not just to field names. The
 * config_store_* setters answer 0 or -1, and a refusal must leave the record as it was.
 */
#include "recorder/system/system.config.h"

#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        device_config* dev = device_get_info();
        // The device description outlives a single test, and the save test leaves "OTHER" in
        // modelName, so it is wiped before it is filled again.
        std::memset(dev, 0, sizeof *dev);
        std::strcpy(dev->modelName, "KVR5520");
        // Front and rear get different values, so that a mix-up of the two cameras shows: byte 321
        // of the rear slot must be 3, not 1.
        dev->frontCamera.supportResolution0 = 1;
        dev->rearCamera.supportResolution0 = 3;
        system_store_camera_count(2);
        // Comes last because the defaults take the model name and the cameras' resolutions from
        // the description filled in above.
        config_load_default();
    }
    // As a member it exists before SetUp runs and until after the test body, so paths under
    // /mnt/SD0 lead into it for the whole test.
    testing_board::BoardRoot board_;
};

int32_t word_at(const system_config* c, size_t off) {
    int32_t v;
    // Copied instead of read through a cast pointer: offsets such as 63 and 71 are not multiples
    // of 4, and a misaligned int32_t access is undefined.
    std::memcpy(&v, reinterpret_cast<const char*>(c) + off, 4);
    return v;
}

uint8_t byte_at(const system_config* c, size_t off) { return reinterpret_cast<const uint8_t*>(c)[off]; }

}  // namespace

// The offsets are a file format, since the record is saved as raw bytes. Adding, resizing or
// moving a member of system_config shifts what lies behind it and fails here.
TEST_F(ConfigTest, DefaultsLandAtTheirFileOffsets) {
    const system_config* c = config_get_record();
    EXPECT_STREQ(c->modelName, "KVR5520");
    EXPECT_EQ(byte_at(c, 32), 2);
    EXPECT_EQ(byte_at(c, 33), 3);
    EXPECT_EQ(byte_at(c, 34), 3);
    EXPECT_EQ(static_cast<uint32_t>(word_at(c, 63)), 0xFFFFFFFFu);
    EXPECT_EQ(word_at(c, 71), 75);
    EXPECT_EQ(word_at(c, 79), 20);
    EXPECT_EQ(word_at(c, 83), 1);
    EXPECT_EQ(word_at(c, 87), 4);
    EXPECT_EQ(byte_at(c, 160), 0x12);
    EXPECT_EQ(byte_at(c, 161), 0x74);
    EXPECT_EQ(byte_at(c, 162), 0x10);
    EXPECT_EQ(byte_at(c, 163), 6);
    EXPECT_EQ(byte_at(c, 164), 6);
    EXPECT_EQ(word_at(c, 167), 31);
    EXPECT_EQ(byte_at(c, 182), 1);
    EXPECT_EQ(word_at(c, 183), 15);
    EXPECT_EQ(byte_at(c, 187), 100);
    // Camera slot 1 (rear) starts at 231 + 328.
    const size_t rear = 231 + 328;
    EXPECT_EQ(byte_at(c, rear + 0), 1);
    // The name is read from byte 1 of the slot up to its terminator, and the leading space belongs
    // to it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c) + rear + 1), " REAR");
    EXPECT_EQ(byte_at(c, rear + 10), 50);
    EXPECT_EQ(byte_at(c, rear + 16), 1);
    EXPECT_EQ(byte_at(c, rear + 312), 31);
    EXPECT_EQ(byte_at(c, rear + 316), 30);
    EXPECT_EQ(byte_at(c, rear + 317), 2);
    EXPECT_EQ(byte_at(c, rear + 321), 3);  // the rear camera's default resolution
    EXPECT_EQ(byte_at(c, rear + 327), 1);
    EXPECT_EQ(byte_at(c, 231 + 3 * 328 + 316), 0);  // slot 3 has no defaults
    EXPECT_EQ(byte_at(c, 1873), 3);
    EXPECT_EQ(byte_at(c, 1875), 31);
    EXPECT_EQ(byte_at(c, 1877), 2);
    EXPECT_EQ(byte_at(c, 1878), 2);
    EXPECT_EQ(byte_at(c, 2717), 2);
    EXPECT_EQ(byte_at(c, 2719), 0x30);
    EXPECT_EQ(byte_at(c, 2725), 1);
    EXPECT_EQ(byte_at(c, 2893), 1);
    EXPECT_EQ(word_at(c, 3250), 136);
    EXPECT_EQ(word_at(c, 3254), 206);
    EXPECT_EQ(word_at(c, 3258), 200);
    EXPECT_EQ(word_at(c, 3262), 300);
    EXPECT_EQ(word_at(c, 3278), 5);
    EXPECT_EQ(word_at(c, 3286), 0);
}

// The highest channel lies above the camera count: with one camera channel 3 is still taken and 4
// is not, with two cameras 4 is taken as well.
TEST_F(ConfigTest, ChannelBoundFollowsTheCameraCount) {
    system_store_camera_count(1);
    config_set_fps(3, 12);
    EXPECT_EQ(config_get_fps(3), 12);
    // A refused channel still returns the value passed in, so the result does not reveal the
    // refusal; reading the channel back as 0 does.
    EXPECT_EQ(config_set_fps(4, 9), 9);
    EXPECT_EQ(config_get_fps(4), 0);
    // Getters have different fallbacks for a channel out of range: 255 for resolution and record
    // mode, 0 for the frame rate.
    EXPECT_EQ(config_get_resolution(7), 255);
    EXPECT_EQ(config_get_record_mode(7), 255);
    EXPECT_EQ(config_get_record_mode(0), 3);
    system_store_camera_count(2);
    config_set_fps(4, 9);
    EXPECT_EQ(config_get_fps(4), 9);
    EXPECT_EQ(config_get_fps(-1), 0);
}

// One setter with a value it must take and a neighbouring or negative one it must refuse. A range
// checked at both ends needs two rows, as the time zone does for 0 to 96.
struct RangeCase {
    const char* name;
    int (*store)(int);
    int good;
    int bad;
};

TEST_F(ConfigTest, QueueValuesOutsideTheirRangeKeepTheLastGoodValue) {
    const RangeCase cases[] = {
        {"timeZone", config_store_time_zone, 96, 97},
        {"timeZone negative", config_store_time_zone, 0, -1},
        {"frontFps", config_store_front_fps, 15, 0},
        {"rearFps", config_store_rear_fps, 30, 31},
        {"gsensor", config_store_gsensor_sens, 5, 6},
        {"park gsensor", config_store_park_gsensor_sens, 4, 5},
        {"ldws enable", config_store_ldws_enable, 3, 4},
        {"roi top", config_store_ldws_roi_top, 239, 240},
        {"roi bottom", config_store_ldws_roi_bottom, 240, 241},
        {"roi left", config_store_ldws_roi_left, 384, 385},
        {"roi right", config_store_ldws_roi_right, 15, 14},
        {"left offset", config_store_ldws_left_offset, 10, 11},
        {"right offset", config_store_ldws_right_offset, 0, -3},
        {"view mode", config_store_view_mode, 3, 4},
        {"park quality", config_store_park_quality, 2, 3},
    };
    // The rows share one record with no reload in between, so a later row starts from the values
    // stored by the earlier ones.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system_config before_good;
        EXPECT_EQ(c.store(c.good), 0);
        // memcpy also takes over any padding bytes, which a plain assignment need not do, so the
        // memcmp below compares like with like. Comparing the whole record also catches a refused
        // value that lands in some other field.
        std::memcpy(&before_good, config_get_record(), sizeof before_good);
        EXPECT_EQ(c.store(c.bad), -1);
        EXPECT_EQ(std::memcmp(&before_good, config_get_record(), sizeof before_good), 0);
    }
}

TEST_F(ConfigTest, CameraCountAndMotionSensitivityAreBounded) {
    EXPECT_EQ(config_store_camera_count(7), -1);
    EXPECT_EQ(system_get_camera_count(), 2);
    EXPECT_EQ(config_store_camera_count(1), 0);
    EXPECT_EQ(system_get_camera_count(), 1);
    // The count was lowered to 1 just before, so the 4 goes into slot 0 while slot 1 keeps its 1.
    EXPECT_EQ(config_store_motion_sensitivity(4), 0);
    EXPECT_EQ(config_get_motion_sensitivity(0), 4);
    EXPECT_EQ(config_get_camera(1)->Motion.Sensitivity.nSensitivity, 1);  // beyond the count
    EXPECT_EQ(config_store_motion_sensitivity(6), -1);
    EXPECT_EQ(config_get_motion_sensitivity(0), 4);
}

TEST_F(ConfigTest, HandshakeMappingsOfViewModeAndParkQuality) {
    // The stored view mode swaps 1 and 2 and leaves 0 and 3 alone: a message value of 1 reads back
    // as 2.
    const int layout[4] = {0, 2, 1, 3};
    for (int v = 0; v < 4; ++v) {
        ASSERT_EQ(config_store_view_mode(v), 0);
        EXPECT_EQ(config_get_view_mode(), layout[v]);
    }
    // Puts in a value other than the expected one, so the 1 read below must have been written by
    // config_store_park_quality.
    config_set_park_resolution(0, 6);
    ASSERT_EQ(config_store_park_quality(0), 0);
    // The scale is reversed, 0 becoming 2 and 2 becoming 0, and it applies to both cameras. The
    // parking resolutions go back to the 1 and 3 that SetUp gave the two cameras.
    EXPECT_EQ(config_get_park_quality(0), 2);
    EXPECT_EQ(config_get_park_quality(1), 2);
    EXPECT_EQ(config_get_park_resolution(0), 1);
    EXPECT_EQ(config_get_park_resolution(1), 3);
    ASSERT_EQ(config_store_park_quality(2), 0);
    EXPECT_EQ(config_get_park_quality(0), 0);
}

TEST_F(ConfigTest, LaneRegionIsStoredWithItsMargins) {
    ASSERT_EQ(config_store_ldws_roi_left(100), 0);
    ASSERT_EQ(config_store_ldws_roi_right(300), 0);
    config_ldws l = config_get_ldws();
    // The region is drawn in by 15 on each side: 100 + 15 = 115 and 300 - 15 = 285. By the same
    // sum the limits in the range table, 384 and 15, come out at 399 and 0.
    EXPECT_EQ(l.roiLeft, 115);
    EXPECT_EQ(l.roiRight, 285);
    config_reset_ldws();
    l = config_get_ldws();
    EXPECT_EQ(l.roiTop, 0);
    EXPECT_EQ(l.roiBottom, 240);
    EXPECT_EQ(l.roiLeft, 30);
    EXPECT_EQ(l.roiRight, 370);
    EXPECT_EQ(l.leftOffset, 5);
}

TEST_F(ConfigTest, SaveWritesTheRawRecordOrFailsWithoutTheFolder) {
    EXPECT_EQ(config_save_file(config_get_record(), "/mnt/SD0"), -1);
    EXPECT_FALSE(board_.exists("/mnt/SD0/Configs/config.dat"));
    // Saving does not create the Configs folder, so writing a file into it brings the folder into
    // being.
    board_.write("/mnt/SD0/Configs/.keep", "");
    ASSERT_EQ(config_save_file(config_get_record(), "/mnt/SD0"), 0);
    std::string data = board_.read("/mnt/SD0/Configs/config.dat");
    ASSERT_EQ(data.size(), SYSTEM_CONFIG_SIZE);
    EXPECT_EQ(std::memcmp(data.data(), config_get_record(), SYSTEM_CONFIG_SIZE), 0);

    char buf[SYSTEM_CONFIG_SIZE];
    EXPECT_EQ(LoadConfigFromStroage(buf, "/mnt/SD0"), 0);
    // Between the two loads just the device's name changes, so the same file is refused because it
    // belongs to another model.
    std::strcpy(device_get_info()->modelName, "OTHER");
    EXPECT_EQ(LoadConfigFromStroage(buf, "/mnt/SD0"), -1);
    EXPECT_EQ(LoadConfigFromStroage(buf, nullptr), -1);
}

TEST_F(ConfigTest, VersionString) {
    char buf[32];
    ASSERT_EQ(config_get_version_string(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "2.3.3/140313");
}
