// Device information of the recorder (module "system/system.device").
//
// The board's hardware variant is described by the text file
// "./etc/DEV_KVR5520_HD1HD1.cfg" (relative to the recorder's working folder).
// DeviceConfigOpen reads it once at start-up into device_config; afterwards
// the record is only read, except the camera count (system.config.h).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* DEVICE_CONFIG_FILE = "./etc/DEV_KVR5520_HD1HD1.cfg";

struct device_camera_config {
    uint8_t enable;
    uint8_t sensorType;
    uint16_t width;
    uint16_t height;
    uint16_t maxFrameRate;
    uint16_t capturePath;  // never loaded from the file
    uint32_t supportResolution0;
    uint32_t supportResolution1;
    uint32_t supportResolution2;
    uint8_t supportSubstream;
    uint16_t subWidth;
    uint16_t subHeight;
    uint8_t reserved0[2];
    uint16_t subCapturePath;  // never loaded from the file
    uint8_t reserved1[2];
    uint8_t sedes;
    uint8_t loadSenDependBoard;  // rear block only
    uint8_t reserved2;
};

struct device_config {
    uint32_t version;
    char modelName[32];
    uint8_t mainChip;
    uint8_t reserved0;
    uint8_t gSensor;
    uint8_t GPS;
    uint8_t keyPad;
    uint8_t liveDisplay;  // 4: composite-only display with its own GUI
    uint8_t parkingMode;  // printed, never loaded
    uint8_t playBack;
    uint8_t snapShot;
    uint8_t subStream;
    uint8_t reserved1[2];
    device_camera_config frontCamera;
    device_camera_config rearCamera;
    uint8_t networkEnable;  // NETWORK enable: 1 turns on the stream queue
    uint8_t networkType;
    uint8_t useDetectRearCam;
    uint8_t autoBacklightOn;
};

// Loads the device-information file into device_config (path: nullptr for
// DEVICE_CONFIG_FILE). Exits the process with status 0 when the file is
// missing or unusable, as the recorder cannot run without it.
device_config* DeviceConfigOpen(const char* path = nullptr);
// The same without exiting: 0, or -1 with the reason printed. The record is
// left cleared on failure.
int device_config_load(const char* path, device_config* out, int* camera_count);

device_config* device_get_info();
// supportResolution0 of the front (0) or rear (1) camera; 0 otherwise.
uint32_t device_get_default_resolution(int camera);
uint16_t device_get_capture_path(int camera);
uint8_t device_get_network_enable();
uint8_t device_get_detect_rear_cam();
uint8_t device_get_front_sensor_type();
uint8_t device_get_rear_sensor_type();
// Width and height of the front (0) or rear (1) camera. Returns 0 or -1.
int device_get_sensor_size(int camera, int* width, int* height);
// Prints the whole record.
void device_print_info(const device_config* cfg);

// Loads the kernel modules of the sensors, capture, codec and display
// multiplexer through the command runner. Returns 1.
int device_load_sensor_drivers(const device_config* cfg);

// Attribute helpers on board paths.
// Reads at most size - 1 bytes and terminates them. Returns 0 or -1.
int sysfs_read(const char* path, char* buffer, size_t size);
// Writes the text. Returns 1, or 0 on failure.
int sysfs_write(const char* path, const char* text);
// 1 when the board path exists.
int file_exists(const char* path);
