/*
 * Checks the NMEA decoder by feeding it complete sentences and comparing both the returned bit
 * mask and the fields of the record. Bodies are written without a checksum and framed by S(),
 * which relies on nmea_send, so a fault there would show up in nearly all the decoding tests.
 * Decoding without a table argument uses the recorder's table, while the frontend table is passed
 * explicitly and differs in speed unit and in the sentences it decodes. Several tests send a few
 * sentences to one record, since date, altitude and satellite view carry over from one to the
 * next. Expected times come from timegm, not from the decoder's own calendar code.
 */
#include "common/nmea/nmea.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// "$body*hh" with the right checksum.
std::string S(const std::string& body) {
    // nmea_send writes the body, the checksum and the line end, and returns the length without the
    // terminating zero.
    char buf[NMEA_SEND_BUFFER];
    const int n = nmea_send(buf, sizeof(buf), "$" + body);
    EXPECT_GT(n, 0);
    std::string s(buf, n);
    return s.substr(0, s.size() - 2);  // without "\r\n"
}

// Takes calendar numbers, a full year and months from 1, and converts them to the offsets struct
// tm wants. timegm reads them as UTC, so the time zone of the machine running the tests has no
// effect.
double utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<double>(timegm(&t));
}

// Compares all the bytes of the record, so even a stored tag or sentence length counts as a
// change. It only makes sense for a record that started zeroed.
bool untouched(const gps_info& g) {
    static const gps_info zero{};
    return std::memcmp(&g, &zero, sizeof(g)) == 0;
}

const std::string kRmc = "GPRMC,123519.50,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W";

TEST(NmeaDecode, RmcFillsTimePositionSpeedAndTrack) {
    gps_info g{};
    const gps_mask_t m = nmea_decode_sentence(S(kRmc), &g);
    EXPECT_EQ(m, NMEA_TIME | NMEA_NEWFIX | NMEA_LATLON | NMEA_SPEED | NMEA_TRACK | NMEA_STATUS | NMEA_MODE);
    EXPECT_EQ(g.date.tm_hour, 12);
    EXPECT_EQ(g.date.tm_min, 35);
    EXPECT_EQ(g.date.tm_sec, 19);
    EXPECT_EQ(g.date.tm_mday, 23);
    EXPECT_EQ(g.date.tm_mon, 2);
    // Two-digit years belong to 2000 to 2099: 94 is 2094, stored as 194 years since 1900.
    EXPECT_EQ(g.date.tm_year, 94 + 100);
    EXPECT_NEAR(g.subseconds, 0.5, 1e-9);
    // fix_time includes the fraction of the second, while date holds whole seconds only.
    EXPECT_DOUBLE_EQ(g.fix_time, utc(2094, 3, 23, 12, 35, 19) + 0.5);
    // Positions arrive as degrees and minutes run together: 4807.038 is 48 degrees and 7.038
    // minutes, about 48.1173 degrees.
    EXPECT_NEAR(g.latitude, 48 + 7.038 / 60, 1e-9);
    EXPECT_NEAR(g.longitude, 11 + 31.0 / 60, 1e-9);
    // The recorder's table turns knots into km/h: 22.4 knots are about 41.48 km/h.
    EXPECT_NEAR(g.speed, 22.4 * 1.852, 1e-9);
    EXPECT_NEAR(g.track, 84.4, 1e-9);
    EXPECT_EQ(g.status, GPS_STATUS_FIX);
    // An RMC sentence carries no altitude, so a valid one on a fresh record gives a 2D fix only.
    EXPECT_EQ(g.mode, GPS_MODE_2D);
    // The tag leaves out the two talker letters, so GPRMC is kept as RMC.
    EXPECT_EQ(std::string(g.tag, 3), "RMC");
    EXPECT_EQ(g.sentence_length, static_cast<int32_t>(S(kRmc).size()));
}

TEST(NmeaDecode, FrontendTableGivesSpeedInMetresPerSecond) {
    gps_info g{};
    nmea_decode_sentence(S(kRmc), &g, nmea_frontend_table);
    // The same 22.4 knots come out as about 11.52 here, so code reading speed has to know which
    // table filled the record.
    EXPECT_NEAR(g.speed, 22.4 * 0.51444444, 1e-9);
}

TEST(NmeaDecode, AnyTwoLetterTalkerIsAccepted) {
    for (const char* talker : {"GN", "GP", "GL", "BD"}) {
        gps_info g{};
        std::string body = kRmc;
        body.replace(0, 2, talker);
        EXPECT_NE(nmea_decode_sentence(S(body), &g) & NMEA_TIME, 0u) << talker;
    }
}

TEST(NmeaDecode, SentenceWithLineEndIsDecoded) {
    gps_info g{};
    EXPECT_NE(nmea_decode_sentence(S(kRmc) + "\r\n", &g) & NMEA_TIME, 0u);
}

// Sentences that must change nothing at all, with the result they give.
struct Rejected {
    const char* what;
    std::string sentence;
    // 0 stands for a sentence refused by its framing or not known at all; 1 for a known name that
    // is too long, has too few fields or has no decoder in the table. The 165-character case
    // carries a checksum that does not match its body and still gives 1, so length is judged
    // before the checksum.
    gps_mask_t result;
};

TEST(NmeaDecode, RejectedSentencesChangeNothing) {
    const std::string good = S(kRmc);
    std::string wrong_sum = good;
    // Picks a digit that is certain to differ from the right one, whatever the checksum of the
    // body happens to be.
    wrong_sum[wrong_sum.size() - 1] = wrong_sum.back() == '0' ? '1' : '0';
    std::string flipped = good;
    // Index 10 is the tens digit of the minutes, so 12:35:19 turns into 12:36:19. That is still a
    // valid time, and only the checksum can reveal the change.
    flipped[10] = flipped[10] == '5' ? '6' : '5';  // a time digit corrupted in transit
    const std::vector<Rejected> cases = {
        {"wrong checksum", wrong_sum, 0},
        {"corrupted body", flipped, 0},
        {"no checksum", "$" + kRmc, 0},
        {"checksum not hex", "$" + kRmc + "*G1", 0},
        {"one checksum digit", good.substr(0, good.size() - 1), 0},
        {"text after checksum", good + "X", 0},
        {"no dollar", good.substr(1), 0},
        {"control character", S("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394\x01"), 0},
        {"unknown sentence", S("GPXYZ,1,2,3"), 0},
        {"too short a talker", S("RMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394"), 0},
        {"165 characters", "$GPRMC," + std::string(155, '1') + "*00", 1},
        {"RMC without field 8", S("GPRMC,123519,A,4807.038,N,01131.000,E,022.4"), 1},
        {"GSA too short", S("GPGSA,A,1,,,,"), 1},
        {"VTG has no decoder", S("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"), 1},
        {"GGA not in the recorder's table",
         S("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), 1},
    };
    for (const auto& c : cases) {
        // A new record for each case keeps a change made by one sentence from being blamed on the
        // next.
        gps_info g{};
        EXPECT_EQ(nmea_decode_sentence(c.sentence, &g), c.result) << c.what;
        EXPECT_TRUE(untouched(g)) << c.what;
    }
}

// Status X is neither A (valid) nor V (void). The sentence is well formed and has a usable
// position, yet neither that nor the time may reach the record.
TEST(NmeaDecode, RmcWithAnotherStatusIsIgnored) {
    gps_info g{};
    EXPECT_EQ(nmea_decode_sentence(S("GPRMC,123519,X,4807.038,N,01131.000,E,022.4,084.4,230394"), &g), 0u);
    EXPECT_EQ(g.latitude, 0);
    EXPECT_EQ(g.fix_time, 0);
    EXPECT_EQ(g.status, 0);
}

TEST(NmeaDecode, LowerCaseChecksumIsAccepted) {
    std::string s = S(kRmc);
    // The last two characters are the checksum digits, as S() has already cut the line end off.
    for (size_t i = s.size() - 2; i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(s[i]));
    EXPECT_TRUE(nmea_checksum_ok(s));
}

// Time and date fields that are not a real time of day or calendar day
// leave the clock fields alone; position and speed still count.
struct BadTime {
    const char* what;
    const char* time;
    const char* date;
};

TEST(NmeaDecode, MalformedTimeOrDateNeverSetsTheTime) {
    const std::vector<BadTime> cases = {
        {"month 00", "123519", "230094"},
        {"month 13", "123519", "231394"},
        {"day 00", "123519", "000394"},
        {"day 32", "123519", "320194"},
        {"29 February of a common year", "123519", "290223"},
        {"31 April", "123519", "310424"},
        {"short date", "123519", "23039"},
        {"long date", "123519", "2303944"},
        {"letters in the date", "123519", "23O394"},
        {"empty date", "123519", ""},
        {"short time", "1235", "230394"},
        {"empty time", "", "230394"},
        {"letters in the time", "12a519", "230394"},
        {"hour 24", "243519", "230394"},
        {"minute 60", "126019", "230394"},
        {"second 61", "123561", "230394"},
        {"garbage fraction", "123519.5x", "230394"},
    };
    for (const auto& c : cases) {
        gps_info g{};
        const std::string s = S(std::string("GPRMC,") + c.time + ",A,4807.038,N,01131.000,E,022.4,084.4," + c.date);
        const gps_mask_t m = nmea_decode_sentence(s, &g);
        EXPECT_EQ(m & NMEA_TIME, 0u) << c.what;
        // The good half is not kept either: with time 123519 and month 13 the hour stays 0 instead
        // of becoming 12.
        EXPECT_EQ(g.date.tm_year, 0) << c.what;
        EXPECT_EQ(g.date.tm_hour, 0) << c.what;
        EXPECT_EQ(g.fix_time, 0) << c.what;
        // The position bit shows that the sentence itself was accepted, so the missing time is due
        // to the bad field and not to a refused sentence.
        EXPECT_NE(m & NMEA_LATLON, 0u) << c.what;
    }
}

TEST(NmeaDecode, RmcWithoutDateUpdatesPositionNotTime) {
    gps_info g{};
    // The sentence stops at field 8, the track, which is the shortest RMC that is decoded; one
    // field less is refused in the table of rejected sentences. S and W make the coordinates
    // negative.
    const gps_mask_t m = nmea_decode_sentence(S("GPRMC,123519,A,4807.038,S,01131.000,W,010.0,084.4"), &g);
    EXPECT_EQ(m & NMEA_TIME, 0u);
    EXPECT_NEAR(g.latitude, -(48 + 7.038 / 60), 1e-9);
    EXPECT_NEAR(g.longitude, -(11 + 31.0 / 60), 1e-9);
    EXPECT_NEAR(g.speed, 18.52, 1e-9);
}

TEST(NmeaDecode, EmptyPositionKeepsTheStoredOne) {
    gps_info g{};
    nmea_decode_sentence(S(kRmc), &g);
    const double lat = g.latitude, lon = g.longitude;
    nmea_decode_sentence(S("GPRMC,123520,A,,,,,000.0,000.0,230394"), &g);
    // Compared exactly, because the stored values must be left as they are; an empty field read as
    // 0 would move the position to the equator.
    EXPECT_EQ(g.latitude, lat);
    EXPECT_EQ(g.longitude, lon);
}

TEST(NmeaDecode, VoidRmcDropsStatusAndMode) {
    gps_info g{};
    nmea_decode_sentence(S(kRmc), &g);
    const gps_mask_t m = nmea_decode_sentence(S("GPRMC,123520,V,,,,,,,230394"), &g);
    // The status and mode bits report a change: the first void sentence after a fix sets them, and
    // the second one below, finding nothing left to change, gives only NMEA_ONLINE.
    EXPECT_EQ(m, NMEA_ONLINE | NMEA_STATUS | NMEA_MODE);
    EXPECT_EQ(g.status, GPS_STATUS_NO_FIX);
    EXPECT_EQ(g.mode, GPS_MODE_NO_FIX);
    EXPECT_EQ(nmea_decode_sentence(S("GPRMC,123521,V,,,,,,,230394"), &g), NMEA_ONLINE);
}

// A sequence of RMC sentences and the UTC time the record must hold after each.
struct Step {
    const char* time;
    const char* date;
    int y, mo, d, h, mi, s;
};

void run_steps(const char* what, const std::vector<Step>& steps) {
    // One record serves all the steps, so each sentence is decoded against the date and time left
    // by the one before; a fresh record would hide faults in the rollover.
    gps_info g{};
    for (const auto& st : steps) {
        const std::string s =
            S(std::string("GPRMC,") + st.time + ",A,3747.0873,S,17518.8938,E,0.69,181.39," + st.date + ",,,A");
        // A failed ASSERT leaves only this helper, skipping the remaining steps, which would
        // otherwise be compared with a stale record.
        ASSERT_NE(nmea_decode_sentence(s, &g) & NMEA_TIME, 0u) << what << " " << st.time;
        const double want = utc(st.y, st.mo, st.d, st.h, st.mi, st.s);
        EXPECT_DOUBLE_EQ(g.fix_time, want) << what << " " << st.date << " " << st.time;
        EXPECT_EQ(g.date.tm_year + 1900, st.y) << what;
        EXPECT_EQ(g.date.tm_mon + 1, st.mo) << what;
        EXPECT_EQ(g.date.tm_mday, st.d) << what << " " << st.time;
        EXPECT_EQ(g.date.tm_hour, st.h) << what;
    }
}

// The sentence at 000000 already carries the 16th. Advancing the day because the clock ran
// backwards, as time-only sentences need, would wrongly give the 17th here.
TEST(NmeaDecode, MidnightCarriesTheNewDateExactly) {
    run_steps("midnight", {{"235958", "150326", 2026, 3, 15, 23, 59, 58},
                           {"235959", "150326", 2026, 3, 15, 23, 59, 59},
                           {"000000", "160326", 2026, 3, 16, 0, 0, 0},
                           {"000001", "160326", 2026, 3, 16, 0, 0, 1}});
}

TEST(NmeaDecode, NewYearStoresTheNewYear) {
    run_steps("new year", {{"235959", "311226", 2026, 12, 31, 23, 59, 59},
                           {"000000", "010127", 2027, 1, 1, 0, 0, 0},
                           {"120000", "020127", 2027, 1, 2, 12, 0, 0}});
}

// 2000 is a leap year because it divides by 400, and 2099 is not one. The dates after 29 February
// and at the end of December show whether the extra day is counted once and from the right month
// on.
TEST(NmeaDecode, LeapYearFixTimesMatchTheCalendar) {
    run_steps("leap year", {{"080000", "150124", 2024, 1, 15, 8, 0, 0},
                            {"080000", "280224", 2024, 2, 28, 8, 0, 0},
                            {"080000", "290224", 2024, 2, 29, 8, 0, 0},
                            {"080000", "010324", 2024, 3, 1, 8, 0, 0},
                            {"235959", "311224", 2024, 12, 31, 23, 59, 59},
                            {"080000", "290200", 2000, 2, 29, 8, 0, 0},
                            {"080000", "010399", 2099, 3, 1, 8, 0, 0}});
}

TEST(NmeaDecode, FixTimeAgreesWithTimegmOverTheCentury) {
    for (int y = 2000; y <= 2099; ++y) {
        // January and February lie before a possible leap day, March and December after it, so a
        // day counted too early or too late shows in one of them.
        for (int mo : {1, 2, 3, 12}) {
            gps_tm t{};
            t.tm_year = y - 1900;
            t.tm_mon = mo - 1;
            // February uses 28 so that the date exists in every year of the loop.
            t.tm_mday = mo == 2 ? 28 : 31;
            t.tm_hour = 23;
            t.tm_min = 59;
            t.tm_sec = 59;
            EXPECT_DOUBLE_EQ(gps_mkgmtime(t), utc(y, mo, t.tm_mday, 23, 59, 59)) << y << "-" << mo;
        }
    }
}

TEST(NmeaDecode, NewFixBitOnlyWhenTheTimeMoves) {
    gps_info g{};
    EXPECT_NE(nmea_decode_sentence(S(kRmc), &g) & NMEA_NEWFIX, 0u);
    // The same sentence again still has a valid time, so NMEA_TIME stays, but fix_time does not
    // move and the repeat is not a new fix.
    const gps_mask_t again = nmea_decode_sentence(S(kRmc), &g);
    EXPECT_NE(again & NMEA_TIME, 0u);
    EXPECT_EQ(again & NMEA_NEWFIX, 0u);
}

TEST(NmeaDecode, GsaGivesModeDilutionsAndUsedList) {
    gps_info g{};
    const gps_mask_t m = nmea_decode_sentence(S("GPGSA,A,3,17,28,06,01,30,20,26,13,,,,,1.8,1.1,1.5"), &g);
    EXPECT_EQ(m, NMEA_MODE | NMEA_USED | NMEA_PDOP | NMEA_HDOP | NMEA_VDOP);
    EXPECT_EQ(g.mode, GPS_MODE_3D);
    EXPECT_DOUBLE_EQ(g.pdop, 1.8);
    EXPECT_DOUBLE_EQ(g.hdop, 1.1);
    EXPECT_DOUBLE_EQ(g.vdop, 1.5);
    // Of the twelve satellite slots the last four are empty; they are not counted and leave the
    // list at zero.
    ASSERT_EQ(g.satellites_used, 8);
    EXPECT_EQ(g.used[0], 17);
    EXPECT_EQ(g.used[7], 13);
    EXPECT_EQ(g.used[8], 0);
}

TEST(NmeaDecode, GsaWithSystemIdTakesTheDilutionsBeforeIt) {
    gps_info g{};
    // The trailing 1 is a system id. Taking the last three fields as the dilutions would give 1.1,
    // 0.8 and 1 instead of 1.4, 1.1 and 0.8.
    nmea_decode_sentence(S("GPGSA,A,2,06,07,11,19,22,28,30,,,,,,1.4,1.1,0.8,1"), &g);
    EXPECT_EQ(g.mode, GPS_MODE_2D);
    EXPECT_DOUBLE_EQ(g.pdop, 1.4);
    EXPECT_DOUBLE_EQ(g.hdop, 1.1);
    EXPECT_DOUBLE_EQ(g.vdop, 0.8);
    EXPECT_EQ(g.satellites_used, 7);
}

TEST(NmeaDecode, GsaWithManyChannelsKeepsTwentyUsed) {
    std::string body = "GPGSA,A,3";
    // 24 ids are more than the list holds. The first twenty are kept in order, and the rest must
    // still be stepped over so that the dilutions are found behind them.
    for (int i = 1; i <= 24; ++i) body += "," + std::to_string(i);
    body += ",09.2,07.2,05.7";
    gps_info g{};
    nmea_decode_sentence(S(body), &g);
    EXPECT_EQ(g.satellites_used, GPS_MAX_CHANNELS);
    EXPECT_EQ(g.used[19], 20);
    EXPECT_DOUBLE_EQ(g.pdop, 9.2);
    EXPECT_DOUBLE_EQ(g.vdop, 5.7);
}

TEST(NmeaDecode, GsaModeOutOfRangeIsIgnored) {
    gps_info g{};
    g.mode = GPS_MODE_2D;
    // Mode 9 is outside the known modes, so the 2D set beforehand has to survive and no mode bit
    // may be given.
    const gps_mask_t m = nmea_decode_sentence(S("GPGSA,A,9,17,28,,,,,,,,,,,1.8,1.1,1.5"), &g);
    EXPECT_EQ(m & NMEA_MODE, 0u);
    EXPECT_EQ(g.mode, GPS_MODE_2D);
}

TEST(NmeaFrontend, GgaGivesFixQualityAltitudeAndSeparation) {
    gps_info g{};
    // GGA has a time but no date, so an RMC must supply the day before a fix time can be formed.
    nmea_decode_sentence(S(kRmc), &g, nmea_frontend_table);
    const gps_mask_t m = nmea_decode_sentence(
        S("GPGGA,123520,4807.038,N,01131.000,E,2,08,0.9,545.4,M,46.9,M,,"), &g, nmea_frontend_table);
    EXPECT_NE(m & NMEA_TIME, 0u);
    EXPECT_NE(m & NMEA_ALTITUDE, 0u);
    // Fix quality 2 means a differential fix.
    EXPECT_EQ(g.status, GPS_STATUS_DGPS_FIX);
    EXPECT_EQ(g.mode, GPS_MODE_3D);
    EXPECT_EQ(g.satellites_used, 8);
    EXPECT_DOUBLE_EQ(g.altitude, 545.4);
    EXPECT_DOUBLE_EQ(g.separation, 46.9);
    EXPECT_DOUBLE_EQ(g.fix_time, utc(2094, 3, 23, 12, 35, 20));
    // Climb needs an earlier altitude to compare with, and the RMC brought none.
    EXPECT_EQ(g.climb, 0);
    nmea_decode_sentence(S("GPGGA,123522,4807.038,N,01131.000,E,1,08,0.9,547.4,M,,M,,"), &g,
                         nmea_frontend_table);
    // The altitude rose from 545.4 to 547.4 over the two seconds from 123520 to 123522, which is
    // 1.0 per second.
    EXPECT_DOUBLE_EQ(g.climb, 1.0);
    // The separation field is empty this time, so the value comes from the geoid table at the
    // decoded position instead of keeping 46.9.
    EXPECT_NEAR(g.separation, gps_geoid_separation(g.latitude, g.longitude), 1e-9);
    const gps_mask_t no_alt = nmea_decode_sentence(
        S("GPGGA,123523,4807.038,N,01131.000,E,1,08,0.9,,M,,M,,"), &g, nmea_frontend_table);
    // Without an altitude the fix falls back from 3D to 2D, and the mode bit reports it.
    EXPECT_NE(no_alt & NMEA_MODE, 0u);
    EXPECT_EQ(g.mode, GPS_MODE_2D);
}

TEST(NmeaFrontend, GgaWithoutFixOnlyChangesStatus) {
    gps_info g{};
    g.status = GPS_STATUS_FIX;
    // Quality 0 means no fix: the time 123519 and the empty position are not taken, and the mask
    // holds the status alone.
    const gps_mask_t m = nmea_decode_sentence(S("GPGGA,123519,,,,,0,00,,,M,,M,,"), &g, nmea_frontend_table);
    EXPECT_EQ(m, NMEA_STATUS);
    EXPECT_EQ(g.status, GPS_STATUS_NO_FIX);
    EXPECT_EQ(g.latitude, 0);
}

TEST(NmeaFrontend, TimeOnlySentenceAfterMidnightMovesTheDate) {
    gps_info g{};
    nmea_decode_sentence(S("GPRMC,235959,A,4807.038,N,01131.000,E,022.4,084.4,311226"), &g, nmea_frontend_table);
    // 000001 is earlier than the stored 235959, which is read as a passed midnight. The day moves
    // on by one and carries through month and year, from 31 December 2026 to 1 January 2027.
    nmea_decode_sentence(S("GPGGA,000001,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), &g,
                         nmea_frontend_table);
    EXPECT_EQ(g.date.tm_year + 1900, 2027);
    EXPECT_EQ(g.date.tm_mon, 0);
    EXPECT_EQ(g.date.tm_mday, 1);
    EXPECT_DOUBLE_EQ(g.fix_time, utc(2027, 1, 1, 0, 0, 1));
}

TEST(NmeaFrontend, GllDecodesOnlyValidFixes) {
    gps_info g{};
    // The last field is the mode indicator; D gives the differential status. Below, V in the
    // status field or N in this one is enough to refuse the sentence, even when the other looks
    // valid.
    gps_mask_t m = nmea_decode_sentence(S("GPGLL,4916.45,N,12311.12,W,225444,A,D"), &g, nmea_frontend_table);
    EXPECT_NE(m & NMEA_LATLON, 0u);
    EXPECT_EQ(m & NMEA_TIME, 0u);  // no year known yet
    EXPECT_EQ(g.status, GPS_STATUS_DGPS_FIX);
    EXPECT_EQ(g.mode, GPS_MODE_2D);
    // Longitude has three digits of degrees: 12311.12 is 123 degrees and 11.12 minutes, negative
    // for west.
    EXPECT_NEAR(g.longitude, -(123 + 11.12 / 60), 1e-9);
    gps_info h{};
    EXPECT_EQ(nmea_decode_sentence(S("GPGLL,4916.45,N,12311.12,W,225444,V,N"), &h, nmea_frontend_table),
              NMEA_ERROR);
    EXPECT_EQ(nmea_decode_sentence(S("GPGLL,4916.45,N,12311.12,W,225444,A,N"), &h, nmea_frontend_table),
              NMEA_ERROR);
    EXPECT_EQ(h.latitude, 0);
}

TEST(NmeaFrontend, ZdaSetsTheWholeDate) {
    gps_info g{};
    // ZDA brings day, month and a four-digit year, so it sets the clock of an empty record without
    // an earlier RMC. Month 00 and the two-digit year 26 are refused below.
    const gps_mask_t m = nmea_decode_sentence(S("GPZDA,201530.00,04,07,2026,00,00"), &g, nmea_frontend_table);
    EXPECT_NE(m & NMEA_TIME, 0u);
    EXPECT_DOUBLE_EQ(g.fix_time, utc(2026, 7, 4, 20, 15, 30));
    gps_info h{};
    EXPECT_EQ(nmea_decode_sentence(S("GPZDA,201530.00,04,00,2026,00,00"), &h, nmea_frontend_table), NMEA_ERROR);
    EXPECT_EQ(nmea_decode_sentence(S("GPZDA,201530.00,04,07,26,00,00"), &h, nmea_frontend_table), NMEA_ERROR);
    EXPECT_EQ(h.date.tm_year, 0);
}

TEST(NmeaFrontend, GsvCollectsTheViewOverItsParts) {
    gps_info g{};
    // NMEA_ERROR on a first part does not mean it was lost: its four satellites are stored, and
    // NMEA_SATELLITE comes only when the last part completes the view.
    EXPECT_EQ(nmea_decode_sentence(S("GPGSV,2,1,06,17,72,207,32,28,59,095,31,06,35,347,25,01,29,132,23"), &g,
                                   nmea_frontend_table),
              NMEA_ERROR);
    EXPECT_EQ(g.satellites, 4);
    EXPECT_EQ(nmea_decode_sentence(S("GPGSV,2,2,06,00,12,132,04,08,38,008,,02,35,348,"), &g, nmea_frontend_table),
              NMEA_SATELLITE);
    ASSERT_EQ(g.satellites, 6);  // satellite 0 is not counted
    // The skipped satellite 0 leaves no gap, so the next one, 8, takes index 4 right behind the
    // four of the first part.
    EXPECT_EQ(g.prn[4], 8);
    EXPECT_EQ(g.azimuth[5], 348);
    // An empty signal strength is stored as 0 and the satellite still counts.
    EXPECT_EQ(g.ss[5], 0);
    // A new first part starts the view afresh; a signal id after the last
    // set of four is not read as a satellite.
    nmea_decode_sentence(S("GPGSV,1,1,01,11,12,132,04,1"), &g, nmea_frontend_table);
    EXPECT_EQ(g.satellites, 1);
    // A part number that is not a number drops the view already held, so the one satellite from
    // before is gone too.
    EXPECT_EQ(nmea_decode_sentence(S("GPGSV,1,X,01"), &g, nmea_frontend_table), NMEA_ERROR);
    EXPECT_EQ(g.satellites, 0);
}

TEST(NmeaFrontend, GsvWithoutAzimuthsClearsTheView) {
    gps_info g{};
    // Both satellites have a number and a signal but no azimuth; such a view is discarded as a
    // whole.
    EXPECT_EQ(nmea_decode_sentence(S("GPGSV,1,1,02,05,,,30,07,,,20"), &g, nmea_frontend_table), NMEA_ERROR);
    EXPECT_EQ(g.satellites, 0);
}

TEST(NmeaFrontend, PgrmeIsMatchedByItsFullNameAndChangesNothing) {
    gps_info g{};
    EXPECT_EQ(nmea_decode_sentence(S("PGRME,15.0,M,45.0,M,25.0,M"), &g, nmea_frontend_table), 0u);
    // The tag holds all five letters, since PG is not a talker here and cutting it off would leave
    // RME.
    EXPECT_EQ(std::string(g.tag, 5), "PGRME");
    EXPECT_EQ(g.latitude, 0);
    EXPECT_EQ(nmea_decode_sentence(S("PGRME,15.0,M,45.0,M,25.0,M"), &g), 1u);  // recorder: no decoder
}

TEST(NmeaHelpers, SendAppendsUpperCaseChecksum) {
    char buf[64];
    // 14 characters of body, 3 of checksum and 2 of line end make 19.
    EXPECT_EQ(nmea_send(buf, sizeof(buf), "$GPGSA,A,1,,,,"), 19);
    EXPECT_STREQ(buf, "$GPGSA,A,1,,,,*32\r\n");
    // Text that does not start with a dollar sign gets the line end but no checksum.
    EXPECT_EQ(nmea_send(buf, sizeof(buf), "hello"), 7);
    EXPECT_STREQ(buf, "hello\r\n");
    // Eight bytes cannot hold the finished sentence, which gives -1 and not a shortened one.
    EXPECT_EQ(nmea_send(buf, 8, "$GPGSA,A,1,,,,"), -1);
}

TEST(NmeaHelpers, MaskDumpNamesTheBitsInOrder) {
    // The names follow a fixed order, not the order in which the bits were combined; a bit without
    // a name, as in the next check, adds nothing.
    EXPECT_EQ(gps_show_mask(NMEA_SPEED | NMEA_TIME | NMEA_MODE), "time,mode,speed");
    EXPECT_EQ(gps_show_mask(NMEA_STATUS), "");
    EXPECT_EQ(gps_show_mask(NMEA_CLIMBERR | NMEA_LATLON), "latlon,climberr");
}

TEST(NmeaHelpers, GeoidTableCornersAndInterpolation) {
    EXPECT_DOUBLE_EQ(gps_geoid_separation(-90, 0), -30);
    EXPECT_DOUBLE_EQ(gps_geoid_separation(90, 77), 13);
    EXPECT_DOUBLE_EQ(gps_geoid_separation(0, -180), 22);
    EXPECT_DOUBLE_EQ(gps_geoid_separation(0, -170), 16);
    // Halfway between the table values 22 at -180 and 16 at -170 the result is their mean, 19.
    EXPECT_DOUBLE_EQ(gps_geoid_separation(0, -175), 19);
    // 180 and -180 are the same meridian and must agree, so the upper edge may not read past the
    // table.
    EXPECT_DOUBLE_EQ(gps_geoid_separation(0, 180), 22);
    EXPECT_EQ(gps_geoid_separation(NAN, 0), 0);
}

}  // namespace

namespace {

TEST(NmeaFrontend, GgaSatelliteCountNeverExceedsTheUsedList) {
    // One count above the list and one below zero: satellites_used has to stay usable as a bound
    // for used[], whatever the receiver claims.
    for (const char* count : {"99", "-3"}) {
        gps_info g{};
        nmea_decode_sentence(S(std::string("GPGGA,123519,4807.038,N,01131.000,E,1,") + count +
                               ",0.9,545.4,M,46.9,M,,"),
                             &g, nmea_frontend_table);
        EXPECT_GE(g.satellites_used, 0) << count;
        EXPECT_LE(g.satellites_used, GPS_MAX_CHANNELS) << count;
    }
}

}  // namespace
