// What the lane thread uses of the record manager: its mode bits (0x20000000
// parking) and its mode-change flag.
#pragma once

int record_manager_get_mode();
int record_is_mode_changing();
