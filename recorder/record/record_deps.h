// What the record manager and the writers use of the event manager.
#pragma once

// Active event bits (1 G-sensor, 2 motion, 4 manual).
int event_get_flags();
// Seconds up to which the running event records.
int event_get_end_time();
// End the running G-sensor or motion event early (the event writer, when it
// closes a file by its length or clock rule).
void gsensor_clear_trigger_time();
void motion_clear_trigger_time();
