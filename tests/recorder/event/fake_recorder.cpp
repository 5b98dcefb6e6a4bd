/*
 * Replaces the record manager's queries and the capture stamp with functions on one shared
 * FakeRecorder, which keeps its values from test to test until they are reset.
 */
#include "fake_recorder.h"

FakeRecorder& fake_recorder() {
    static FakeRecorder f;
    return f;
}

int record_manager_get_status() { return fake_recorder().status.load(); }
int record_manager_get_mode() { return fake_recorder().mode.load(); }
int record_is_mode_changing() { return fake_recorder().changing.load(); }
int hal_capture_set_gsensor_info(float x, float y, float z) {
    auto& f = fake_recorder();
    f.last_g[0] = x;
    f.last_g[1] = y;
    f.last_g[2] = z;
    f.stamps.fetch_add(1);
    return -1;
}
