// What the shared device logic makes of a device: its family, the rates it
// offers, the virtual formats per direction and the buffer-size range, as a
// CoreAudio plug-in would present them. Computed from the capability block
// and the driver block the kernel hands out; nothing is sent to the kernel.
// A diagnostic for hosts and tests (any thread; the blocks are only read).
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

#include <APIDeviceInfo.h>
#include <DriverSM.h>

#include <cstdint>
#include <string>
#include <vector>

struct QsDeviceFigures {
    std::string family;  // the device's families, or "no family"
    std::vector<uint32_t> rates;
    std::vector<AudioStreamBasicDescription> outputFormats, inputFormats;  // virtual
    uint32_t physicalOutputFormats = 0, physicalInputFormats = 0;
    uint32_t minFrames = 0, maxFrames = 0;
};

// driverBlock may be null (not connected): the figures that need it are then
// empty or 0.
QsDeviceFigures QsDescribeDevice(const APIDeviceInfo& info, const DriverSM* driverBlock);
