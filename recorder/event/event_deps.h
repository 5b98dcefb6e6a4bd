// What the event sources use of the other recorder modules.
#pragma once

#include "recorder/system/system_config.h"
#include "recorder/system/system_time.h"

// Record manager: status word (0x02 event recording, 0x10 event flush
// pending), record mode bits (0x10000000 driving, 0x20000000 parking) and the
// mode-change flag.
int record_manager_get_status();
int record_manager_get_mode();
int record_is_mode_changing();

// Capture layer: acceleration in g for the frame headers of both cameras.
int hal_capture_set_gsensor_info(float x, float y, float z);
