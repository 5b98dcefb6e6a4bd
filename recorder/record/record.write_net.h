// The network-mode side of the normal writer: in network mode 1 (and any
// mode other than 0, 2 and 3) the driving loop of t_recording_normal copies
// every unit it pops from the normal pop queue into the stream queue of the
// outside streaming server instead of writing files.
#pragma once

// True when the device-information file's network mode sends the driving
// footage to the stream queue.
bool record_write_net_streams();
// One pass: pops one unit and pushes its video. Returns 0 when nothing was
// popped or the push failed (the thread then pauses), 1 otherwise.
int record_write_net_pass();
