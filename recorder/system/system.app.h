// Start-up of the recorder (module "system/system.app").
#pragma once

// The program: kernel settings, signals, app_init, the modules in their
// order, then AppStart on this thread. Never returns.
[[noreturn]] void vextor_main();

// The ordered initialisation up to the camera set-up and the kernel tuning.
// Returns 1; exits when the device information or the queue is unusable.
int app_init();
void app_print_banner();
// The first kernel settings of main (later overridden by system_tune_vm).
void system_first_tuning();
// The second set of kernel settings. Returns 1.
int system_tune_vm();
