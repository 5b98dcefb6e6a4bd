// The streaming test program's companion chip (NVP2422, "/dev/nc_nvp2422")
// and the capture driver's camera firmware-update request.
#pragma once

// 1, or -1 when already open or the device does not open.
int hal_isp_open();
// 1, or -1 when not open.
int hal_isp_close();
// The bound request operations; each answers -1 while the device is closed.
struct hal_isp_ops {
    int (*get)(unsigned long request);                    // value or -1
    int (*set)(unsigned long request, int value);          // 1 or -1
    int (*read)(unsigned long request, void* argument);    // 1 or -1
    int (*write)(unsigned long request, void* argument);   // 1 or -1
    int (*write2)(unsigned long request, void* argument);  // 1 or -1
};
const hal_isp_ops& hal_isp();

// VIDIOC_SET_CAMERA_FWUP (0xc00856da) with {b, a} on the channel's capture
// device (opened for the call when not open). 0 or -1; a device that does
// not open ends the program with status 1.
int hal_capture_camera_fwup(int channel, int a, int b);
