// The player messages as the control loop receives them (2042 to 2049),
// against the answers on MSGQ_UI and what playback asked of the devices.
#include "common/msgq.h"
#include "recorder/playback/playback.manager.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system_control.h"
#include "recording_fixture.h"
#include "tests/support/board_root.h"
#include "tests/support/sleep_ledger.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/ipc.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Runs the player by handing messages straight to system_dispatch_message and judges it from two
// sides: the answers read from MSGQ_UI, and the units, sound and device calls that the fake
// platform records. A typical test writes a recording, sends a start, waits for the fps answer,
// and then pauses, seeks, switches or reopens. The player works on threads of its own, so tests
// wait for answers and pushes rather than assume them. Ids read from the queue gather in seen_, so
// an order or count covers everything read since its last clear. TearDown must stop the playback
// before the platform and the queues go.
class PlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // IPC_PRIVATE makes new queues for each test, so no answer left by another test or process
        // can be taken for one of this test's.
        ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
        // The files played here are AVI; the raw stream files of the reader test are played with 0
        // instead.
        config_set_avi(1);
        platform_ = fake_.make();
        // The player gets a pointer to a member of the fixture, so it has to be taken back in
        // TearDown before the fixture is destroyed.
        playback_set_platform(&platform_);
    }
    void TearDown() override {
        // The stop joins the player's threads, so none of them can still use the fake or the
        // queues removed below. A test that has already stopped loses nothing, as a stop without a
        // playback is answered too.
        send(MSG_UI_PLAYER_STOP);
        playback_set_platform(nullptr);
        msgq_remove();
    }

    // The message is handled on the calling thread before send returns, which is why tests can
    // check the state right after a pause or a stop without waiting.
    void send(int32_t id, int32_t value = 0, const std::string& text = "") {
        msgq_message m{};
        m.mtype = MSGQ_SYSTEM;
        m.id = id;
        m.value = value;
        if (!text.empty()) {
            // If the text is refused, the assertion leaves send before the dispatch: the test is
            // marked failed and the player gets no message.
            ASSERT_EQ(msgq_set_text(&m, text), 0);
        }
        system_dispatch_message(m);
    }
    // Answers until id arrives (bounded); every answer is kept in seen_.
    bool wait_answer(int32_t id, msgq_message* out = nullptr, int limit_ms = 20000) {
        const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
        while (Clock::now() < end) {
            msgq_message m;
            if (msgq_recv(&m, MSGQ_UI, 1) > 0) {
                // Noted before the comparison, so the awaited id is in seen_ as well. Answers
                // passed over are used up: after a wait for the fps, the frames answer sent before
                // it can be found in seen_ but no longer waited for.
                seen_.push_back(m.id);
                if (m.id == id) {
                    if (out) *out = m;
                    return true;
                }
                // Goes on without the sleep, so answers already queued are read in one go; only an
                // empty queue costs 5 ms.
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Takes what is queued at this moment. To show that nothing more comes, the caller has to let
    // some time pass first.
    void drain_answers() {
        msgq_message m;
        while (msgq_recv(&m, MSGQ_UI, 1) > 0) seen_.push_back(m.id);
    }
    int count_seen(int32_t id) const { return static_cast<int>(std::count(seen_.begin(), seen_.end(), id)); }
    // Waits (bounded) until the player has pushed nothing for 300 ms.
    bool wait_pushes_settle() {
        const auto end = Clock::now() + std::chrono::seconds(20);
        size_t last = fake_.pushes();
        auto since = Clock::now();
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const size_t n = fake_.pushes();
            if (n != last) {
                // Each new push starts the 300 ms again. At 30 fps a frame lasts about 33 ms, so
                // the quiet time spans about nine frames and a short gap between two pushes does
                // not pass for a standstill.
                last = n;
                since = Clock::now();
            } else if (Clock::now() - since >= std::chrono::milliseconds(300)) {
                return true;
            }
        }
        return false;
    }
    // The units pushed from index before on: at most in_hand units from
    // before the seek, then units[from] and every unit after it, in order.
    void expect_goes_on_from(size_t before, const std::vector<std::vector<uint8_t>>& units, size_t from,
                             size_t in_hand) {
        // The list is read directly while the player's threads may still add to it, so the fake's
        // mutex is held for the whole comparison.
        std::lock_guard lock(fake_.mutex);
        const auto& p = fake_.pushed;
        size_t at = before;
        while (at < p.size() && at <= before + in_hand && p[at] != units[from]) ++at;
        ASSERT_LT(at, p.size()) << "the key frame was never pushed";
        ASSERT_EQ(p[at], units[from]) << "the key frame comes at most " << in_hand << " unit(s) after the seek";
        // Checked before the loop so that p[at + i] stays inside the list. With 120 units and from
        // at 60, exactly 60 must follow, so neither a lost nor a repeated unit goes unnoticed.
        ASSERT_EQ(p.size() - at, units.size() - from) << "every unit from the key frame to the end";
        for (size_t i = 0; i < units.size() - from; ++i) EXPECT_EQ(p[at + i], units[from + i]) << "unit " << from + i;
    }

    // Messages carry board paths such as /mnt/SD0; root_.host gives the matching place on the host
    // for steps that go around the player, such as truncate or ffmpeg.
    testing_board::BoardRoot root_;
    pbfx::FakePlatform fake_;
    playback_platform platform_;
    std::vector<int32_t> seen_;
};

TEST_F(PlaybackTest, APlayedFileAnswersFramesThenFpsAndPushesEveryFrameAndItsSound) {
    pbfx::Spec spec;
    spec.frames = 45;
    const auto sound = pbfx::write_recording("/mnt/SD0/NORMAL/20260101_000000_N1.avi", spec);
    send(MSG_UI_PLAYER_START, 0, "/mnt/SD0/NORMAL/20260101_000000_N1.avi");
    msgq_message frames, fps;
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_FRAMES, &frames));
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_FPS, &fps));
    EXPECT_EQ(frames.value, 45);
    EXPECT_EQ(fps.value, 30);
    // seen_ holds everything read since the start, so its first entry also shows that no other
    // answer came before the frame count.
    ASSERT_EQ(seen_.front(), MSG_UI_PLAYER_FRAMES) << "frames comes before fps";
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_END));
    // The end comes once; the playback stays until it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drain_answers();
    EXPECT_EQ(count_seen(MSG_UI_PLAYER_END), 1);
    EXPECT_EQ(playback_get_state(), PLAY_STATE_PLAY);

    const auto& units = pbfx::units(spec, 0);
    ASSERT_EQ(fake_.pushes(), units.size());
    for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(fake_.pushed_at(i), units[i]) << "unit " << i;

    send(MSG_UI_PLAYER_STOP);
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_STOP));
    EXPECT_EQ(playback_get_state(), -1);
    // Compared only after the stop has joined the player's threads, so no sound can still be on
    // its way to the fake.
    EXPECT_EQ(fake_.sound_played(), sound) << "every sound byte of the file, in order";
    // The order of the device calls matters: rate and source are set before the start, and the
    // output goes on last, after the flush. At the end the output goes off first. Calls between
    // the first five and the last three are not judged.
    const auto calls = fake_.call_list();
    const std::vector<std::string> head(calls.begin(), calls.begin() + 5);
    EXPECT_EQ(head, (std::vector<std::string>{"fps 30", "source 1", "start", "flush", "output 1"}));
    const std::vector<std::string> tail(calls.end() - 3, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"output 0", "stop", "flush"}));
}

TEST_F(PlaybackTest, StopWithoutAPlaybackStillAnswers) {
    send(MSG_UI_PLAYER_STOP);
    msgq_message m;
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_STOP, &m));
    EXPECT_EQ(m.value, 0);
    // Pause and position without a playback change nothing; position answers 0.
    send(MSG_UI_PLAYER_PAUSE);
    // -1 means that there is no playback; the pause must not have brought one into being.
    EXPECT_EQ(playback_get_state(), -1);
    send(MSG_UI_PLAYER_POS);
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_POS, &m));
    EXPECT_EQ(m.value, 0);
    EXPECT_EQ(playback_switch_channel(), -1);
}

TEST_F(PlaybackTest, PathsOutsideTheRecordingFoldersAreRefusedWithAnEnd) {
    pbfx::write_recording("/mnt/SD0/NORMAL/a.avi", pbfx::Spec{});
    // Each entry breaks another rule: outside the card, climbing out with "..", a folder not meant
    // for recordings, no file name, a folder that only begins like an allowed one, no leading
    // slash, and a level too deep.
    const char* refused[] = {
        "/etc/passwd",
        "/mnt/SD0/NORMAL/../SYSTEM/sysenv.cfg",
        "/mnt/SD0/SYSTEM/sysenv.cfg",
        "/mnt/SD0/NORMAL/",
        "/mnt/SD0/NORMALX/a.avi",
        "mnt/SD0/NORMAL/a.avi",
        "/mnt/SD0/NORMAL/sub/a.avi",
    };
    for (const char* p : refused) {
        EXPECT_FALSE(playback_path_allowed(p)) << p;
        seen_.clear();
        send(MSG_UI_PLAYER_START, 0, p);
        EXPECT_TRUE(wait_answer(MSG_UI_PLAYER_END, nullptr, 2000)) << p;
        EXPECT_EQ(playback_get_state(), -1) << p << ": no playback was started";
        // The wait for the end passed every earlier answer through seen_, so a rate sent before
        // the refusal would be counted here.
        EXPECT_EQ(count_seen(MSG_UI_PLAYER_FPS), 0) << p;
    }
    // Only a.avi exists on the card: the check judges the text of the path, not whether the file
    // is there.
    for (const char* p : {"/mnt/SD0/NORMAL/a.avi", "/mnt/SD0/PARK/b.avi", "/mnt/SD0/EVENT/c.avi",
                          "/mnt/SD0/MANUAL/d.avi", "/mnt/SD0/MYFOLDER/e.avi"})
        EXPECT_TRUE(playback_path_allowed(p)) << p;
    // A text that fills the whole field has no end: refused by the loop.
    seen_.clear();
    msgq_message full{};
    full.mtype = MSGQ_SYSTEM;
    full.id = MSG_UI_PLAYER_START;
    // Every byte is filled and the 16 characters of the folder are copied over without a
    // terminating zero. The folder itself is allowed, so the refusal can only come from the
    // missing end.
    std::memset(full.text, 'x', sizeof full.text);
    std::memcpy(full.text, "/mnt/SD0/NORMAL/", 16);
    system_dispatch_message(full);
    EXPECT_TRUE(wait_answer(MSG_UI_PLAYER_END, nullptr, 2000));
    EXPECT_EQ(playback_get_state(), -1);
    // 63 characters are a path; 64 do not fit the text field and are refused.
    std::string p63 = "/mnt/SD0/NORMAL/" + std::string(63 - 16, 'x');
    EXPECT_TRUE(playback_path_allowed(p63.c_str()));
    // The folder's 16 characters and 47 times x make 63, which with the terminating zero take 64
    // bytes; one more character leaves no room for the zero.
    std::string p64 = p63 + "y";
    EXPECT_FALSE(playback_path_allowed(p64.c_str()));
}

TEST_F(PlaybackTest, AFileThatCannotBeOpenedEndsInsteadOfWaiting) {
    root_.write("/mnt/SD0/NORMAL/junk.avi", "RIFF\x10\0\0\0WAVEfmt junk junk junk");
    send(MSG_UI_PLAYER_START, 0, "/mnt/SD0/NORMAL/junk.avi");
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_END, nullptr, 5000));
    EXPECT_EQ(count_seen(MSG_UI_PLAYER_FPS), 0);
    // Sent without a stop in between, so a failed open must not block the next start. The path
    // passes the text check, and the end comes from the file that is not there.
    send(MSG_UI_PLAYER_START, 0, "/mnt/SD0/NORMAL/missing.avi");
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_END, nullptr, 5000));
    send(MSG_UI_PLAYER_STOP);
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_STOP, nullptr, 5000));
}

TEST_F(PlaybackTest, PauseTogglesAndPositionGrows) {
    pbfx::Spec spec;
    spec.frames = 90;
    pbfx::write_recording("/mnt/SD0/NORMAL/p.avi", spec);
    send(MSG_UI_PLAYER_START, 0, "/mnt/SD0/NORMAL/p.avi");
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_FPS));
    send(MSG_UI_PLAYER_PAUSE);
    EXPECT_EQ(playback_get_state(), PLAY_STATE_PAUSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Counted after 300 ms, so that a unit in hand at the pause is already included. The next 400
    // ms, about twelve frames at 30 fps, must add none.
    const size_t held = fake_.pushes();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(fake_.pushes(), held) << "nothing is pushed while paused";
    msgq_message pos;
    send(MSG_UI_PLAYER_POS);
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_POS, &pos));
    // Only the range of the percentage is checked, as the place where the pause falls depends on
    // timing.
    EXPECT_GE(pos.value, 0);
    EXPECT_LE(pos.value, 100);
    send(MSG_UI_PLAYER_PAUSE);
    EXPECT_EQ(playback_get_state(), PLAY_STATE_PLAY);
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_END));
    // Exactly the file's 90 frames: the pause neither drops a unit nor pushes one twice.
    EXPECT_EQ(fake_.pushes(), 90u);
}

TEST_F(PlaybackTest, PositionOfAFileCutToNothingUnderThePlayerIsZero) {
    pbfx::Spec spec;
    spec.frames = 150;
    pbfx::write_recording("/mnt/SD0/NORMAL/cut.avi", spec);
    send(MSG_UI_PLAYER_START, 0, "/mnt/SD0/NORMAL/cut.avi");
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_FPS));
    send(MSG_UI_PLAYER_PAUSE);
    // A repair or the rotation empties the file while it plays.
    ASSERT_EQ(::truncate(root_.host("/mnt/SD0/NORMAL/cut.avi").c_str(), 0), 0);
    // The lookup itself reports -1 for the empty file, while the message below is answered with 0,
    // so the UI gets no negative position.
    EXPECT_EQ(playback_get_position(), -1);
    msgq_message pos;
    send(MSG_UI_PLAYER_POS);
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_POS, &pos));
    EXPECT_EQ(pos.value, 0);
    EXPECT_EQ(playback_seek(50), -1) << "nothing to seek in";
    // The second pause lets the readers go on; they meet the cut file and the playback must end
    // rather than wait for data.
    send(MSG_UI_PLAYER_PAUSE);
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_END));
}

TEST_F(PlaybackTest, SeekRefusesTheEdgesAndGoesOnFromTheMiddleKeyFrame) {
    pbfx::Spec spec;
    spec.frames = 120;  // key frames at 0, 30, 60, 90
    pbfx::write_recording("/mnt/SD0/NORMAL/s.avi", spec);
    send(MSG_UI_PLAYER_START, 0, "/mnt/SD0/NORMAL/s.avi");
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_FPS));
    while (fake_.pushes() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(playback_seek(1), -1);
    EXPECT_EQ(playback_seek(99), -1);
    const size_t before = fake_.pushes();
    // The list holds four key frames, so 50 percent leads to entry 2 counted from 0, which is unit
    // 60; units 60 to 119 must follow.
    ASSERT_EQ(playback_seek(50), 0);
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_END));
    // The first key frame of the second half of the key-frame list; before
    // it at most the unit the player had in hand when the seek came.
    expect_goes_on_from(before, pbfx::units(spec, 0), 60, 1);
}

TEST_F(PlaybackTest, SeekWhilePausedDoesNotWaitAndPlaysOnFromTheKeyFrame) {
    pbfx::Spec spec;
    spec.frames = 120;
    pbfx::write_recording("/mnt/SD0/NORMAL/ps.avi", spec);
    send(MSG_UI_PLAYER_START, 0, "/mnt/SD0/NORMAL/ps.avi");
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_FPS));
    while (fake_.pushes() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    send(MSG_UI_PLAYER_PAUSE);
    // A unit in hand may still come out after the pause. Waiting for it keeps it out of the count,
    // so what follows before comes from the seek.
    ASSERT_TRUE(wait_pushes_settle());
    const size_t before = fake_.pushes();
    testing_board::SleepLedger ledger;
    bclock::set_source(&ledger);
    const int64_t t0 = ledger.mono_ns();
    send(MSG_UI_PLAYER_SEEK, 50);
    const int64_t slept = ledger.slept_here_ms(t0, ledger.mono_ns());
    // The ledger is a local of this test, so the source is put back before an assertion can leave
    // the test and destroy it.
    bclock::set_source(nullptr);
    EXPECT_LT(slept, 1000) << "the seek waited for acknowledgements of readers held by the pause";
    EXPECT_EQ(fake_.pushes(), before) << "nothing is pushed while paused, a seek included";
    send(MSG_UI_PLAYER_PAUSE);
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_END));
    expect_goes_on_from(before, pbfx::units(spec, 0), 60, 0);
}

TEST_F(PlaybackTest, SeekFindsTheKeyFrameWhateverTheIndexOffsetsCountFrom) {
    // The recorder's index holds file positions; ffmpeg's (as most writers')
    // distances from the data list's type. Both files seek to the same unit.
    pbfx::Spec spec;
    spec.frames = 120;  // key frames at 0, 30, 60, 90
    pbfx::write_recording("/mnt/SD0/NORMAL/own.avi", spec);
    const std::string remuxed = root_.host("/mnt/SD0/NORMAL/ffmpeg.avi");
    int status = -1;
    // The streams are copied, not encoded again, so both files hold the same video units and are
    // compared with one list. Only video and sound are mapped; the recorder's text streams are
    // left out.
    testing_board::run_capture("ffmpeg -nostdin -v error -y -i '" + root_.host("/mnt/SD0/NORMAL/own.avi") +
                                   "' -map 0:v -map 0:a -c copy '" + remuxed + "' 2>&1",
                               &status);
    ASSERT_EQ(status, 0);
    for (const char* name : {"/mnt/SD0/NORMAL/own.avi", "/mnt/SD0/NORMAL/ffmpeg.avi"}) {
        SCOPED_TRACE(name);
        send(MSG_UI_PLAYER_START, 0, name);
        ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_FPS));
        while (fake_.pushes() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        send(MSG_UI_PLAYER_PAUSE);
        ASSERT_TRUE(wait_pushes_settle());
        // Taken anew for each file, as the fake keeps the units of the file before.
        const size_t before = fake_.pushes();
        send(MSG_UI_PLAYER_SEEK, 50);
        send(MSG_UI_PLAYER_PAUSE);
        ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_END));
        expect_goes_on_from(before, pbfx::units(spec, 0), 60, 0);
        send(MSG_UI_PLAYER_STOP);
        drain_answers();
    }
}

TEST_F(PlaybackTest, SwitchIsRefusedOnOneCameraAndConfirmedOnTwo) {
    pbfx::Spec one;
    one.frames = 60;
    pbfx::write_recording("/mnt/SD0/NORMAL/one.avi", one);
    send(MSG_UI_PLAYER_START, 0, "/mnt/SD0/NORMAL/one.avi");
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_FPS));
    EXPECT_EQ(playback_switch_channel(), -1);
    send(MSG_UI_PLAYER_STOP);
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_STOP));

    pbfx::Spec two;
    two.cameras = 2;
    two.frames = 150;
    two.width2 = 160, two.height2 = 128;  // the rear units differ from the front ones
    pbfx::write_recording("/mnt/SD0/NORMAL/two.avi", two);
    seen_.clear();
    // The fake still holds the units of one.avi; those of two.avi begin at this index.
    const size_t start = fake_.pushes();
    // Gives up after 4000 waits of 5 ms, about 20 seconds, and then reports whether the count was
    // passed.
    auto pushed_past = [&](size_t n) {
        for (int i = 0; i < 4000 && fake_.pushes() <= n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return fake_.pushes() > n;
    };
    send(MSG_UI_PLAYER_START, 0, "/mnt/SD0/NORMAL/two.avi");
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_FPS));
    ASSERT_TRUE(pushed_past(start + 1));
    send(MSG_UI_PLAYER_SWITCH);
    msgq_message m;
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_SWITCH_CFM, &m));
    // The confirmation carries the stream now shown: 1 for the rear, 0 for the front.
    EXPECT_EQ(m.value, 1);
    ASSERT_TRUE(pushed_past(fake_.pushes() + 1));
    send(MSG_UI_PLAYER_SWITCH);
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_SWITCH_CFM, &m));
    EXPECT_EQ(m.value, 0);
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_END));
    // Judged on the units pushed, however late this test saw the answers:
    // front units, then rear ones only, then front ones again; each stream
    // taken up again at a key frame.
    const std::vector<std::vector<uint8_t>>* streams[] = {&pbfx::units(two, 0), &pbfx::units(two, 1),
                                                          &pbfx::units(two, 0)};
    auto of = [](const std::vector<std::vector<uint8_t>>& list, const std::vector<uint8_t>& u) {
        return std::find(list.begin(), list.end(), u) != list.end();
    };
    std::lock_guard lock(fake_.mutex);
    const auto& p = fake_.pushed;
    size_t at = start;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k == 1 ? "rear" : "front");
        ASSERT_LT(at, p.size()) << "no units of this stream";
        // Byte 4 follows the start code 0 0 0 1; 0x67 is an H.264 sequence parameter set, with
        // which the key frames here begin.
        EXPECT_EQ(p[at][4], 0x67) << "unit " << at << " begins the stream: a key frame";
        const size_t first = at;
        while (at < p.size() && of(*streams[k], p[at])) ++at;
        // Two front units are certain, since the first switch waited until the count had passed
        // start + 1. Later runs promise only one, as a unit pushed after a confirmation may still
        // belong to the stream before.
        EXPECT_GE(at - first, k == 0 ? 2u : 1u);
    }
    // A rear unit among the last front ones would end the third run early and leave at short of
    // the end.
    EXPECT_EQ(at, p.size()) << "nothing after the front stream came back";
}

TEST_F(PlaybackTest, ReopenAnswersFramesThenFpsForTheNewFileWithoutAStartDelay) {
    pbfx::Spec a;
    a.frames = 150;
    pbfx::write_recording("/mnt/SD0/NORMAL/a.avi", a);
    pbfx::Spec b;
    b.frames = 30;
    pbfx::write_recording("/mnt/SD0/EVENT/b.avi", b);
    send(MSG_UI_PLAYER_START, 0, "/mnt/SD0/NORMAL/a.avi");
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_FPS));
    while (fake_.pushes() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen_.clear();
    testing_board::SleepLedger ledger;
    bclock::set_source(&ledger);
    const int64_t t0 = ledger.mono_ns();
    send(MSG_UI_PLAYER_START, 0, "/mnt/SD0/EVENT/b.avi");
    const int64_t slept = ledger.slept_here_ms(t0, ledger.mono_ns());
    bclock::set_source(nullptr);
    // The reopen waits for the readers' pause acknowledgements: bounded,
    // and no start delay.
    EXPECT_LT(slept, PLAYBACK_ACK_LIMIT_MS + 1000);
    msgq_message frames;
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_FRAMES, &frames));
    EXPECT_EQ(frames.value, 30);
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_FPS));
    // The exact list also shows that the replaced file sent no end or stop answer of its own
    // before the new file's rate.
    EXPECT_EQ(seen_, (std::vector<int32_t>{MSG_UI_PLAYER_FRAMES, MSG_UI_PLAYER_FPS}));
    const size_t before = fake_.pushes();
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_END));
    EXPECT_EQ(fake_.pushes() - before, 30u);
    EXPECT_EQ(fake_.pushed_at(before), pbfx::units(b, 0)[0]);
}

TEST_F(PlaybackTest, StopEndsAPlaybackAtOnceWhilePausedOrWaiting) {
    pbfx::Spec spec;
    spec.frames = 150;
    pbfx::write_recording("/mnt/SD0/NORMAL/x.avi", spec);
    send(MSG_UI_PLAYER_START, 0, "/mnt/SD0/NORMAL/x.avi");
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_FPS));
    send(MSG_UI_PLAYER_PAUSE);
    testing_board::SleepLedger ledger;
    bclock::set_source(&ledger);
    const int64_t t0 = ledger.mono_ns();
    send(MSG_UI_PLAYER_STOP);
    const int64_t t1 = ledger.mono_ns();
    bclock::set_source(nullptr);
    // Neither the stop nor a thread it ends slept on (the stop joins them).
    EXPECT_LT(ledger.slept_here_ms(t0, t1), 1500) << "the stop waited for the paused readers";
    // The check above covers this thread's sleep; this one takes the longest sleep of any thread,
    // so a reader that dozes on is found as well.
    EXPECT_LT(ledger.most_slept_ms(t0, t1), 1500) << "a paused thread slept on after the stop";
    ASSERT_TRUE(wait_answer(MSG_UI_PLAYER_STOP));
    EXPECT_EQ(playback_get_state(), -1);
}

}  // namespace
