#version 450

// WARM_UP: one invocation that does nothing. The device runs it once when it is set up, so that the driver
// builds its shader compiler then; it uses no element type, and its one variant is I_I.
layout(local_size_x = 1) in;

void main() {}
