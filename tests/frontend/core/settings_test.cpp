/*
 * Runs the loads, saves and copies of the two settings records against a simulated board: SysInfo,
 * a file on the card, and TinyStorage, a block of the NAND partition. A test plants bytes on the
 * board or values in a global record, calls BaseCtrl, then compares g_sysInfo or g_tinyStorage and
 * the stored bytes with what it expects. Records are mostly compared byte for byte, so a field
 * lost on the way shows up even when no check names it. The globals outlive a test, so the fixture
 * sets them back before each one.
 */
#include "common/board_fs.h"
#include "frontend/core/BaseCtrl.h"
#include "frontend/core/SysInfo.h"
#include "tests/support/board_root.h"

#include <cmath>
#include <csignal>
#include <dirent.h>
#include <cstring>
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The length is passed because the records hold zero bytes, at which a C string would end.
std::string bytes_of(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// The expected file image: 4 magic bytes, then the record as it lies in memory, 4 + 232 = 236
// bytes in all.
std::string settings_file(const SysInfo& s) {
    uint32_t magic = SYSINFO_MAGIC;
    return bytes_of(&magic, 4) + bytes_of(&s, sizeof s);
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_sysInfo = defaultSysInfo();
        g_tinyStorage = defaultTinyStorage();
        board.write("/tmp/.board", "");  // the board's /tmp
    }
    // A NAND partition file that reaches past both storage blocks.
    void make_nand(size_t size = 0x5901000) {
        board.write("/dev/ndda1", "");
        // truncate fills the new length with zero bytes. A failed ASSERT in a helper leaves only
        // the helper, so the calling test would run on.
        ASSERT_EQ(::truncate(board.host("/dev/ndda1").c_str(), static_cast<off_t>(size)), 0);
    }
    void write_block(const std::string& data, long offset = TINYSTORAGE_OFFSET) {
        // "r+b" changes bytes in place and needs the file to exist, so make_nand comes first; "wb"
        // would cut the partition to nothing.
        FILE* f = std::fopen(board.host("/dev/ndda1").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, offset, SEEK_SET);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    // Gives an empty string when the partition ends before the block does, so a comparison fails
    // plainly where substr could throw.
    std::string read_block(long offset = TINYSTORAGE_OFFSET, size_t n = 1024) {
        std::string all = board.read("/dev/ndda1");
        return all.size() >= offset + n ? all.substr(static_cast<size_t>(offset), n) : std::string();
    }
    testing_board::BoardRoot board;
};

// Values that differ from the defaults yet are all accepted by a load, so a test can tell a loaded
// record from an untouched one. The coefficients run from 0.25 to 1.5 and can be inverted: 0.25 *
// 1.25 - 0.5 * 1.0 = -0.1875, not zero.
SysInfo changed() {
    SysInfo s = defaultSysInfo();
    s.speaker = 4;
    s.lcd_off = 3;
    s.mmc_ratio = 2;
    s.TopHLineYPoint = 120;
    s.touchCalibrated = 1;
    for (int i = 0; i < 6; ++i) s.touchCoef[i] = 0.25 * (i + 1);
    return s;
}

}  // namespace

TEST(SysInfoRecord, DefaultsAndLayout) {
    SysInfo s = defaultSysInfo();
    EXPECT_EQ(s.formatMark0, 66);
    EXPECT_EQ(s.formatMark1, 49);
    EXPECT_EQ(s.formatMark2, 48);
    EXPECT_EQ(s.speaker, 2);
    EXPECT_EQ(s.voltage, 3);
    EXPECT_EQ(s.TopHLineYPoint, 136);
    EXPECT_EQ(s.rTireXPoint, 300);
    for (double c : s.touchCoef) EXPECT_EQ(c, 1.0);
    TinyStorage t = defaultTinyStorage();
    EXPECT_EQ(std::memcmp(t.magic, "VORN", 4), 0);
    EXPECT_EQ(t.utcOffset, 83);
    EXPECT_EQ(t.mmc_ratio, 4);
    EXPECT_EQ(t.viewLayout, 2);
    auto* raw = reinterpret_cast<const unsigned char*>(&t);
    // The tail of the 1024-byte block has to be zero because the whole record is written to the
    // partition. ASSERT stops at the first wrong byte; EXPECT could report 916 of them.
    for (size_t i = 108; i < 1024; ++i) ASSERT_EQ(raw[i], 0) << i;
}

TEST_F(SettingsTest, SaveAndLoadKeepEveryByte) {
    // saveSysInfo does not create a missing folder; initSysInfo does.
    ASSERT_EQ(bfs::mkdirs(SYSINFO_DIR), 0);
    SysInfo s = changed();
    ASSERT_TRUE(BaseCtrl::saveSysInfo(SYSINFO_PATH, &s));
    EXPECT_EQ(board.read(SYSINFO_PATH), settings_file(s));
    ASSERT_TRUE(BaseCtrl::loadSysInfo());
    EXPECT_EQ(std::memcmp(&g_sysInfo, &s, sizeof s), 0);
    // No temporary file is left behind.
    int entries = 0;
    // Names that start with a dot are not counted, which leaves out "." and ".."; the one entry
    // left is the settings file.
    DIR* d = opendir(board.host(SYSINFO_DIR).c_str());
    while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 1);
}

TEST_F(SettingsTest, BrokenSettingsFilesAreRejectedAndReplacedByDefaults) {
    SysInfo s = changed();
    std::string good = settings_file(s);
    SysInfo marks = s;
    // Only this mark is wrong (47 for 48), so nothing else in the record can be the reason for the
    // rejection.
    marks.formatMark2 = 47;
    // Each rejection is logged with its reason, and the rewrite after it.
    struct Case {
        const char* what;
        std::string content;
        const char* logged;
    } cases[] = {
        {"empty", "", "/mnt/SD0/SYSTEM/sysenv.cfg has no settings magic: settings not loaded"},
        {"short magic", good.substr(0, 3), "/mnt/SD0/SYSTEM/sysenv.cfg has no settings magic: settings not loaded"},
        {"bad magic", std::string("\x5F\xF1\xA9\x3D", 4) + good.substr(4),
         "/mnt/SD0/SYSTEM/sysenv.cfg has no settings magic: settings not loaded"},
        {"231-byte record", good.substr(0, 4 + 231),
         "/mnt/SD0/SYSTEM/sysenv.cfg holds 231 of the 232 settings bytes: settings not loaded"},
        {"format marks 66 49 47", settings_file(marks),
         "/mnt/SD0/SYSTEM/sysenv.cfg has the format marks 66 49 47, not 66 49 48: settings not loaded"},
    };
    for (const auto& c : cases) {
        g_sysInfo = defaultSysInfo();
        g_sysInfo.alarm = 1;  // what the program holds before the load
        board.write(SYSINFO_PATH, c.content);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(BaseCtrl::loadSysInfo()) << c.what;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.logged), std::string::npos) << c.what;
        // A rejected file must not be taken in part: alarm keeps the value set above, and speaker
        // stays 2 although the longer contents carry a 4.
        EXPECT_EQ(g_sysInfo.alarm, 1) << c.what;
        EXPECT_EQ(g_sysInfo.speaker, 2) << c.what;
        testing::internal::CaptureStderr();
        // The failed load left the broken file where it was, so initSysInfo meets the same
        // content, logs the same reason and then rewrites it. It returns false because the
        // settings did not come from the file.
        EXPECT_FALSE(BaseCtrl::initSysInfo()) << c.what;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.what;
        EXPECT_NE(log.find("/mnt/SD0/SYSTEM/sysenv.cfg written again with the settings in use"), std::string::npos)
            << c.what;
        EXPECT_EQ(board.read(SYSINFO_PATH), settings_file(g_sysInfo)) << c.what;
    }
}

// The record is read as its 232 bytes after the magic: bytes past them
// (a copy tool's padding, a longer file of a later layout) take nothing
// from the driver's settings.
TEST_F(SettingsTest, BytesPastTheRecordLeaveTheSettingsTaken) {
    SysInfo s = changed();
    // The file grows from 236 to 237 bytes and to 4332 bytes.
    for (const std::string& tail : {std::string("x"), std::string(4096, '\0')}) {
        g_sysInfo = defaultSysInfo();
        board.write(SYSINFO_PATH, settings_file(s) + tail);
        EXPECT_TRUE(BaseCtrl::loadSysInfo()) << tail.size();
        EXPECT_EQ(std::memcmp(&g_sysInfo, &s, sizeof s), 0) << tail.size();
        // Back to the defaults, so the speaker value 4 below can only come from initSysInfo
        // reading the file itself.
        g_sysInfo = defaultSysInfo();
        EXPECT_TRUE(BaseCtrl::initSysInfo()) << tail.size();
        EXPECT_EQ(g_sysInfo.speaker, 4) << tail.size();
        // Nothing rewrote the file.
        EXPECT_EQ(board.read(SYSINFO_PATH), settings_file(s) + tail) << tail.size();
    }
}

// initSysInfo returns true only when it loaded a file. It is false here first with the folder
// missing, then with the folder present and just the file gone; both times the file exists
// afterwards.
TEST_F(SettingsTest, InitCreatesTheFolderAndTheFile) {
    EXPECT_FALSE(board.exists(SYSINFO_DIR));
    EXPECT_FALSE(BaseCtrl::initSysInfo());
    EXPECT_EQ(board.read(SYSINFO_PATH), settings_file(defaultSysInfo()));
    ::unlink(board.host(SYSINFO_PATH).c_str());
    EXPECT_FALSE(BaseCtrl::initSysInfo());
    EXPECT_TRUE(board.exists(SYSINFO_PATH));
    // Zero is a valid speaker value and has to survive the load, not be mistaken for an unset
    // field.
    g_sysInfo.speaker = 0;
    ASSERT_TRUE(BaseCtrl::saveSysInfo(SYSINFO_PATH, &g_sysInfo));
    g_sysInfo = defaultSysInfo();
    EXPECT_TRUE(BaseCtrl::initSysInfo());
    EXPECT_EQ(g_sysInfo.speaker, 0);
}

// A value out of range does not reject the file: the load succeeds and that field alone falls
// back, speaker 9 to 2 and lcd_off -1 to 1. The touch coefficients are the exception, as they only
// make sense together: one NaN resets all six and clears the calibrated mark.
TEST_F(SettingsTest, OutOfRangeValuesTakeTheirDefaults) {
    SysInfo s = changed();
    s.speaker = 9;
    s.lcd_off = -1;
    s.mmc_ratio = 77;
    s.touchCoef[3] = NAN;
    bfs::mkdirs(SYSINFO_DIR);
    board.write(SYSINFO_PATH, settings_file(s));
    ASSERT_TRUE(BaseCtrl::loadSysInfo());
    EXPECT_EQ(g_sysInfo.speaker, 2);
    EXPECT_EQ(g_sysInfo.lcd_off, 1);
    EXPECT_EQ(g_sysInfo.mmc_ratio, 0);
    EXPECT_EQ(g_sysInfo.TopHLineYPoint, 120);  // in range, kept
    EXPECT_EQ(g_sysInfo.touchCalibrated, 0);
    for (double c : g_sysInfo.touchCoef) EXPECT_EQ(c, 1.0);
}

// Coefficients 0 to 2 give one screen axis from x, y and an offset, 3 to 5 the other. The mapping
// can be inverted only if c0 * c4 - c1 * c3 is not zero: "both axes from x" gives 1 * 0 - 0 * 2 =
// 0, the real calibration 1.02 * 0.98 + 0.01 * 0.02 = 0.9998.
TEST_F(SettingsTest, AStoredTouchCalibrationThatCannotBeInvertedIsRefused) {
    struct Case {
        const char* what;
        double coef[6];
        int calibrated;
        bool kept;
    } cases[] = {
        {"all zero", {0, 0, 0, 0, 0, 0}, 1, false},
        {"offsets only", {0, 0, 240, 0, 0, 136}, 1, false},
        {"both axes from x", {1, 0, 0, 2, 0, 0}, 1, false},
        {"a real calibration", {1.02, 0.01, -3.4, -0.02, 0.98, 2.6}, 1, true},
        {"not marked calibrated: left alone", {0, 0, 0, 0, 0, 0}, 0, true},
    };
    bfs::mkdirs(SYSINFO_DIR);
    for (const auto& c : cases) {
        SysInfo s = changed();
        std::copy(std::begin(c.coef), std::end(c.coef), s.touchCoef);
        s.touchCalibrated = c.calibrated;
        board.write(SYSINFO_PATH, settings_file(s));
        ASSERT_TRUE(BaseCtrl::loadSysInfo()) << c.what;
        // A refused calibration loses its mark and its coefficients together. With the mark at 0
        // the coefficients are not judged, so even six zeros stay as stored.
        EXPECT_EQ(g_sysInfo.touchCalibrated, c.kept ? c.calibrated : 0) << c.what;
        for (int i = 0; i < 6; ++i) EXPECT_EQ(g_sysInfo.touchCoef[i], c.kept ? c.coef[i] : 1.0) << c.what;
        EXPECT_EQ(g_sysInfo.speaker, 4) << c.what;  // the rest of the file is taken
    }
}

TEST_F(SettingsTest, AFolderInPlaceOfTheSettingsFileIsSaidOnceAndSavedAroundLater) {
    bfs::mkdirs(SYSINFO_PATH);  // a folder named sysenv.cfg
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(BaseCtrl::initSysInfo());  // survived, defaults in force
    SysInfo s = changed();
    EXPECT_FALSE(BaseCtrl::saveSysInfo(SYSINFO_PATH, &s));
    // A second failed save with another value: the retry at the end must write this later record,
    // speaker 3, and not the earlier one with 4.
    s.speaker = 3;
    EXPECT_FALSE(BaseCtrl::saveSysInfo(SYSINFO_PATH, &s));
    EXPECT_TRUE(BaseCtrl::saveSysInfoPending());
    EXPECT_FALSE(BaseCtrl::retryPendingSave());  // still in the way
    const std::string log = ::testing::internal::GetCapturedStderr();
    size_t said = 0;
    // Four calls run into the folder (the init, two saves and a retry), but the log may name it
    // only once, or repeated retries would flood it.
    for (size_t at = log.find("in the way"); at != std::string::npos; at = log.find("in the way", at + 1)) ++said;
    EXPECT_EQ(said, 1u) << log;
    // The folder goes: the last record is saved where it belongs.
    ASSERT_EQ(::rmdir(board.host(SYSINFO_PATH).c_str()), 0);
    EXPECT_TRUE(BaseCtrl::retryPendingSave());
    EXPECT_FALSE(BaseCtrl::saveSysInfoPending());
    ASSERT_TRUE(BaseCtrl::loadSysInfo());
    EXPECT_EQ(g_sysInfo.speaker, 3);
    // False also means that nothing was pending, so a caller needs saveSysInfoPending to tell that
    // from a failed retry.
    EXPECT_FALSE(BaseCtrl::retryPendingSave());  // nothing left to do
}

TEST_F(SettingsTest, SaveToAnUnwritablePlaceFails) {
    SysInfo s = defaultSysInfo();
    EXPECT_FALSE(BaseCtrl::saveSysInfo("/mnt/SD0/NOFOLDER/sysenv.cfg", &s));
    EXPECT_FALSE(board.exists("/mnt/SD0/NOFOLDER/sysenv.cfg"));
}

TEST_F(SettingsTest, PowerCutDuringSaveLeavesOldOrNewFile) {
    bfs::mkdirs(SYSINFO_DIR);
    // The two records differ, so a file mixed from both would equal neither image.
    SysInfo a = defaultSysInfo(), b = changed();
    // A complete file is in place before the first fork, so a child killed before its first save
    // still leaves a valid one.
    ASSERT_TRUE(BaseCtrl::saveSysInfo(SYSINFO_PATH, &a));
    const std::string fa = settings_file(a), fb = settings_file(b);
    for (int round = 0; round < 20; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child never leaves this loop, so it cannot run on into the rest of the tests.
            // Even rounds write b, odd ones a; the parent kills it after 2 ms in the first round
            // and 30.5 ms in the last, to hit different points of a save.
            for (unsigned i = 0;; ++i) BaseCtrl::saveSysInfo(SYSINFO_PATH, (i & 1) ? &a : &b);
        }
        ::usleep(2000 + 1500 * round);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::string now = board.read(SYSINFO_PATH);
        ASSERT_TRUE(now == fa || now == fb) << "round " << round << " size " << now.size();
        g_sysInfo = defaultSysInfo();
        EXPECT_TRUE(BaseCtrl::loadSysInfo());
    }
}

// The factory copy is taken from g_sysInfo as it stands, here speaker 3, not from defaultSysInfo()
// with its 2. Later changes to g_sysInfo do not reach it.
TEST_F(SettingsTest, FactoryCopy) {
    g_sysInfo.speaker = 3;
    BaseCtrl::saveDefaultSysInfo();
    g_sysInfo.speaker = 0;
    EXPECT_EQ(BaseCtrl::getDefaultSysInfo()->speaker, 3);
    BaseCtrl::restoreDefaultSysInfo();
    EXPECT_EQ(BaseCtrl::getSysInfoPtr()->speaker, 3);
}

TEST_F(SettingsTest, TinyStorageRoundTripThroughThePartition) {
    make_nand();
    // A pattern other than zero, since the fresh partition is all zeros and a wiped neighbour
    // block would go unnoticed.
    std::string boot(1024, '\xB5');
    write_block(boot, BOOTSTORAGE_OFFSET);
    TinyStorage t = defaultTinyStorage();
    t.utcOffset = 12;
    t.language = 3;
    t.touchCoef[2] = -7.5;
    write_block(bytes_of(&t, sizeof t));
    ASSERT_TRUE(BaseCtrl::loadTinyStorage());
    EXPECT_EQ(std::memcmp(&g_tinyStorage, &t, sizeof t), 0);
    // Loading also leaves the block's bytes in TINYSTORAGE_FILE.
    EXPECT_EQ(board.read(TINYSTORAGE_FILE), bytes_of(&t, sizeof t));

    g_tinyStorage.utcOffset = 40;
    g_tinyStorage.viewLayout = 4;
    ASSERT_TRUE(BaseCtrl::saveTinyStorage());
    EXPECT_EQ(read_block(), bytes_of(&g_tinyStorage, sizeof(TinyStorage)));
    // The partition keeps its size and its other blocks.
    struct stat st {};
    ASSERT_EQ(::stat(board.host("/dev/ndda1").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x5901000);
    EXPECT_EQ(read_block(BOOTSTORAGE_OFFSET), boot);
    // And loads back.
    g_tinyStorage = defaultTinyStorage();
    ASSERT_TRUE(BaseCtrl::loadTinyStorage());
    EXPECT_EQ(g_tinyStorage.utcOffset, 40);
    EXPECT_EQ(g_tinyStorage.viewLayout, 4);
}

TEST_F(SettingsTest, ForeignOrEmptyBlocksBecomeTheDefaults) {
    const TinyStorage def = defaultTinyStorage();
    {
        make_nand();
        std::string foreign(1024, 'x');
        write_block(foreign);
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(BaseCtrl::loadTinyStorage());
        std::string log = ::testing::internal::GetCapturedStderr();
        // The block was full, only with foreign bytes, so it must not be reported as empty. The
        // defaults are written back to the partition, and the load counts as successful.
        EXPECT_EQ(log.find("Tiny Storage Empty"), std::string::npos);
        EXPECT_NE(log.find("Write OK"), std::string::npos);
        EXPECT_EQ(read_block(), bytes_of(&def, sizeof def));
    }
    {
        // A partition that ends before the block reads as empty.
        make_nand(0x1000);
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(BaseCtrl::loadTinyStorage());
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Tiny Storage Empty"), std::string::npos);
        EXPECT_EQ(board.read(TINYSTORAGE_FILE), bytes_of(&def, sizeof def));
    }
    {
        // No partition at all: nothing to read, and the load says so.
        ::unlink(board.host("/dev/ndda1").c_str());
        ::unlink(board.host(TINYSTORAGE_FILE).c_str());
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(BaseCtrl::loadTinyStorage());
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("Open Error"), std::string::npos);
    }
}

// Each bad value falls back to the TinyStorage default, which need not match SysInfo: mmc_ratio
// becomes 4 here but 0 there.
TEST_F(SettingsTest, StoredValuesOutOfRangeAreNotTaken) {
    make_nand();
    TinyStorage t = defaultTinyStorage();
    t.utcOffset = 500;
    t.mmc_ratio = -1;
    t.touchCoef[0] = INFINITY;
    write_block(bytes_of(&t, sizeof t));
    ASSERT_TRUE(BaseCtrl::loadTinyStorage());
    EXPECT_EQ(g_tinyStorage.utcOffset, 83);
    EXPECT_EQ(g_tinyStorage.mmc_ratio, 4);
    EXPECT_EQ(g_tinyStorage.touchCoef[0], 1.0);
}

TEST_F(SettingsTest, CopiesBetweenTheRecords) {
    make_nand();
    // Not calibrated: only the ratio, the layout and the coefficients.
    g_sysInfo.ldwsCalibrated = 0;
    g_sysInfo.TopHLineYPoint = 50;
    g_sysInfo.mmc_ratio = 1;
    g_sysInfo.viewLayout = 4;
    g_sysInfo.touchCoef[5] = 3.0;
    EXPECT_TRUE(BaseCtrl::sysInfoToTinyStorage());
    EXPECT_EQ(g_tinyStorage.TopHLineYPoint, 136);
    EXPECT_EQ(g_tinyStorage.ldwsCalibrated, 0);
    EXPECT_EQ(g_tinyStorage.mmc_ratio, 1);
    EXPECT_EQ(g_tinyStorage.viewLayout, 4);
    EXPECT_EQ(g_tinyStorage.touchCoef[5], 3.0);
    EXPECT_EQ(read_block(), bytes_of(&g_tinyStorage, sizeof(TinyStorage)));

    struct Case {
        // The first five values go into g_sysInfo; the exp ones are what g_tinyStorage must hold
        // after the copy.
        int top, bottom, ltire, rtire, loff, expTop, expBottom, expL, expR, expLoff;
    } cases[] = {
        {200, 150, 100, 300, 5, 136, 206, 100, 300, 5},  // top below bottom: lines kept
        {100, 250, 100, 300, 5, 100, 206, 100, 300, 5},  // bottom beyond 240: only the top
        {120, 220, 50, 420, 11, 120, 220, 50, 300, 5},   // right tire beyond 400, offset beyond 10
        {120, 220, 300, 100, 0, 120, 220, 100, 300, 0},  // tires reversed
    };
    for (const auto& c : cases) {
        // Starting from the defaults makes a refused value visible: the field then shows 136, 206,
        // 100, 300 or 5, and not what the case before left.
        g_tinyStorage = defaultTinyStorage();
        g_sysInfo.ldwsCalibrated = 1;
        g_sysInfo.TopHLineYPoint = c.top;
        g_sysInfo.BottomHLineYPoint = c.bottom;
        g_sysInfo.lTireXPoint = c.ltire;
        g_sysInfo.rTireXPoint = c.rtire;
        g_sysInfo.lOffset = c.loff;
        BaseCtrl::sysInfoToTinyStorage();
        EXPECT_EQ(g_tinyStorage.ldwsCalibrated, 1);
        EXPECT_EQ(g_tinyStorage.TopHLineYPoint, c.expTop) << c.top;
        EXPECT_EQ(g_tinyStorage.BottomHLineYPoint, c.expBottom) << c.bottom;
        EXPECT_EQ(g_tinyStorage.lTireXPoint, c.expL);
        EXPECT_EQ(g_tinyStorage.rTireXPoint, c.expR);
        EXPECT_EQ(g_tinyStorage.lOffset, c.expLoff);
    }

    // g_sysInfo.viewLayout still holds the 4 set above, so the 2 shows that an invalid layout is
    // replaced, not just skipped.
    g_tinyStorage.viewLayout = 7;
    g_tinyStorage.ldwsCalibrated = 0;
    BaseCtrl::tinyStorageToSysInfo();
    EXPECT_EQ(g_sysInfo.viewLayout, 2);
    g_tinyStorage.viewLayout = 3;
    BaseCtrl::tinyStorageToSysInfo();
    EXPECT_EQ(g_sysInfo.viewLayout, 3);
}

TEST_F(SettingsTest, ResetKeepsTheMagicAndSaves) {
    make_nand();
    g_tinyStorage.utcOffset = 5;
    g_tinyStorage.language = 7;
    // A magic unlike the default shows that the reset leaves these four bytes alone while the
    // other fields go back.
    std::memcpy(g_tinyStorage.magic, "ABCD", 4);
    EXPECT_TRUE(BaseCtrl::resetTinyStorage());
    EXPECT_EQ(g_tinyStorage.utcOffset, 83);
    EXPECT_EQ(g_tinyStorage.language, 0);
    EXPECT_EQ(std::memcmp(g_tinyStorage.magic, "ABCD", 4), 0);
    EXPECT_EQ(read_block(), bytes_of(&g_tinyStorage, sizeof(TinyStorage)));
}
