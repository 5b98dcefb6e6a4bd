// Encoder control: parameter table, start-up, rate switch and stop.
#include "recorder/encoder/encoder.video.h"

#include <atomic>
#include <cstring>
#include <string>

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/log.h"
#include "hal/korin/hal_capture.h"
#include "hal/korin/rsc.h"
#include "recorder/encoder/encoder.data_queue.h"
#include "recorder/encoder/encoder.snapshot.h"
#include "recorder/encoder/encoder_stream_queue.h"
#include "recorder/system/hooks.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system.device.h"
#include "recorder/system/system.io.h"
#include "recorder/system/system.manager.h"

// The motion detector's thread (event module) and the audio recording's
// format (audio module); absent when those modules are not linked.
int motion_thread_start() __attribute__((weak));
int audio_record_get_bits() __attribute__((weak));
int audio_record_get_sample_rate() __attribute__((weak));
int audio_record_get_packet_size() __attribute__((weak));

namespace {

// The PAL pair differs from the NTSC one only for codes 2, 3 and 4; the other rows repeat the same
// size, so a lookup never has to ask whether a code has a PAL variant.
struct resolution_size {
    uint16_t width, height;  // NTSC
    uint16_t pal_width, pal_height;
};

constexpr resolution_size kResolutions[ENCODER_RESOLUTIONS] = {
    {1920, 1080, 1920, 1080}, {1280, 720, 1280, 720}, {720, 480, 720, 576}, {720, 240, 720, 288},
    {360, 360, 360, 288},     {800, 480, 800, 480},   {640, 480, 640, 480},
};

// One row per resolution code, in the order of kResolutions, and one column per quality.
// encoder_bitrate() reads it flat: code 1 with quality 2 is index 1 * 3 + 2 = 5, which gives 9216.
// A new resolution needs a row in both tables.
constexpr int kBitrates[ENCODER_RESOLUTIONS * ENCODER_QUALITIES] = {
    8192, 10240, 12288,  // 1920 x 1080
    4096, 5120,  9216,   // 1280 x 720
    512,  1024,  4096,   // 720 x 480
    512,  1024,  1024,   // 720 x 240
    512,  1024,  1024,   // 360 x 360
    512,  1024,  2048,   // 800 x 480
    512,  1024,  2048,   // 640 x 480
};

constexpr int kAudioChannels = 1;
constexpr int kAudioBytesPerSample = 2;
// With one channel of 2-byte samples this makes the 4096-byte packet that init_encoder() announces
// to the encoder.
constexpr int kAudioSamplesPerPacket = 2048;
constexpr int kLiveDisplayComposite = 4;
constexpr int kRearSensorNoSubStream = 5;

struct encoder_video_state {
    hal_encoder_param table[HAL_ENCODER_PARAMS] = {};
    std::atomic<int> running{0};
    std::atomic<int> front_present{1};
    std::atomic<int> rear_first_status{255};  // rear camera not seen yet
};

encoder_video_state s_ev;

// Every answer other than 2 counts as one camera, so loops over the cameras cover at least channel
// 0 and at most channels 0 and 1.
int camera_count() {
    int n = system_get_camera_count();
    return n == 2 ? 2 : 1;
}

// Frame rate 15 chosen in the menus halves the bit rate once the control
// loop runs (the first start-up keeps the full rate).
uint32_t halved(int ch, uint32_t bitrate) {
    if (config_get_loop_running() != 1) return bitrate;
    // Only the main streams 0 and 1 are tested. At 15 fps a table rate of 10240 becomes 5120.
    if ((ch == 0 && config_get_front_fps() == 15) || (ch == 1 && config_get_rear_fps() == 15)) return bitrate >> 1;
    return bitrate;
}

// The table's bit rate, or the entry's previous one when the configuration
// holds a code or quality that the table has no row for.
uint32_t checked_bitrate(int ch, int code, int quality, uint32_t previous) {
    // The result is never 0: table rates are positive, and a previous rate of 0 is replaced by
    // ENCODER_SUB_BITRATE.
    int b = encoder_bitrate(code, quality);
    if (b < 0) {
        uint32_t keep = previous ? previous : ENCODER_SUB_BITRATE;
        VLOG_ERR("ch:%d resolution %d quality %d out of range, bit rate stays %u\n", ch, code, quality, keep);
        return keep;
    }
    return static_cast<uint32_t>(b);
}

// Fills what main and sub-streams have in common. The size starts from the entry's present values,
// so an unlisted code keeps the old width and height while the other fields are still updated. The
// bit rate is left to the caller.
void fill_common(hal_encoder_param& e, int code, int pal, int fps) {
    int w = e.width, h = e.height;
    if (encoder_resolution_size(code, pal, &w, &h)) {
        e.width = e.width2 = static_cast<uint16_t>(w);
        e.height = e.height2 = static_cast<uint16_t>(h);
    }
    e.resolution = static_cast<uint32_t>(code);
    e.pal = static_cast<uint32_t>(pal);
    // Only code 2 carries the PAL flag in mode; for every other code mode is 0, whatever the video
    // standard.
    e.mode = code == 2 ? static_cast<uint32_t>(pal) : 0;
    e.fps = e.fps2 = static_cast<uint32_t>(fps);
    e.substream = static_cast<uint32_t>(config_get_sub_stream());
    encoder_quantisers(code, &e.init_quant, &e.min_quant, &e.max_quant);
}

// Builds the callbacks through which the frame ring reads configuration, audio format and frame
// events. They are called later, so each one asks for the current value rather than keeping a copy
// from start-up.
data_queue_env ring_env() {
    data_queue_env env;
    env.camera_count = [] { return camera_count(); };
    env.record_mode = [](uint32_t* mode) {
        if (!VEXTOR_HAS_HOOK(record_manager_get_mode)) return false;
        *mode = static_cast<uint32_t>(VEXTOR_HOOK(record_manager_get_mode, 0));
        return true;
    };
    env.fps = [](int ch) { return config_get_fps(ch); };
    env.park_fps = [](int ch) { return config_get_park_fps(ch); };
    env.pre_event_rec = [] { return config_get_pre_event_rec(); };
    env.audio_format = [](int* bits, int* rate, int* packet) {
        // The three functions are weak, so their addresses are null when the audio module is not
        // linked; calling one without this test would jump to address 0.
        if (!audio_record_get_packet_size || !audio_record_get_bits || !audio_record_get_sample_rate) return false;
        *packet = audio_record_get_packet_size();  // 0 while no audio recording object exists
        *bits = audio_record_get_bits();
        *rate = audio_record_get_sample_rate();
        // A packet size of 0 reports failure although all three outputs have been written, so they
        // count only when the result is true.
        return *packet > 0;
    };
    // The driver bounds its own wait (it returns -1 after its limit).
    env.wait_frame = [](int) { return hal_encoder_wait_frame() == 0 ? 0 : -1; };
    env.start_network = [] { rtsp_data_queue_start(); };
    return env;
}

// Prints the board's clock table (the platform's "cat /proc/clocks").
void print_clocks() {
    std::string text;
    if (bfs::read_file("/proc/clocks", text) == 0) VPRINT("%s", text.c_str());
}

}  // namespace

hal_encoder_param* encoder_param_table() { return s_ev.table; }

int encoder_resolution_size(int code, int pal, int* width, int* height) {
    // Returns before touching the outputs; fill_common() relies on that to keep an entry's old
    // size.
    if (code < 0 || code >= ENCODER_RESOLUTIONS) return 0;
    const resolution_size& r = kResolutions[code];
    *width = pal ? r.pal_width : r.width;
    *height = pal ? r.pal_height : r.height;
    return 1;
}

int encoder_bitrate(int code, int quality) {
    // Quality needs its own check because the table is flat: code 0 with quality 3 would otherwise
    // read index 3, the first rate of the 1280 x 720 row.
    if (code < 0 || code >= ENCODER_RESOLUTIONS || quality < 0 || quality >= ENCODER_QUALITIES) return -1;
    return kBitrates[code * ENCODER_QUALITIES + quality];
}

// The initial and minimum quantiser are always equal. An unlisted code is not rejected but gets
// 20, like codes 2 to 6.
void encoder_quantisers(int code, uint32_t* init, uint32_t* min, uint32_t* max) {
    *max = 50;
    if (code == 0)
        *init = *min = 24;
    else if (code == 1)
        *init = *min = 10;
    else
        *init = *min = 20;
}

void EncoderVideoLoadConfig(hal_encoder_param* table) {
    const int pal = config_get_pal();
    const device_config* dev = device_get_info();
    // Each pass fills one camera: its main stream at i and its sub-stream at i + 2, so the table
    // must hold four entries.
    for (int i = 0; i < 2; ++i) {
        hal_encoder_param& m = table[i];
        const int code = config_get_resolution(i);
        fill_common(m, code, pal, config_get_fps(i));
        m.bitrate = halved(i, checked_bitrate(i, code, config_get_quality(i), m.bitrate));

        hal_encoder_param& s = table[i + 2];
        // Saved before fill_common() overwrites them with the size of the resolution code. Without
        // device information the sub-stream thus keeps its earlier size.
        uint16_t w = s.width, h = s.height;
        fill_common(s, config_get_resolution(i + 2), pal, config_get_fps(i + 2));
        if (dev) {
            const device_camera_config& cam = i == 0 ? dev->frontCamera : dev->rearCamera;
            w = cam.subWidth;
            h = cam.subHeight;
        }
        s.width = s.width2 = w;
        s.height = s.height2 = h;
        s.bitrate = ENCODER_SUB_BITRATE;
    }
}

int init_encoder() {
    hal_encoder_param* table = s_ev.table;
    const int cams = camera_count();
    const device_config* dev = device_get_info();
    const int front_type = dev ? dev->frontCamera.sensorType : 0;
    const int rear_type = dev ? dev->rearCamera.sensorType : 0;
    const int live_display = dev ? dev->liveDisplay : 0;

    EncoderVideoLoadConfig(table);
    // A positive result is taken as the encoder's descriptor; otherwise the platform layer is
    // asked for it. The frame ring needs it further down.
    int fd = hal_encoder_set_config(cams, table);
    if (fd <= 0) fd = hal_encoder_fd();
    hal_encoder_start();
    hal_encoder_set_audio_packet_size(kAudioChannels * kAudioBytesPerSample * kAudioSamplesPerPacket);
    // The output stays off while capture, rotation and view mode are set up, and is switched on
    // again once the view mode is chosen.
    hal_mux_set_output(0);

    hal_capture_init(cams, table);
    hal_capture_set_sensor_types(front_type, rear_type);
    if (cams == 2) {
        // Channels 0 and 1 are the main streams, 2 and 3 the sub-streams. Channel 3, the rear
        // sub-stream, is left out for rear sensor type 5.
        for (int ch = 0; ch < 4; ++ch)
            if (ch != 3 || rear_type != kRearSensorNoSubStream) hal_capture_start(ch);
    } else {
        hal_capture_start(0);
        hal_capture_start(2);
    }

    if (motion_thread_start) motion_thread_start();

    if (live_display != kLiveDisplayComposite) {
        int w = 0, h = 0;
        hal_display_get_lcd_size(&w, &h);
        // A panel that is taller than wide, such as 480 x 800, gets the rotated picture.
        if (w < h) {
            VPRINT(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : \t\t\t\t\trotation : %dx%d, "
                   "rotation=90\n",
                   w, h);
            hal_mux_set_rotation(1);
        } else {
            VPRINT(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : rotate 0\n");
            hal_mux_set_rotation(0);
        }
    }
    hal_display_set_cvbs(static_cast<int>(table[0].pal));
    if (live_display != kLiveDisplayComposite) {
        hal_mux_set_lcd_size(table[2].width, table[2].height);
        VPRINT(" >>>>> app:lcd : %dx%d\n", table[2].width, table[2].height);
    }

    hal_mux_select_source(0);
    hal_display_set_mode(HAL_DISPLAY_MODE_LCD);
    hal_mux_set_view_mode(system_detect_rear_camera() ? 0 : 1);
    hal_mux_set_output(1);

    hal_capture_set_debug(0);
    hal_encoder_set_debug(0);
    print_clocks();

    // The callbacks go in before data_queue_init(), so that they are in place when the ring starts
    // up.
    data_queue_set_env(ring_env());
    if (!data_queue_init(dev ? dev->networkEnable : 0, fd, ENCODER_PRE_BUFF_SEC)) {
        VPRINT_ERR("ERROR: Init data queue.\n");
        system_exit(ENCODER_EXIT_DATA_QUEUE);
    }
    // Set last, so EncoderVideoIsRunning() reports 1 only after the frame ring is up.
    s_ev.running.store(1);
    return 1;
}

int EncoderVideoChangeMode(int mode) {
    EncoderVideoLoadConfig(s_ev.table);
    // Starts all zero and is sent that way for modes other than 0 and 1. For those two, only the
    // entries of the cameras present are filled.
    korin::vpu_rate_record rate{};
    if (mode == 0 || mode == 1) {
        const bool driving = mode == 1;
        for (int i = 0; i < camera_count() && i < 4; ++i) {
            const int fps = driving ? config_get_fps(i) : config_get_park_fps(i);
            const int code = driving ? config_get_resolution(i) : config_get_park_resolution(i);
            const int quality = driving ? config_get_quality(i) : config_get_park_quality(i);
            rate.enable[i] = 1;
            rate.frame_rate[i] = static_cast<uint32_t>(fps);
            // The GOP length equals the frame rate, so a group spans one second: 30 frames at 30
            // fps.
            rate.gop[i] = static_cast<uint32_t>(fps);
            rate.bit_rate[i] = halved(i, checked_bitrate(i, code, quality, s_ev.table[i].bitrate));
            rate.max_quant[i] = s_ev.table[i].max_quant;
            rate.min_quant[i] = s_ev.table[i].min_quant;
        }
        hal_mux_set_output(0);
        hal_encoder_set_clock(0);
        // Together with the wait after hal_encoder_set_rate(), a switch to driving or parking
        // blocks the caller for about two seconds; other modes wait one.
        bclock::sleep_ms(1000);
        hal_mux_set_output(1);
    }
    hal_encoder_set_rate(rate);
    bclock::sleep_ms(1000);
    return 0;
}

int EncoderVideoStopAll() {
    for (int ch = 0; ch < camera_count(); ++ch) {
        if (s_ev.running.exchange(0)) {
            hal_capture_stop(ch);
            hal_capture_stop(ch + 2);
            VPRINT("[%s:%d] EncoderVideoStop(ch:%d)\n", __func__, __LINE__, ch);
        }
    }
    // From here on the calls do not depend on the running flag, so capture and encoder are also
    // shut down when start-up never reached the point where it is set.
    hal_capture_stop_all();
    hal_capture_close_all();
    hal_encoder_stop();
    s_ev.running.store(0);
    return 1;
}

int EncoderVideoIsRunning() { return s_ev.running.load(); }
int EncoderVideoFrontCameraPresent() { return s_ev.front_present.load(); }

VEXTOR_MODULE_ANCHOR(recorder_encoder)
static vextor_hook_registrar s_encoder_hooks([](vextor_hooks& h) {
    h.init_encoder = [] { return init_encoder(); };
    h.snapshot_capture_request = [](int source, int value) { return snapshot_capture_request(source, value); };
    h.EncoderVideoStopAll = [] { return EncoderVideoStopAll(); };
    h.EncoderVideoChangeMode = [](int mode) { return EncoderVideoChangeMode(mode); };
    // The hook takes no table, so it always reloads the process-wide one, and it supplies the 0
    // that the void function cannot return.
    h.EncoderVideoLoadConfig = [] {
        EncoderVideoLoadConfig(s_ev.table);
        return 0;
    };
});
