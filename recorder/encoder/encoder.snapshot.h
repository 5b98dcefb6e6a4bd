// Snapshot requests ("encoder/encoder.snapshot"): the control loop hands the
// live (2065) and playback (2052) snapshot requests here. This recorder has
// no still-picture capture, so a request is answered as failed.
#pragma once

// source: 0 live, 1 playback; value: the request's argument. Returns 0 when
// a picture was captured, -1 when none was (always, here).
int snapshot_capture_request(int source, int value);
