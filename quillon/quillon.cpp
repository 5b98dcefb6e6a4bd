/*
 * Brings a board up as a video streamer and then stays running: network, kernel modules, GUI
 * program, encoder, capture and display are set up in that sequence on the main thread. A detached
 * thread then pops units from the frame ring and passes their video on as Ethernet frames. The
 * parts share g_bs and g_pairs, and the order of changes matters: the settings are filled while
 * g_pairs is 2, and the model setup lowers it to 1 before the encoder, ring reader and capture
 * take it.
 */
#include "quillon/quillon.h"

#include "common/board_clock.h"
#include "common/command.h"
#include "common/log.h"
#include "hal/korin/hal_capture.h"
#include "hal/korin/hal_encoder.h"
#include "hal/korin/rsc.h"
#include "quillon/avtp_stream.h"
#include "quillon/dataqueue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace quillon {
namespace {

bitstream_settings g_bs[BITSTREAMS];
int g_pairs = 2;
int g_dump_channel = 255;
constexpr int kAudioChannels = 1;
constexpr int kAudioBytes = 2;
int g_video_session = -1;

const char* const kNames[BITSTREAMS] = {"front_main_bs", "rear_main_bs", "front_sub_bs", "rear_sub_bs"};

void print_record(int i) {
    const bitstream_settings& b = g_bs[i];
    const char* n = kNames[i];
    std::printf("%s.inputType  =%d\n", n, b.inputType);
    std::printf("%s.frameRate  =%d\n", n, b.frameRate);
    if (i < 2) std::printf("%s.resolution  =%s\n", n, b.resolution == 0 ? "FHD" : "HD");
    else std::printf("%s.resolution  =%d\n", n, b.resolution);
    std::printf("%s.isPal  =%d\n", n, b.isPal);
    std::printf("%s.subStream  =%d\n", n, b.subStream);
    std::printf("%s.bitRate  =%d\n", n, b.bitRate);
    std::printf("%s.channel  =%d\n", n, b.channel);
    std::printf("%s.src.w  =%d\n", n, b.src.w);
    std::printf("%s.src.h  =%d\n", n, b.src.h);
    std::printf("%s.dest.w  =%d\n", n, b.dest.w);
    std::printf("%s.dest.h  =%d\n", n, b.dest.h);
    std::printf("%s.gop_count =%d\n", n, b.gop_count);
    std::printf("%s.snapshot  =%d\n", n, b.snapshot);
}

}  // namespace

bitstream_settings* bitstreams() { return g_bs; }
int pair_count() { return g_pairs; }

void get_default_quant(int code, int32_t* init, int32_t* min, int32_t* max) {
    VPRINT(">>>>>app[%s:%d] get quant.\n", __func__, __LINE__);
    switch (code) {
        case 0: *init = 24; *min = 24; *max = 50; break;
        case 1:
        case 2:
        case 6: *init = 20; *min = 20; *max = 50; break;
        default: break;
    }
}

void init_bitstream_settings(bitstream_settings* records) {
    for (int i = 0; i < g_pairs; ++i) {
        bitstream_settings& m = records[i];
        m.inputType = 0;
        m.isPal = 0;
        m.subStream = 0;
        m.frameRate = 30;
        m.resolution = 1;
        m.bitRate = 6000;
        m.src = bs_rect{0, 0, 1280, 720};
        m.dest = m.src;
        // Follows frameRate, so it has to be set after it; both are 30 here.
        m.gop_count = m.frameRate;
        m.snapshot = 0;
        if (m.resolution == 2) m.inputType = m.isPal;
        get_default_quant(m.resolution, &m.init_quant, &m.min_quant, &m.max_quant);
        // Sub-stream records follow the main ones, at 2 and 3 with two pairs. Fields not assigned
        // here keep what the record held before.
        bitstream_settings& s = records[g_pairs + i];
        s.src = bs_rect{0, 0, 800, 480};
        s.dest = s.src;
        s.bitRate = 1024;
        s.frameRate = 30;
    }
    for (int i = 0; i < BITSTREAMS; ++i) {
        print_record(i);
        std::printf("----------------------------------------------------\n");
    }
}

void print_usage(const char* program, bool example) {
    std::printf("\n================== usage ========================\n");
    std::printf(" usage : %s driver_path channel(0:1ch or 1:2ch)\n", program);
    std::printf(" if channel use, you can get ES data and Audio data to current directory\n");
    if (example) std::printf(" ex) ./quillon /nand1/driver_files 0\n");
    std::printf("=================================================\n\n");
    std::fflush(stdout);
}

void setup_ethernet() {
    cmd::run({"ifconfig", "eth0", "hw", "ether", ETH_HW_ADDR});
    cmd::run({"ifconfig", "eth0", ETH_IP_ADDR, "netmask", "255.255.255.0"});
    // The address is set before the route, because the kernel takes a gateway only when it can
    // already reach it.
    cmd::run({"route", "add", "default", "gw", ETH_IP_ADDR, "eth0"});
}

// directory applies to the capture and mux modules alone; the other paths are fixed. A leading
// slash is added, so /nand1/driver_files becomes //nand1/driver_files, which Linux reads as the
// same path.
void load_driver_modules(const char* directory) {
    cmd::run({"insmod", "/nand1/driver_files/nc_sensor_front_NVP242X_drv.ko"});
    VPRINT(">>>>> [%s:%d] Load sensor NVP242X[front] <<<<<\n", __func__, __LINE__);
    cmd::run({"insmod", "/nand1/driver_files/nc_sensor_rear_HM0435_drv.ko"});
    VPRINT(">>>>> [%s:%d] Load sensor HM0435[rear] <<<<<\n", __func__, __LINE__);
    for (int i = 0; i < 4; ++i) cmd::run({"insmod", std::string("/") + directory + "/nc_capture" + std::to_string(i) + "_drv.ko"});
    cmd::run({"insmod", "/nand1/avb/vpu_manager.ko"});
    cmd::run({"insmod", "/nand1/avb/vpu_encoder.ko"});
    cmd::run({"insmod", "/nand1/avb/vpu_decoder.ko"});
    cmd::run({"insmod", std::string("/") + directory + "/nc_mux_drv.ko"});
}

void run_gui_server() { cmd::run({"/nand1/app_gxlib", "/dev/fb0"}); }

void disable_hung_task_timeout() { cmd::write_attr("/proc/sys/kernel/hung_task_timeout_secs", 0); }

void setup_hd1_hd1_model() {
    g_pairs = 1;
    hal_capture_set_camera_frame(0, 1280, 720, 1280, 720);
    hal_capture_set_camera_frame(1, 720, 480, 720, 480);
    VPRINT(">>>>> app[%s:%d] [HD1+HD1] model\n", __func__, __LINE__);
}

void t_video_loop() {
    // One bit per channel: one pair selects channel 0, two pairs channels 0 and 1.
    const uint32_t mask = g_pairs == 1 ? 1 : g_pairs == 2 ? 3 : 0;
    g_video_session = pop_queue_open(mask);
    if (g_video_session < 0) {
        VPRINT("Create pop session fail!n");
        return;
    }
    for (;;) {
        const FSH* unit = nullptr;
        // The pause on an empty ring lies inside the pop, so this loop needs none of its own.
        if (pop_queue_pop(g_video_session, &unit, 0) == 0) continue;
        if (!unit) {
            VPRINT("%s:%d >>pdata is NULL!\n", __FILE__, __LINE__);
            return;
        }
        // A unit passed only for its sound while its channel waits for an
        // I frame carries video that a decoder cannot use.
        if (unit->marks30 & 0x80) continue;
        const uint32_t vl = unit->vl();
        // The first 8 bytes of the video part are not sent, and a part no longer than that sends
        // nothing. A vl of 5008 leaves 5000 bytes, which make five full pieces of 992 and a last
        // one of 40.
        if (vl > 8) {
            const auto* es = reinterpret_cast<const uint8_t*>(unit) + FSH_SIZE;
            avtp_stream_send(static_cast<int>(unit->channel()), es + 8, vl - 8);
        }
    }
}

int quillon_main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "quillon";
    print_usage(program, true);
    setup_ethernet();
    cmd::write_attr("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0024/write", 2);
    init_bitstream_settings(g_bs);
    disable_hung_task_timeout();
    // help ends the program before modules are loaded, but the network and the hung-task setting
    // have been changed by then.
    if (argc >= 2 && std::strcmp(argv[1], "help") == 0) {
        print_usage(program, false);
        return -1;
    }
    load_driver_modules(DRIVER_DIR);
    if (argc == 3) {
        g_dump_channel = static_cast<int>(std::strtol(argv[2], nullptr, 10));
        VPRINT("[%s:%d] saved channel : %d\n", __func__, __LINE__, g_dump_channel);
    }
    run_gui_server();
    avtp_stream_open("eth0");
    setup_hd1_hd1_model();
    data_queue_set_pair_count(g_pairs);
    const int fd = hal_encoder_init(g_pairs, g_bs);
    hal_encoder_start();
    const int packet = kAudioChannels * kAudioBytes * 2048;
    hal_encoder_set_audio_packet_size(packet);
    VPRINT(">>>>> [%s:%d] 22050HZ:one packet audio size : %d <<<<<\n", __func__, __LINE__, packet);
    // Falls back to hal_encoder_fd() when the init result is 0 or negative. Without the ring there
    // is nothing to stream, so the program ends before the capture starts.
    if (!data_queue_init(fd > 0 ? fd : hal_encoder_fd())) {
        VPRINT(" Init data queue fail!!");
        return 0;
    }
    hal_mux_set_output(0);
    hal_capture_init(g_pairs, g_bs);
    for (int i = 0; i < g_pairs; ++i) {
        hal_capture_start(i);
        hal_capture_start(i + 2);
    }
    hal_mux_set_output(1);
    int w = 0, h = 0;
    hal_display_get_lcd_size(&w, &h);
    // A panel higher than wide, such as 480x800, gets rotation 3, logged as 270 degrees; a square
    // one counts as unrotated.
    if (w < h) {
        VPRINT(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : \t\t\t\trotation : %dx%d, rotation=270\n",
               w, h);
        hal_mux_set_rotation(3);
    } else {
        VPRINT(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : rotate 0\n");
        hal_mux_set_rotation(0);
    }
    hal_capture_set_cvbs(g_bs[0].isPal);
    // Record 2 holds the 800x480 sub-stream because the records were filled with two pairs;
    // filling them with one would put it in record 1.
    hal_mux_set_lcd_size(g_bs[2].src.w, g_bs[2].src.h);
    hal_mux_select_source(0);
    hal_display_set_mode(0);
    hal_mux_set_view_mode(0, g_pairs == 1 ? 1 : 0);
    hal_capture_debug(0);
    hal_encoder_debug(0);
    try {
        // Started after the socket and the ring that it relies on. If no thread can be created,
        // the exception is caught and the program runs on without streaming.
        std::thread(t_video_loop).detach();
        VPRINT("[%s:%d] create t_video_loop\n", __func__, __LINE__);
    } catch (const std::system_error&) {
    }
    // Returning would end the process and with it the detached thread.
    for (;;) bclock::sleep_ms(10000);
}

}  // namespace quillon
