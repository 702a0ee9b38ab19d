// The stream settings a device starts with, per device and speed. The
// product and most of its family have no row: they start at 44100 Hz with
// 2 inputs and 2 outputs of 24 bits.
#pragma once

#include <KVDeviceFamily.h>
#include <QsDriverSettings.h>

// Writes the device's start settings when it has a row; false leaves them.
bool applyDefaultStartSettings(const VIDPID& device, bool highSpeed, QsChannelSettings& settings);
