// Host time (mach_absolute_time ticks) and its conversions.
#pragma once

#include <MacTypes.h>

class CAHostTimeBase {
  public:
    static UInt64 GetTheCurrentTime();
    static UInt64 GetCurrentTime() { return GetTheCurrentTime(); }
    static UInt64 ConvertToNanos(UInt64 hostTime);
    static UInt64 ConvertFromNanos(UInt64 nanos);
    static UInt64 GetCurrentTimeInNanos() { return ConvertToNanos(GetTheCurrentTime()); }
    // Ticks per second.
    static Float64 GetFrequency();
};
