/*
 * Brings the recorder up in a fixed order and then gives the thread to AppStart. vextor_main
 * applies early kernel settings and registers the exit signal handler before app_init does the
 * long set-up, so a signal during set-up already has its handler. app_init opens the message
 * queue, the device information and the configuration, waits for the handshake, and only then sets
 * up sensors and cameras. The module hooks and the first UI message come after it because they
 * build on that queue and configuration.
 */
#include "recorder/system/system.app.h"

#include "common/board_clock.h"
#include "common/command.h"
#include "common/log.h"
#include "common/msgq.h"
#include "recorder/system/hooks.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system_control.h"
#include "recorder/system/system.io.h"
#include "recorder/system/system.manager.h"

#include <cstdio>
#include <unistd.h>

void app_print_banner() {
    char version[32];
    std::snprintf(version, sizeof version, "%d.%d.%d/%02d%02d%02d", RECORDER_VERSION_MAJOR, RECORDER_VERSION_MINOR1,
                  RECORDER_VERSION_MINOR2, RECORDER_BUILD_YY, RECORDER_BUILD_MM, RECORDER_BUILD_DD);
    std::printf("**********  START Application  **********\n");
    std::printf("        APP. VERSION       = %s\n", version);
    std::printf("        COMPILED           = %s %s\n", __TIME__, __DATE__);
    std::printf("        ProcessID = %d\n", static_cast<int>(getpid()));
    std::printf("*****************************************\n");
    // Output to a pipe or file is block-buffered, so without the flush the banner could appear
    // late or be lost on an abrupt exit.
    std::fflush(stdout);
}

void system_first_tuning() {
    cmd::write_attr("/proc/sys/vm/vfs_cache_pressure", 10000);
    cmd::write_attr_text("/sys/block/mmcblk0/queue/scheduler", "noop");
    cmd::write_attr("/proc/sys/vm/dirty_expire_centisecs", 1000);
    cmd::write_attr("/proc/sys/vm/dirty_writeback_centisecs", 200);
}

// Replaces values set by system_first_tuning: cache pressure falls from 10000 to 1, dirty data
// expires after 5 s instead of 10 s, and writeback wakes every 5 s instead of 2 s.
int system_tune_vm() {
    cmd::write_attr("/proc/sys/vm/min_free_kbytes", 4096);
    cmd::write_attr("/proc/sys/vm/dirty_expire_centisecs", 500);
    cmd::write_attr("/proc/sys/vm/dirty_writeback_centisecs", 500);
    cmd::write_attr("/proc/sys/vm/dirty_background_ratio", 5);
    cmd::write_attr("/proc/sys/vm/dirty_ratio", 1);
    cmd::write_attr("/proc/sys/vm/vfs_cache_pressure", 1);
    cmd::write_attr("/proc/sys/vm/overcommit_ratio", 100);
    bclock::sleep_ms(10);
    return 1;
}

int app_init() {
    app_print_banner();
    speaker_init();
    VEXTOR_HOOK(init_audio_record, -1);
    wdt_init();

    VPRINT(">>>>>1.[app] First, system call is used by this\n");
    // Zero switches off the kernel's hung-task check.
    cmd::write_attr("/proc/sys/kernel/hung_task_timeout_secs", 0);
    VPRINT(">>>>>2.[app] First, system call is used by this\n");

    if (msgq_open() < 0) {
        // Without queue A nothing can configure or stop the recorder.
        VPRINT_ERR(LOG_RED "ERROR. open message queue\n" LOG_END);
        system_exit(1);
    }
    VEXTOR_HOOK(disk_find_mmc_device, -1);
    // The device comes first because the defaults loaded next take the model name, camera count
    // and default resolutions from it.
    device_config* dev = DeviceConfigOpen();
    system_config* cfg = config_load_default();
    if (!cfg) {
        VPRINT_ERR("ERROR. load config\n");
        system_exit(0);
    }
    for (int kind = 1; kind <= 5; ++kind) VEXTOR_HOOK(DiskRecoveryFolder, -1, "/mnt/SD0", kind);

    SystemWaitingCfgComplete();

    device_load_sensor_drivers(dev);
    system_setup_cameras(dev, cfg);
    system_set_camera_count(1, 0);
    system_tune_vm();
    return 1;
}

void vextor_main() {
    system_first_tuning();
    signal_register_exit(system_signal_exit);
    app_init();

    VEXTOR_HOOK(init_disk_manager, -1);
    app_send_msg(MSGQ_UI, MSG_UI_RECORDER_INITIALIZE);
    VEXTOR_HOOK(init_encoder, -1);
    VEXTOR_HOOK(init_recoding, -1);
    VEXTOR_HOOK(init_overlay_manager, -1);
    VEXTOR_HOOK(event_manager_start, -1);
    VEXTOR_HOOK(init_playback_sync, -1);
    cmd::write_attr_text("/proc/mux_message", "d");
    VEXTOR_HOOK(lanefind_thread_start, -1);
    VEXTOR_HOOK(play_audio_manager_start, -1);
    AppStart();
}
