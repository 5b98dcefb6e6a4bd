/*
 * Plays a recording with three threads over one shared state. A supervisor starts a video reader
 * and an audio reader, which take records from the open files and hand them to the decoder and the
 * audio output through a replaceable table of platform calls. A play_manager lives from start to
 * stop, and its presence decides whether opening a path starts the threads or swaps the files
 * under paused readers. Reopening holds the readers through the pause state, seeking through
 * request flags, and stopping joins the supervisor before the readers. Outcomes reach the user
 * interface as messages.
 */
#include "recorder/playback/playback.manager.h"

#include "common/board_clock.h"
#include "common/command.h"
#include "common/log.h"
#include "common/msgq.h"
#include "hal/korin/audio/hal_audio.h"
#include "hal/korin/hal_decoder.h"
#include "hal/korin/rsc.h"
#include "recorder/playback/playback_internal.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system_time.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kModule = "playback/playback.manager";

// The table is made on the first call and not destroyed at exit, so a thread still running then
// can go on using it.
playback_platform& platform_slot() {
    static playback_platform* p = new playback_platform(playback_default_platform());
    return *p;
}

// Bound during static initialisation; pb() builds the state on its first call, so the order in
// which files are initialised does not matter.
playback_state& S = pb();

void answer(int32_t id, int32_t value) { MSGQ_POST(MSGQ_UI, id, value, 0); }

// Sleeps in short steps while the playback runs.
void sleep_while_active(int ms) {
    // The active check comes before each step, so a stop cuts a long wait within about 10 ms. A
    // wait of 25 ms is slept as 10, 10 and 5.
    for (int left = ms; left > 0 && pb_active();) {
        const int step = left < 10 ? left : 10;
        bclock::sleep_ms(step);
        left -= step;
    }
}

// A delay taken from file data: at most the delay limit.
void pb_delay(int ms) { sleep_while_active(ms < 0 ? 0 : ms > PLAYBACK_DELAY_LIMIT_MS ? PLAYBACK_DELAY_LIMIT_MS : ms); }

// The rate given to the multiplexer and frontend: the one looked up in the
// file's text chunks, else the stream header's, else 30.
int usable_fps(int looked_up, int stream) {
    if (looked_up > 0 && looked_up <= 60) return looked_up;
    const float f = S.frame_msec[stream].load();
    if (f > 0) {
        // Turns milliseconds per frame into frames per second: 33.37 gives 30 and 40 gives 25. A
        // frame time of 16 gives 63, which is above the limit of 60, so the result falls back to
        // 30.
        const int r = static_cast<int>(std::lround(1000.0 / f));
        if (r > 0 && r <= 60) return r;
    }
    return 30;
}

// Needs the stream count and frame times, so it runs after the open. The multiplexer is touched
// just when a rate differs from the applied one; playback_stop sets the applied rates to 0, which
// usable_fps cannot return, so the first file after a stop sets the rate again.
void decide_mux_fps(const char* path) {
    play_manager& pm = *S.pm;
    int f0 = __get_fps_of_decoderfile(path, 0);
    if (pm.stream_count.load() > 1) {
        int f1 = __get_fps_of_decoderfile(path, 1);
        f0 = usable_fps(f0, 0);
        f1 = usable_fps(f1, 1);
        VPRINT("......... [%s:%d] avi, front fps:%d, rear fps:%d ........\n", kModule, __LINE__, f0, f1);
        if (f0 != S.applied_fps[0] || f1 != S.applied_fps[1]) pb_platform().mux_set_fps(pm.displayed.load() ? f1 : f0);
        S.stream_fps[1] = f1;
    } else {
        f0 = usable_fps(f0, 0);
        VPRINT("......... [%s:%d] avi, front fps:%d ........\n", kModule, __LINE__, f0);
        if (f0 != S.applied_fps[0]) pb_platform().mux_set_fps(f0);
        // Marks the missing second stream. apply_switch sends a rate on only when it is above 0,
        // so this value does not reach the multiplexer.
        S.stream_fps[1] = -1;
    }
    S.stream_fps[0] = f0;
    S.applied_fps[0] = S.stream_fps[0];
    S.applied_fps[1] = S.stream_fps[1];
}

// The answers that follow an open: the frame count came from the open; the
// rate follows, or the end when nothing can be played.
void after_open(const char* path, int opened) {
    if (opened == 0) {
        VPRINT(" open playfile : %s \n", path);
        decide_mux_fps(path);
        answer(MSG_UI_PLAYER_FPS, S.stream_fps[0].load());
    } else {
        VPRINT_ERR(LOG_RED "[%s:%d] %s cannot be played" LOG_END "\n", kModule, __LINE__, path);
        answer(MSG_UI_PLAYER_END, 0);
    }
}

// Moves the play state from one value to another unless something else
// (a stop, a pause) changed it meanwhile.
void swap_state(int from, int to) {
    // A failed exchange writes the current state into this local copy, which is then dropped: the
    // state set by someone else stands.
    int expected = from;
    S.pm->state.compare_exchange_strong(expected, to);
}

// Runs on the video reader's thread when the displayed channel differs from the last one shown.
// The switching flag makes playback_switch_channel refuse a further switch until the reader has
// handled a record.
void apply_switch() {
    play_manager& pm = *S.pm;
    S.switching = 1;
    const int d = pm.displayed.load();
    if (pm.file_type == 1 && pm.stream_count.load() > 1) {
        bool same;
        {
            std::lock_guard files(S.files);  // the open writes the sizes
            same = pm.size[0][0] == pm.size[1][0] || pm.size[0][1] == pm.size[1][1];
        }
        if (!same) {
            VPRINT("change Resolution .....\n");
            const int m0 = static_cast<int>(S.frame_msec[0].load());
            S.resolution_flag = (d != 0 && m0 == 40) ? 1 : 0;
            // While this is 1 the audio reader waits 3 seconds before playing a record; it goes
            // back to 0 at the end of the switch. The resolution flag itself stays set, because
            // the catch-up delay reads it later.
            if (S.resolution_flag.load() == 1) S.audio_status = 1;
        }
        sleep_while_active(1500);
        pb_platform().decoder_request44();
        // The pause state surrounds the rate change, so a thread checking the state in between
        // holds off. A stop set meanwhile matches neither exchange and is kept.
        swap_state(PLAY_STATE_PLAY, PLAY_STATE_PAUSE);
        if (S.stream_fps[0].load() != S.stream_fps[1].load()) {
            // The mask keeps the index inside the two-entry array.
            const int f = S.stream_fps[d & 1].load();
            if (f > 0) pb_platform().mux_set_fps(f);
        }
        swap_state(PLAY_STATE_PAUSE, PLAY_STATE_PLAY);
        if (!same) S.audio_status = 0;
    } else if (pm.file_type != 1) {
        VPRINT("change Resolution .....\n");
        sleep_while_active(1500);
        pb_platform().decoder_request44();
        const int f = S.stream_fps[d & 1].load();
        if (f > 0) pb_platform().mux_set_fps(f);
    }
}

// Copies the shared values into a plain struct, lets the rule compute on it, and writes the starts
// back before sleeping. A start that was used comes back as -1, so the same delay is not taken
// again for the next record.
void start_delay(int k) {
    playback_start_values v;
    v.streams = S.pm->stream_count.load() > 1 ? 2 : 1;
    for (int c = 0; c < 2; ++c) {
        v.start[c] = S.video_start[c].load();
        v.frame_ms[c] = S.frame_msec[c].load();
    }
    const int ms = playback_start_delay_ms(v, k);
    for (int c = 0; c < 2; ++c) S.video_start[c] = v.start[c];
    pb_delay(ms);
}

void t_proc_playback_read_video() {
    dlog::thread_start(kModule, "t_proc_playback_read_video");
    play_manager& pm = *S.pm;
    try {
        // The spare bytes lie in front of the read buffer, which begins PLAYBACK_SPARE bytes into
        // the allocation.
        pm.vbuf.assign(PLAYBACK_BUFFER + PLAYBACK_SPARE, 0);
    } catch (const std::bad_alloc&) {
        VPRINT(" memory allocation is failed.");
        // A reader that gives up must clear its alive flag, or callers waiting for its pause would
        // sit out the whole limit.
        pm.video_alive = false;
        return;
    }
    uint8_t* buf = pm.vbuf.data() + PLAYBACK_SPARE;
    while (pm.running.load()) {
        const int st = pm.state.load();
        if (st == PLAY_STATE_STOP) break;
        if (st == PLAY_STATE_PAUSE) {
            // This is the acknowledgement wait_acknowledged looks for. It is set at the top of the
            // loop, where the reader is in the middle of no record.
            S.video_paused_by_state = 1;
            bclock::sleep_ms(100);
            continue;
        }
        if (st != PLAY_STATE_PLAY) continue;
        S.video_paused_by_state = 0;
        if (!pb_video_open()) {
            bclock::sleep_ms(20);
            continue;
        }
        if (S.video_pause_req.load()) pb_reader_pause(true);
        // The pause above may have lasted a long time and ended through a stop, so the state is
        // read again before a file is touched.
        if (pm.state.load() != PLAY_STATE_PLAY) continue;
        // Taken once per pass, so the switch, the read and the delays agree on one channel even if
        // the displayed channel changes meanwhile.
        const int d = pm.displayed.load();
        if (d != S.last_shown.load()) {
            apply_switch();
            S.last_shown = d;
            answer(MSG_UI_PLAYER_SWITCH_CFM, d);
        }
        int len, s = d, key = 0, skipped = 0;
        if (pm.file_type == 1)
            len = playback_read_avi_video(d, buf, PLAYBACK_BUFFER, &s, &key, &skipped);
        else
            len = playback_read_stream_video(d, buf, PLAYBACK_BUFFER);
        // Zero or less ends the file. With the video closed, later passes idle in the branch above
        // until a reopen or a stop, so the end is announced once per file.
        if (len <= 0) {
            VPRINT(" try. video file close\n");
            pb_close_video();
            answer(MSG_UI_PLAYER_END, 0);
            VPRINT(" ok. video file close\n");
            continue;
        }
        if (skipped > 0) {
            const float f = S.frame_msec[d & 1].load();
            VPRINT(" skip_count : %f, frame_msec : %d, g_frame_msec[0]:%f, g_frame_msec[1]:%f, g_resolution_flag:%d\n",
                   static_cast<double>(skipped), static_cast<int>(f), static_cast<double>(S.frame_msec[0].load()),
                   static_cast<double>(S.frame_msec[1].load()), S.resolution_flag.load());
            pb_delay(playback_catchup_delay_ms(d, f, skipped, S.resolution_flag.load()));
        }
        // playback_reopen sets this flag and playback_stop clears it, so the start delay belongs
        // to the file that started the threads.
        if (!S.reopened.load()) start_delay(s);
        if (pm.file_type != 1) {
            playback_push_stream_record(buf, len);
        } else {
            // The push time is noted after the wait and before the push, so time spent inside the
            // decoder call counts towards the next frame's period.
            playback_rate_control(S.frame_msec[s & 1].load(), S.last_push.load());
            S.last_push = static_cast<unsigned>(system_get_msec());
            // Frames are held back until the stream's key frame has been found; a channel switch
            // and a seek both clear that mark. The payload sits behind FSH_SIZE bytes, and the
            // length here counts the payload alone.
            if (pm.key_found[s & 1].load() == 1) pb_platform().decoder_push(buf + FSH_SIZE, static_cast<size_t>(len));
        }
        // From here a new channel switch is accepted again.
        S.switching = 0;
    }
    pm.video_alive = false;
}

void t_proc_playback_read_audio() {
    dlog::thread_start(kModule, "t_proc_playback_read_audio");
    play_manager& pm = *S.pm;
    try {
        pm.abuf.assign(PLAYBACK_BUFFER + PLAYBACK_SPARE, 0);
    } catch (const std::bad_alloc&) {
        VPRINT(" memory allocation is failed.");
        pm.audio_alive = false;
        return;
    }
    uint8_t* buf = pm.abuf.data() + PLAYBACK_SPARE;
    while (pm.running.load()) {
        const int st = pm.state.load();
        if (st == PLAY_STATE_STOP) break;
        if (st == PLAY_STATE_PAUSE) {
            S.audio_paused_by_state = 1;
            bclock::sleep_ms(100);
            continue;
        }
        if (st != PLAY_STATE_PLAY) continue;
        S.audio_paused_by_state = 0;
        if (!pb_audio_open()) {
            bclock::sleep_ms(20);
            continue;
        }
        if (S.audio_pause_req.load()) {
            const int m0 = static_cast<int>(S.frame_msec[0].load());
            // The wait comes before the pause, so pb_pause_reader sees the acknowledgement only
            // afterwards: 1000 ms when the front frame time is 66 or 67 ms, otherwise 500 ms.
            sleep_while_active(m0 == 66 || m0 == 67 ? 1000 : 500);
            pb_reader_pause(false);
        }
        const int len = pm.file_type == 1 ? playback_read_avi_audio(buf, PLAYBACK_BUFFER)
                                          : playback_read_stream_audio(buf, PLAYBACK_BUFFER);
        // The end of the sound just closes its file. The end message is left to the video reader,
        // so the picture can play on without sound.
        if (len <= 0) {
            VPRINT("try. audio file close\n");
            pb_close_audio();
            VPRINT("ok. audio file close\n");
            continue;
        }
        if (S.audio_status.load() == 1) {
            VPRINT(">>>>>>>>>>>>>>>>>>>>>>>> g_audio_status : %d <<<<<<<<<<<<<<<<<<<<<<\n", S.audio_status.load());
            sleep_while_active(3000);
        }
        if (pm.file_type == 1) {
            pb_platform().audio_play(buf + FSH_SIZE, static_cast<size_t>(len));
        } else {
            // The header is copied out, since the byte buffer promises no alignment for it. The
            // record plays only if the header and the sound length it states fit in the bytes
            // read.
            FSH h;
            std::memcpy(&h, buf, sizeof h);
            if (h.al() != 0 && static_cast<size_t>(len) >= FSH_SIZE + h.al())
                pb_platform().audio_play(buf + FSH_SIZE, h.al());
        }
    }
    pb_platform().audio_drain();
    pm.audio_alive = false;
}

void ThreadProcPlayback() {
    dlog::thread_start(kModule, "ThreadProcPlayback");
    play_manager& pm = *S.pm;
    // Each alive flag is set before its thread starts. Set afterwards, it could overwrite the
    // false of a reader that failed at once, and others would wait for a thread that is gone.
    pm.audio_alive = true;
    pm.audio = std::thread(t_proc_playback_read_audio);
    pm.video_alive = true;
    pm.video = std::thread(t_proc_playback_read_video);
    while (pm.running.load()) {
        const int st = pm.state.load();
        if (st == PLAY_STATE_STOP) break;
        if (st == PLAY_STATE_PAUSE) {
            bclock::sleep_ms(100);
        } else if (st == PLAY_STATE_PLAY && !pb_video_open() && !pb_audio_open()) {
            // With both files closed the readers are idle, so they are marked as paused here. Each
            // reader clears its own mark on its next pass in the play state.
            S.video_paused_by_state = 1;
            S.audio_paused_by_state = 1;
        }
        bclock::sleep_ms(100);
    }
}

void reset_handshake() {
    S.switching = 0;
    S.video_paused = S.audio_paused = 0;
    S.video_pause_req = S.audio_pause_req = 0;
    S.video_paused_by_state = S.audio_paused_by_state = 0;
    S.video_wake = S.audio_wake = false;
    S.resync_offset = -1;
    S.audio_status = 0;
}

// Starts the threads even when the file cannot be opened: they idle with no files, and the next
// path goes through playback_reopen. The return value is -1 only when the manager cannot be
// allocated.
int playback_start(const char* path) {
    const int avi = config_get_avi();
    std::unique_lock lock(S.lock);
    cmd::write_attr("/proc/sys/vm/drop_caches", 1);
    play_manager* pm = new (std::nothrow) play_manager;
    if (!pm) {
        VPRINT(" memory allocation failed\n");
        return -1;
    }
    {
        std::lock_guard files(S.files);
        S.key_frames.clear();
        S.sf[0] = stream_file_record{};
    }
    pm->file_type = avi == 1 ? 1 : 0;
    pm->channels = 1;
    reset_handshake();
    // The manager is published before the open, because the rate decision in after_open reads it
    // through the shared state.
    S.pm = pm;
    after_open(path, playback_open_streams(path, 0));
    pb_platform().mux_select_source(1);
    pb_platform().decoder_start();
    pb_platform().decoder_request44();
    pb_platform().mux_set_output(1);
    pm->decoding = 1;
    // Both values must be set before the supervisor starts, since its loop and the readers' loops
    // leave as soon as they see running at 0 or the stop state.
    pm->running = 1;
    pm->state = PLAY_STATE_PLAY;
    pm->supervisor = std::thread(ThreadProcPlayback);
    pm->supervisor_result = 0;
    lock.unlock();
    ++S.start_counter;
    VPRINT("[%s:%d] playback start count : %d\n", kModule, __LINE__, S.start_counter);
    pb_platform().decoder_set_debug(0);
    return 0;
}

// Waits for a reader's acknowledgement while that reader lives, at most the
// acknowledgement limit.
bool wait_acknowledged() {
    play_manager& pm = *S.pm;
    for (int waited = 0; waited < PLAYBACK_ACK_LIMIT_MS; waited += 100) {
        // A reader that has ended cannot acknowledge, so it counts as done.
        const bool video_done = !pm.video_alive.load() || S.video_paused_by_state.load() == 1;
        const bool audio_done = !pm.audio_alive.load() || S.audio_paused_by_state.load() == 1;
        if (video_done && audio_done) return true;
        bclock::sleep_ms(100);
    }
    return false;
}

// Replaces the files while the threads stay alive. If the readers miss the limit the exchange goes
// ahead anyway. The state returns to play even after a failed open, so opening a file also ends a
// pause the user had set.
int playback_reopen(const char* path) {
    play_manager& pm = *S.pm;
    pm.state = PLAY_STATE_PAUSE;
    VPRINT(" Try. pause to audio/video thread for goto prev file\n");
    if (wait_acknowledged())
        VPRINT(" Ok. pause to audio/video thread for goto prev file\n");
    else
        VPRINT_ERR(LOG_RED " readers did not pause within %d ms, the files are replaced under the file lock" LOG_END
                           "\n",
                   PLAYBACK_ACK_LIMIT_MS);
    close_playback_files();
    S.reopened = 1;
    const int r = playback_open_streams(path, 0);
    after_open(path, r);
    pm.state = PLAY_STATE_PLAY;
    return r;
}

}  // namespace

// --- Shared helpers ------------------------------------------------------------

playback_state& pb() {
    static playback_state* s = new playback_state;
    return *s;
}

const playback_platform& pb_platform() { return platform_slot(); }

playback_platform playback_default_platform() {
    playback_platform p;
    p.decoder_start = [] { return hal_decoder_start(); };
    p.decoder_push = [](const void* d, size_t n) { return hal_decoder_push(d, n); };
    p.decoder_stop = [] { return hal_decoder_stop(); };
    p.decoder_request44 = [] { return hal_decoder_request44(); };
    p.decoder_set_debug = [](int on) { return hal_decoder_set_debug(on); };
    p.mux_select_source = [](int s) { return hal_mux_select_source(s); };
    p.mux_set_output = [](int on) { return hal_mux_set_output(on); };
    p.mux_set_fps = [](int fps) { return hal_mux_set_fps(fps); };
    p.audio_play = [](const void* d, size_t n) { return hal_audio_output_play(d, n); };
    p.audio_drain = [] { hal_audio_output_drain(); };
    return p;
}

// Null puts the default calls back. The table is overwritten in place without a lock, so call this
// while no playback thread is running.
void playback_set_platform(const playback_platform* p) {
    platform_slot() = p ? *p : playback_default_platform();
}

// False without a manager as well, so delays and pauses end at once when nothing plays.
bool pb_active() {
    const play_manager* pm = S.pm;
    return pm && pm->running.load() && pm->state.load() != PLAY_STATE_STOP;
}

// Asks one reader to pause and waits until it is held, has ended, or the limit passes. It returns
// no result, so a caller cannot tell these cases apart and must still take the file lock.
void pb_pause_reader(bool video) {
    if (!S.pm) return;
    std::atomic<int>& req = video ? S.video_pause_req : S.audio_pause_req;
    std::atomic<int>& paused = video ? S.video_paused : S.audio_paused;
    std::atomic<bool>& alive = video ? S.pm->video_alive : S.pm->audio_alive;
    std::atomic<int>& by_state = video ? S.video_paused_by_state : S.audio_paused_by_state;
    (video ? S.video_wake : S.audio_wake) = false;
    // The wake flag is cleared before the request goes out: pb_wake_reader sets it even for a
    // reader that is not paused, and such a leftover would end the new pause immediately.
    req = 1;
    // A reader held by the pause state reads nothing either: it counts as
    // paused (it does not take the request until the state plays again).
    auto held = [&] {
        return paused.load() == 1 || (S.pm->state.load() == PLAY_STATE_PAUSE && by_state.load() == 1);
    };
    for (int waited = 0; waited < PLAYBACK_ACK_LIMIT_MS && alive.load() && !held(); waited += 10)
        bclock::sleep_ms(10);
    if (paused.load() == 1) VPRINT(video ? "video file is PAUSE\n" : "audio file is PAUSE\n");
    // Withdrawn in every case. A reader that has paused stays so until it is woken, and one that
    // was late does not stop for a request nobody waits on.
    req = 0;
}

// Called by the reader on its own thread, which blocks here. The 100 ms timeout lets it notice a
// stop even if no notification arrives.
void pb_reader_pause(bool video) {
    std::atomic<int>& paused = video ? S.video_paused : S.audio_paused;
    if (paused.load()) {
        VPRINT(video ? " aleady read video thread is pause\n" : " aleady read audio thread is pause\n");
        return;
    }
    std::mutex& m = video ? S.video_mutex : S.audio_mutex;
    std::condition_variable& cv = video ? S.video_cv : S.audio_cv;
    std::atomic<bool>& wake = video ? S.video_wake : S.audio_wake;
    std::unique_lock lock(m);
    paused = 1;
    // Until the seek (or the video reader) wakes it; a stop ends the wait.
    while (!wake.load() && pb_active()) cv.wait_for(lock, std::chrono::milliseconds(100));
    wake = false;
    paused = 0;
    VPRINT(video ? "video file is WAKEUP\n" : "audio file is WAKEUP\n");
}

void pb_wake_reader(bool video) {
    std::mutex& m = video ? S.video_mutex : S.audio_mutex;
    std::condition_variable& cv = video ? S.video_cv : S.audio_cv;
    if (!(video ? S.video_paused : S.audio_paused).load())
        VPRINT(video ? " read video thread is not pause\n" : " read audio thread is not pause\n");
    // The flag is set under the reader's mutex, so the change cannot slip between the reader's
    // test of the flag and its wait.
    std::lock_guard lock(m);
    (video ? S.video_wake : S.audio_wake) = true;
    cv.notify_all();
}

// --- Timed rules -----------------------------------------------------------------

namespace {

// Drops the fraction, so 133.2 becomes 133, and turns negative values into 0.
int ms_of(double v) { return v <= 0 ? 0 : static_cast<int>(v); }

void log_start(int c, const playback_start_values& v) {
    VPRINT(" g_video_start[%d] : %f, g_frame_msec[%d] : %f\n", c, static_cast<double>(v.start[c]), c,
           static_cast<double>(v.frame_ms[c]));
}

}  // namespace

int playback_start_delay_ms(playback_start_values& v, int k) {
    const float S0 = v.start[0], S1 = v.start[1], F0 = v.frame_ms[0], F1 = v.frame_ms[1];
    // The cases compare whole milliseconds, so 33.37 counts as 33 and 66.7 as 66; the products use
    // the full value.
    const int M0 = static_cast<int>(F0), M1 = static_cast<int>(F1);
    int total = 0;
    auto use = [&](int c, int ms) {
        log_start(c, v);
        v.start[c] = -1.0f;
        total += ms;
    };
    if (v.streams <= 1) {
        // A start of 3 at 33.3 ms waits 99 ms; at other frame times a positive start waits a
        // single frame.
        if (S0 == 0) use(0, ms_of(F0));
        else if (S0 > 0) use(0, M0 == 33 ? ms_of(S0 * F0) : ms_of(F0));
        return total;
    }
    const bool m0_33_40 = M0 == 33 || M0 == 40;
    if (k == 0) {
        if (S0 == 0) use(0, (m0_33_40 || M0 == 66 || M0 == 67) ? ms_of(F0) : 0);
        else if (S0 > 3) use(0, m0_33_40 ? ms_of(static_cast<double>(S0) * F0) : ms_of(F0));
        else if (S0 >= 1) use(0, m0_33_40 ? ms_of(2.0 * S0 * F0) : ms_of(F0));
        if (S1 == 0) use(1, (M1 == 33 || M1 == 66 || M1 == 67) ? ms_of(F1) : 0);
        else if (S1 > 0) use(1, ms_of(3.0 * F1));
    } else {
        // The mirrored case: stream 1 leads and stream 0 follows with a factor of 5. Start 4 at
        // 33.3 ms gives 133 ms and a positive start of stream 0 at 40 ms adds 200, so 333 in
        // total.
        if (S1 == 0) use(1, M1 == 33 ? ms_of(F1) : 0);
        else if (S1 > 3) use(1, M1 == 33 ? ms_of(static_cast<double>(S1) * F1) : ms_of(F1));
        else if (S1 >= 1) use(1, M1 == 33 ? ms_of(2.0 * S1 * F1) : ms_of(F1));
        if (S0 == 0) use(0, M0 == 33 ? ms_of(F0) : 0);
        else if (S0 > 0) use(0, ms_of(5.0 * F0));
    }
    return total;
}

// Turns skipped frames into a wait, which the caller still caps through pb_delay. Five skipped at
// 33.3 ms give 25 x 33.3 = 832 ms. On channel 1, two skipped at 66.7 ms with the flag set give 22
// x 66.7 = 1467 ms. Frame times outside the listed ones give no wait.
int playback_catchup_delay_ms(int d, float frame_ms, int k, int resolution_flag) {
    const double F = frame_ms;
    const int M = static_cast<int>(frame_ms);
    if (d == 0) {
        if (M == 33) return ms_of((k + 20) * F);
        // Channel 0 alone has a rule for 40 ms frames, and only with the flag clear: five skipped
        // give 200 ms.
        if ((M == 40 || M == 41) && resolution_flag == 0) return ms_of(k * F);
        if (M == 66 || M == 67) return ms_of((resolution_flag == 0 ? k + 30 : k + 25) * F);
        if (M == 50 || M == 51) return ms_of(F);
        return 0;
    }
    if (M == 33) return ms_of((k + 20) * F);
    if (M == 66 || M == 67) return ms_of((resolution_flag == 1 ? k + 20 : k + 25) * F);
    if (M == 50 || M == 51) return ms_of(F);
    return 0;
}

// Sleeps until more than the frame time less 1 ms has passed since the last push; for 40 ms frames
// the loop goes on while the difference is at most 39. The cap of 41 sleeps bounds the wait for
// longer frames or a clock that jumps. Returns the number of sleeps.
int playback_rate_control(float frame_ms, unsigned last_push) {
    int sleeps = 0;
    while (sleeps < 41 &&
           static_cast<double>(system_diff_msec(last_push, static_cast<unsigned>(system_get_msec()))) <=
               static_cast<double>(frame_ms) - 1.0) {
        bclock::sleep_ms(1);
        ++sleeps;
    }
    return sleeps;
}

// --- Operations ---------------------------------------------------------------------

int init_playback_sync() {
    // The pause mutexes and conditions exist with the module state.
    pb();
    return 0;
}

bool playback_path_allowed(const char* path) {
    if (!path) return false;
    // Reads at most 64 bytes; a result of 64 means no terminator was found among them, so the path
    // is too long and is refused.
    const size_t len = strnlen(path, 64);
    if (len == 0 || len > 63) return false;
    const std::string_view p(path, len);
    if (p.find("..") != std::string_view::npos) return false;
    static const char* const kFolders[] = {"NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"};
    for (const char* folder : kFolders) {
        // The name must follow the folder directly: /mnt/SD0/EVENT/a.avi passes, while the bare
        // folder and /mnt/SD0/EVENT/x/a.avi do not. Whether the file exists is not checked here.
        const std::string prefix = std::string("/mnt/SD0/") + folder + "/";
        if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
            p.find('/', prefix.size()) == std::string_view::npos)
            return true;
    }
    return false;
}

// Returns -1 for a refused path and 0 otherwise, even if the open fails; that failure reaches the
// user interface as the end message.
int playback_open_file(const char* path) {
    if (!playback_path_allowed(path)) {
        VPRINT_ERR(LOG_RED "[%s:%d] refused to play %.63s: not a recording of the card" LOG_END "\n", kModule, __LINE__,
                   path ? path : "(null)");
        answer(MSG_UI_PLAYER_END, 0);
        return -1;
    }
    if (!S.pm) {
        playback_start(path);
        return 0;
    }
    playback_reopen(path);
    return 0;
}

// Records the wish alone: the video reader notices the new channel on its next pass, carries out
// the switch and sends the confirmation. Returns -1 when not playing, while another switch is
// under way, or with a single stream.
int playback_switch_channel() {
    play_manager* pm = S.pm;
    if (!pm || pm->state.load() != PLAY_STATE_PLAY || S.switching.load()) return -1;
    const int count = pm->stream_count.load();
    int d = pm->displayed.load();
    if (pm->file_type == 1 && count > 1) {
        d = (d + 1) % count;
    } else if (pm->file_type != 1 && count == 2) {
        d = 1 - d;
        if (d < 0) d = 0;
    } else {
        return -1;
    }
    // Cleared before the channel is published, so a reader that sees the new channel also waits
    // for that channel's key frame.
    pm->key_found[d] = 0;
    pm->displayed = d;
    return 0;
}

int playback_stop() {
    if (play_manager* pm = S.pm) {
        // The lock is held across the joins below, so code run by the three threads must not take
        // it, or the join would not end.
        std::lock_guard lock(S.lock);
        // State and running change before the wake-up calls, so a woken reader finds the stop and
        // leaves instead of reading on.
        pm->state = PLAY_STATE_STOP;
        pm->running = 0;
        pm->displayed = 0;
        S.last_shown = 0;
        S.stream_fps[0] = S.stream_fps[1] = -1;
        S.applied_fps[0] = S.applied_fps[1] = 0;
        S.reopened = 0;
        // A reader waiting in a pause ends at once.
        pb_wake_reader(true);
        pb_wake_reader(false);
        // The supervisor made the readers: it is joined first, so their
        // handles exist when they are joined.
        if (pm->supervisor.joinable()) pm->supervisor.join();
        if (pm->video.joinable()) pm->video.join();
        if (pm->audio.joinable()) pm->audio.join();
        pb_platform().mux_set_output(0);
        pb_platform().decoder_stop();
        pb_platform().decoder_request44();
        // The files and the manager go last, after the joins, because the readers use both until
        // they end.
        close_playback_files();
        pm->decoding = 0;
        S.pm = nullptr;
        delete pm;
        VPRINT(" ok. end of decoding\n");
    }
    // Sent even when nothing was playing, so each stop request gets its answer.
    answer(MSG_UI_PLAYER_STOP, 0);
    return 1;
}

int playback_get_state() { return S.pm ? S.pm->state.load() : -1; }

// Returns 1 when the state was taken and 0 when it was refused. The threads see the new value on a
// later pass. A stop set here ends their loops, but joining them and freeing the manager is left
// to playback_stop.
int playback_set_state(int state) {
    if (state > PLAY_STATE_PAUSE || state < PLAY_STATE_STOP) {
        VPRINT(" Invalid play state value : %d\n", state);
        return 0;
    }
    if (!S.pm) {
        VPRINT(" Not yet inited the play manager\n");
        return 0;
    }
    S.pm->state = state;
    return 1;
}

int playback_get_position() {
    // Tries the lock without waiting: during a start or a stop the caller gets -1 instead of
    // blocking until the threads are joined.
    std::unique_lock lock(S.lock, std::try_to_lock);
    if (!lock.owns_lock() || !S.pm) return -1;
    std::lock_guard files(S.files);
    const int fd = pb_video_fd();
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return -1;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) return -1;
    // Drops the fraction: offset 1,000,000 in a file of 3,000,000 bytes gives 33.
    int pct = static_cast<int>(static_cast<double>(at) / static_cast<double>(st.st_size) * 100.0);
    return pct < 0 ? 0 : pct > 100 ? 100 : pct;
}

// Accepts 2 to 98 percent and moves to a key frame of the displayed channel. Both readers are
// asked to pause before the file position changes.
int playback_seek(int percent) {
    if (percent < 2 || percent > 98 || !S.pm) return -1;
    const int fd = pb_video_fd();
    if (fd < 0) {
        VPRINT("ERROR. video fd=%d\n", fd);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        VPRINT("ERROR. fstat : %s\n", std::strerror(errno));
        return -1;
    }
    pb_pause_reader(true);
    pb_pause_reader(false);
    // A refused seek leaves the position alone and wakes both readers, so playback goes on where
    // it was.
    auto refuse = [] {
        pb_wake_reader(true);
        pb_wake_reader(false);
        return -1;
    };
    {
        std::lock_guard files(S.files);
        FILE* f = S.pf[0].fpv;
        if (!f) {
            VPRINT(" AVI Video playfile is NULL\n");
            return refuse();
        }
        // Kept so that a failed move can be put back.
        const int64_t old = ftello(f);
        const int64_t to = playback_find_key_offset(percent, S.pm->displayed.load());
        if (to < 0 || to >= static_cast<int64_t>(st.st_size)) {
            // No key frame there, or the file no longer reaches it.
            VPRINT("file_offset : %d\n", -1);
            return refuse();
        }
        VPRINT("file_size=%d, file_offset=%d, percent=%d\n", 0, static_cast<int>(to), percent);
        if (fseeko(f, to, SEEK_SET) != 0) {
            VPRINT("Error. old offset=%d, change file offset %d : %s\n", static_cast<int>(old),
                   static_cast<int>(ftello(f)), std::strerror(errno));
            fseeko(f, old, SEEK_SET);
        }
        // Both streams must find a key frame again, since frames after the jump do not follow
        // those already decoded.
        S.pm->key_found[0] = 0;
        S.pm->key_found[1] = 0;
        // A sound reader that is not waiting for the video's key frame (it
        // is held by the pause state) goes on from the same place.
        if (S.audio_paused.load() == 0 && S.pf[0].fpa) fseeko(S.pf[0].fpa, ftello(f), SEEK_SET);
    }
    // Only the video reader is woken here; a sound reader waiting in its pause stays there for
    // now.
    pb_wake_reader(true);
    return 0;
}
