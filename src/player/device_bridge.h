// The decoding steps reach the output device through free functions (the
// granule output's pcm_write and pcm_flush, the stream description's playing
// rate). These forward them to the device the player runs with.
#pragma once

#include "common/output_device.h"

namespace harlune {

// The device the free functions reach from now on (not owned).
void bridge_output_device(OutputDevice* device);
// The bridged device's playing rate, for describe_stream.
int bridged_device_rate();

}  // namespace harlune
