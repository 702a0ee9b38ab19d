/*
 * Reads the Mach absolute-time clock and converts between its ticks and nanoseconds; the
 * CAHostTimeBase methods forward to the C functions, so both interfaces share one clock and one
 * conversion.
 */
#include <CoreAudio/HostTime.h>
#include <CAHostTimeBase.h>
#include <mach/mach_time.h>

UInt64 AudioGetCurrentHostTime(void) {
    return mach_absolute_time();
}

UInt64 AudioConvertHostTimeToNanos(UInt64 hostTime) {
    uint64_t ns = 0;
    absolutetime_to_nanoseconds(hostTime, &ns);
    return ns;
}

UInt64 AudioConvertNanosToHostTime(UInt64 nanos) {
    uint64_t t = 0;
    nanoseconds_to_absolutetime(nanos, &t);
    return t;
}

Float64 AudioGetHostClockFrequency(void) {
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    // The timebase is nanoseconds per tick as numer/denom, so the frequency is its inverse: 125/3
    // gives 24,000,000 ticks per second. A numer still zero from the initialiser yields 1e9
    // instead of a division by zero.
    return tb.numer ? 1e9 * Float64(tb.denom) / Float64(tb.numer) : 1e9;
}

UInt64 CAHostTimeBase::GetTheCurrentTime() {
    return AudioGetCurrentHostTime();
}
UInt64 CAHostTimeBase::ConvertToNanos(UInt64 hostTime) {
    return AudioConvertHostTimeToNanos(hostTime);
}
UInt64 CAHostTimeBase::ConvertFromNanos(UInt64 nanos) {
    return AudioConvertNanosToHostTime(nanos);
}
Float64 CAHostTimeBase::GetFrequency() {
    return AudioGetHostClockFrequency();
}
