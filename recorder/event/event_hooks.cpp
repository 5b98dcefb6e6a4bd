// The event module's entries in the recorder's hook table.
#include "event_gsensor.h"
#include "event_manager.h"
#include "event_motion.h"
#include "recorder/system/hooks.h"

// Puts the event manager, motion and g-sensor functions into the recorder's hook table through a
// file-scope registrar, so a holder of the table can call them without their headers.
VEXTOR_MODULE_ANCHOR(recorder_event)

static vextor_hook_registrar s_event_hooks([](vextor_hooks& h) {
    h.event_manager_start = [] { return event_manager_start(); };
    // The result of event_reset_all is not passed on: the slot reports 0, as the two gsensor slots
    // below do.
    h.event_reset_all = [] {
        event_reset_all();
        return 0;
    };
    h.event_request_manual = [] { return event_request_manual(); };
    h.event_switch_record_mode = [](int mode, int stop_now) { return event_switch_record_mode(mode, stop_now); };
    h.motion_set_sensitivity = [](int value) { return motion_set_sensitivity(value); };
    h.gsensor_set_sensitivity = [](int index) {
        gsensor_set_sensitivity(index);
        return 0;
    };
    h.gsensor_set_park_sensitivity = [](int index) {
        gsensor_set_park_sensitivity(index);
        return 0;
    };
    h.motion_reset = [] { return motion_reset(); };
});
