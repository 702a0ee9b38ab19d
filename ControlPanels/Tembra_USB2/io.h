// The control panel's IO layer: it drives the driver API and fills the
// window through the bridge. Main thread only.
#pragma once

#include <KorvaneDriverAPI.h>

extern USBDevice* _ioDevice;  // the shown device (retained), or null
extern QS_DeviceDescriptor _ioDescriptor;

void IOInit();
void IOTerm();
void IOSetData();
void IODriverCallback(void* context, USBDevice* device, QSAPI_CBEvent event);
long AudioPerformance(long value);
void AudioPerformanceReadback();
