/*
 * Every function here works through one borrowed pointer, so a device must be bridged first and
 * must outlive the calls.
 */
#include "player/device_bridge.h"

#include "common/device.h"

namespace harlune {
namespace {
OutputDevice* bridged = nullptr;
}  // namespace

void bridge_output_device(OutputDevice* device) { bridged = device; }
int bridged_device_rate() { return bridged->rate(); }

}  // namespace harlune

void pcm_write(int frames, const int16_t* left, const int16_t* right) {
    harlune::bridged->write(frames, left, right);
}
void pcm_flush() { harlune::bridged->flush(); }
