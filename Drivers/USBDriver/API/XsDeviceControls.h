// The device controls record (mute, volume, selectors, routing, clock
// source), kept in the driver block and shared with user space. Only its size
// is fixed here; the fields come with the device-control code that reads them.
#pragma once

#include <cstdint>

struct XsDeviceControls {
    uint8_t mBytes[3844];
};

static_assert(sizeof(XsDeviceControls) == 3844);
