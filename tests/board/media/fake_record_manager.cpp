// The record manager as the event module sees it, for tests that link the
// event module without the recorder: idle, driving mode, no mode change.
int record_manager_get_status() { return 0; }
int record_manager_get_mode() { return 0; }
int record_is_mode_changing() { return 0; }
