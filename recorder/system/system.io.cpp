/*
 * Gives the recorder its access to shared memory, external commands, the rear-camera probe and the
 * speaker. The functions keep no state between calls; speaker_init takes its settings from the
 * configuration getters, so the configuration must be loaded before it.
 */
#include "recorder/system/system.io.h"

#include "common/command.h"
#include "common/log.h"
#include "recorder/system/hooks.h"
#include "recorder/system/system.config.h"

#include <cerrno>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/shm.h>

// The segment must already exist and be at least size bytes long, otherwise shmget fails. The
// caller owns the attachment.
void* get_shm(key_t key, int size) {
    // A negative size would become a huge size_t in the cast below.
    if (size <= 0) {
        VPRINT_ERR("%s:%d: shmget Error\n", "get_shm", __LINE__);
        return nullptr;
    }
    int id = shmget(key, static_cast<size_t>(size), 0666);
    if (id < 0) {
        VPRINT_ERR("%s:%d: shmget Error\n", "get_shm", __LINE__);
        return nullptr;
    }
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure as address -1, not as null.
    if (p == reinterpret_cast<void*>(-1)) {
        VPRINT_ERR("%s:%d: shmat Error\n", "get_shm", __LINE__);
        return nullptr;
    }
    return p;
}

int system_detect_rear_camera() {
    char buf[8];
    // At most 7 characters are read: "1\n" gives 1, as strtol stops at the newline.
    if (sysfs_read(REAR_CAMERA_CHECK_ATTR, buf, sizeof buf) != 0) return 0;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(buf, &end, 10);
    if (end == buf || errno != 0 || v < 0 || v > 0x7FFFFFFF) return 0;
    return static_cast<int>(v);
}

// The timeout has no effect, so the 1000 passed by system_run_command sets no limit on the wait.
int system_run_command_ex(const std::vector<std::string>& argv, int timeout_unused) {
    (void)timeout_unused;
    cmd::run(argv);
    return 0;
}

int system_run_command(const std::vector<std::string>& argv) { return system_run_command_ex(argv, 1000); }

int speaker_init() {
    VEXTOR_HOOK(hal_audio_output_open, -1);
    int enable = config_get_speaker_enable();
    int index = config_get_speaker_volume();
    int volume = 0;
    // The configured volume is a table index: 3 gives 19. An index such as 12 is refused and
    // leaves volume 0, while the closing message still prints the index.
    if (index >= 0 && index < 10)
        volume = SPEAKER_VOLUME_TABLE[index];
    else
        VPRINT_ERR("[%s:%d] speaker volume index %d refused (valid 0..9)\n", __func__, __LINE__, index);
    VEXTOR_HOOK(hal_audio_output_set_enable, -1, enable);
    VEXTOR_HOOK(hal_audio_output_set_volume, -1, volume);
    VPRINT(">>>>> [%s:%d] audio Output status : mute:%s, volume:%d <<<<<\n", __func__, __LINE__,
           enable == 1 ? "OFF" : "ON", index);
    return 0;
}

int io_notify(int code, int value) {
    (void)code;
    (void)value;
    return 1;
}
