// Host time: the machine's clock in mach_absolute_time ticks.
#pragma once

#include <MacTypes.h>

UInt64 AudioGetCurrentHostTime(void);
UInt64 AudioConvertHostTimeToNanos(UInt64 hostTime);
UInt64 AudioConvertNanosToHostTime(UInt64 nanos);
Float64 AudioGetHostClockFrequency(void);
