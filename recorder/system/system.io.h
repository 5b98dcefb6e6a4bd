// Shared services of the recorder: shared-memory attach, the rear-camera
// probe, the command runner, the speaker set-up and the notification hook.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

inline constexpr const char* REAR_CAMERA_CHECK_ATTR = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check";

// Attaches an existing System V segment (frontend creates them): shmget
// without IPC_CREAT, then shmat. Returns the address, or nullptr after
// "%s:%d: shmget Error\n" / "%s:%d: shmat Error\n". Nothing is created.
void* get_shm(key_t key, int size);

// The rear camera's serial link answers: the attribute's decimal value, or 0
// when it cannot be read or holds no number.
int system_detect_rear_camera();

// Runs a program with its arguments through the command runner and waits.
// Returns 0 whatever the program's result (its failures are its own report).
int system_run_command(const std::vector<std::string>& argv);
int system_run_command_ex(const std::vector<std::string>& argv, int timeout_unused);

// Speaker volume table, index 0..9.
inline constexpr int SPEAKER_VOLUME_TABLE[10] = {0, 15, 17, 19, 21, 23, 25, 27, 29, 31};
// Opens the sound output and gives it the speaker switch and volume of the
// configuration record. Returns 0.
int speaker_init();

// Notification hook; does nothing. Returns 1.
int io_notify(int code, int value);
