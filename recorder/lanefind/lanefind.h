// Lane detection and lane-departure warning (module "lanefind/lanefind").
//
// One thread, t_lanefind_check, takes the 400 x 240 planar 4:2:0 frame that
// the display multiplexer holds in its frame memory, finds the two lane lines
// in a triangular region ahead of the car, tracks them from frame to frame,
// runs the lane calibration that the calibration screen drives, decides
// whether the car is leaving its lane and publishes what it knows in
// ldws_result, which frontend reads from the shared-memory segment 1588.
//
// Everything here runs on the lane thread; the only shared words are the
// lane settings of system_config (written by the control loop) and the
// segment (read by frontend without a lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr int LANE_WIDTH = 400;
inline constexpr int LANE_HEIGHT = 240;
inline constexpr size_t LANE_LUMA_SIZE = 96000;
inline constexpr size_t LANE_CHROMA1_OFFSET = 96000;
inline constexpr size_t LANE_CHROMA2_OFFSET = 120000;
inline constexpr size_t LANE_FRAME_SIZE = 144000;
inline constexpr int LANE_MAX_CANDIDATES = 50;
inline constexpr int LANE_HISTORY = 5;

// Calibration states (word 2).
inline constexpr int LANE_CALIB_IDLE = 0;
inline constexpr int LANE_CALIB_RUNNING = 176;
inline constexpr int LANE_CALIB_COMPLETE = 240;
inline constexpr int LANE_CALIB_FRAMES = 6;
inline constexpr int LANE_CALIB_LEFT_BOUND = 160;
inline constexpr int LANE_CALIB_RIGHT_BOUND = 320;

// Lane types (word 1).
inline constexpr int LANE_TYPE_NONE = 0;
inline constexpr int LANE_TYPE_LEFT = 1;
inline constexpr int LANE_TYPE_RIGHT = 2;
inline constexpr int LANE_TYPE_BOTH = 4;

// One line as the record keeps it: the two end points on the region's top
// and bottom rows.
struct lane_line {
    int32_t xTop;
    int32_t yTop;
    int32_t xBottom;
    int32_t yBottom;
};
static_assert(sizeof(lane_line) == 16);

struct lane_history {
    int32_t index;        // write index 0..4
    int32_t top[10];      // five (x, y) top points
    int32_t bottom[10];   // five (x, y) bottom points
};
static_assert(sizeof(lane_history) == 84);

// The lane result record of segment 1588: 93 little-endian int32 words.
struct ldws_result {
    int32_t candidates;        // 0
    int32_t laneType;          // 1
    int32_t calibState;        // 2
    lane_line refLeft;         // 3..6
    lane_line refRight;        // 7..10
    lane_line left;            // 11..14
    lane_line right;           // 15..18
    int32_t prevLeftBottom;    // 19
    int32_t prevRightBottom;   // 20
    int32_t roiTop;            // 21
    int32_t roiBottom;         // 22
    int32_t unused23;          // 23
    int32_t lockFlag;          // 24
    int32_t lockCountdown;     // 25
    int32_t unused26;          // 26
    int32_t leftBound;         // 27
    int32_t rightBound;        // 28
    int32_t leftOffsetTerm;    // 29
    int32_t rightOffsetTerm;   // 30
    int32_t savedLeftBound;    // 31
    int32_t savedRightBound;   // 32
    int32_t lockLeftBottom;    // 33
    int32_t lockRightBottom;   // 34
    int32_t lockLeftTop;       // 35
    int32_t lockRightTop;      // 36
    int32_t calibLeft;         // 37
    int32_t calibRight;        // 38
    int32_t lockDistSum;       // 39
    int32_t lockDistLeft;      // 40
    int32_t lockDistRight;     // 41
    int32_t pickLeft;          // 42
    int32_t pickRight;         // 43
    int32_t points1;           // 44
    int32_t points2;           // 45
    int32_t roiMiddle;         // 46
    int32_t leftAccepted;      // 47
    int32_t leftRefused;       // 48
    int32_t rightAccepted;     // 49
    int32_t rightRefused;      // 50
    lane_history leftHistory;  // 51..71
    lane_history rightHistory; // 72..92
};
inline constexpr size_t LDWS_RESULT_WORDS = 93;
inline constexpr size_t LDWS_RESULT_SIZE = 372;
static_assert(sizeof(ldws_result) == LDWS_RESULT_SIZE);
static_assert(sizeof(ldws_result) == LDWS_RESULT_WORDS * 4);
static_assert(offsetof(ldws_result, laneType) == 4 * 1);
static_assert(offsetof(ldws_result, calibState) == 4 * 2);
static_assert(offsetof(ldws_result, refLeft) + offsetof(lane_line, xBottom) == 4 * 5);
static_assert(offsetof(ldws_result, refRight) + offsetof(lane_line, xBottom) == 4 * 9);
static_assert(offsetof(ldws_result, left) == 4 * 11);
static_assert(offsetof(ldws_result, right) == 4 * 15);
static_assert(offsetof(ldws_result, roiTop) == 4 * 21);
static_assert(offsetof(ldws_result, roiBottom) == 4 * 22);
static_assert(offsetof(ldws_result, lockFlag) == 4 * 24);
static_assert(offsetof(ldws_result, leftBound) == 4 * 27);
static_assert(offsetof(ldws_result, rightBound) == 4 * 28);
static_assert(offsetof(ldws_result, lockLeftBottom) == 4 * 33);
static_assert(offsetof(ldws_result, calibLeft) == 4 * 37);
static_assert(offsetof(ldws_result, calibRight) == 4 * 38);
static_assert(offsetof(ldws_result, roiMiddle) == 4 * 46);
static_assert(offsetof(ldws_result, leftAccepted) == 4 * 47);
static_assert(offsetof(ldws_result, rightRefused) == 4 * 50);
static_assert(offsetof(ldws_result, leftHistory) == 4 * 51);
static_assert(offsetof(ldws_result, leftHistory) + offsetof(lane_history, bottom) == 4 * 62);
static_assert(offsetof(ldws_result, rightHistory) == 4 * 72);
static_assert(offsetof(ldws_result, rightHistory) + offsetof(lane_history, bottom) == 4 * 83);

// One accepted segment: type 1 left, 2 right; end points on the region's top
// and bottom rows.
struct lane_candidate {
    int32_t type;
    int32_t xTop;
    int32_t yTop;
    int32_t xBottom;
    int32_t yBottom;
};

struct lane_row_bounds {
    int32_t left;
    int32_t right;
};

// --- The thread ---------------------------------------------------------------

// Creates t_lanefind_check. Returns 0, or -1 when the thread cannot be
// created.
int lanefind_thread_start();
// The thread body (never returns while the program runs): start-up, then
// lanefind_check_once for ever.
void t_lanefind_check();
// One pass of the thread's loop: a pending reset request, the idle cases
// (warning and calibration off, parking, a mode change: 1 s), then one frame
// from the multiplexer (10 ms pause when it holds none). Returns 1 when a
// frame was processed.
int lanefind_check_once();

// --- The lane finder ------------------------------------------------------------

// Puts the finder back in its start state (thread state, record, departure
// state, working planes) and builds the angle tables. The thread calls it
// once before its loop. A distance step below 0.05 pixels (whose votes would
// overflow 32 bits) or an angle step below a tenth of a degree is refused:
// the tables are then built with the thread's steps and the result is -1,
// else 0.
int lanefind_init(double distance_step = 2.0, double angle_step = 3.14159 / 180);
// The segment that receives copies of the record (nullptr: no publishing).
void lanefind_set_segment(void* segment);
// Copies the record into the segment, when there is one.
void lanefind_publish();
// The thread's copy of the record.
const ldws_result& lanefind_result();

// Rebuilds the region: keep_bounds 0 first takes it from the configuration,
// 1 keeps the current bounds. Clears ldwsResetAxis and publishes.
void VORN_ResetAxis(int keep_bounds);
// Processes one frame of LANE_FRAME_SIZE bytes (the multiplexer's held
// frame). Returns 1.
int lanefind_process_frame(std::span<const uint8_t> frame, double distance_step, double angle_step);
// One calibration step after a processed frame.
void lanefind_calibration_update();
// Lock update: release 1 drops the lock, 0 may take it.
void lanefind_update_lock(int release);
// Tracking reset (histories, bounds, lock); the caller rebuilds the row table.
void lanefind_reset_tracking();
// Rebuilds the row table from the current region and bounds.
void lanefind_build_rows();
const lane_row_bounds* lanefind_rows();  // 241 rows
int lanefind_candidate_count();

// --- The departure warning ---------------------------------------------------------

// One departure step after a processed frame.
void lanefind_check_departure();
// Updates the speed flag. Returns 1 when the GPS speed is above the
// threshold of the configured speed class.
int lanefind_check_speed();
// Sends (mailbox, id, value) with an empty text field. Returns 1.
int lanefind_send_msg(long mailbox, int32_t id, int32_t value);

struct lanefind_departure_state {
    int disarmed;
    int frameCount;
    int resetCountdown;
    int side;
    int speedFlag;
    bool warningActive;
    unsigned warningTime;
};
lanefind_departure_state lanefind_get_departure_state();
// Side classification of the current record: 0 none, 1 left, 2 right,
// 3 no line while disarmed.
int lanefind_classify_side();
// Speed threshold of a speed class (km/h); an index outside 0..3 is treated
// as warning off.
double lanefind_speed_threshold(int enable);

// --- Pieces of the frame path, exposed for the tests -----------------------------

// Chroma emphasis of one luma sample (saturating).
uint8_t lanefind_emphasis(uint8_t luma, uint8_t chroma1, uint8_t chroma2);
// The history average of a side's five top (top = true) or bottom x values.
int lanefind_history_average(lane_history& h, bool top);
