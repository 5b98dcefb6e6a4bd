// The streaming test program (quillon): it prepares eth0, loads the drivers,
// runs the GUI program, configures one camera pair through the platform
// layer, starts the encoders and the capture, and streams the front main
// stream from the frame ring as IEEE 1722 frames (t_video_loop).
#pragma once

#include "hal/korin/hal_quillon.h"

namespace quillon {

// Settings of this implementation for eth0.
inline constexpr const char* ETH_HW_ADDR = "02:4b:52:35:35:31";
inline constexpr const char* ETH_IP_ADDR = "192.168.10.20";
inline constexpr const char* DRIVER_DIR = "/nand1/driver_files";

// front_main_bs, rear_main_bs, front_sub_bs, rear_sub_bs.
inline constexpr int BITSTREAMS = 4;
bitstream_settings* bitstreams();
int pair_count();

// Initial, minimum and maximum quantiser of a resolution code; other codes
// leave the values as they are.
void get_default_quant(int code, int32_t* init, int32_t* min, int32_t* max);
// Fills the main record and the sub-stream record of every pair and prints
// all four records.
void init_bitstream_settings(bitstream_settings* records);
void print_usage(const char* program, bool example);
void setup_ethernet();
void load_driver_modules(const char* directory);
void run_gui_server();
void disable_hung_task_timeout();
void setup_hd1_hd1_model();
// The streaming thread's body.
void t_video_loop();

// main(): returns -1 after "help", 0 when the frame ring cannot be set up,
// otherwise never.
int quillon_main(int argc, char** argv);

}  // namespace quillon
