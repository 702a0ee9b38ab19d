#pragma once
#include <cstdint>
#include <mach/kern_return.h>

struct mach_timebase_info {
    uint32_t numer;
    uint32_t denom;
};
typedef struct mach_timebase_info mach_timebase_info_data_t;
typedef struct mach_timebase_info* mach_timebase_info_t;

// Ticks of the machine's one clock; ns = ticks * numer / denom.
uint64_t mach_absolute_time(void);
kern_return_t mach_timebase_info(mach_timebase_info_t info);
void nanoseconds_to_absolutetime(uint64_t nanoseconds, uint64_t* result);
void absolutetime_to_nanoseconds(uint64_t abstime, uint64_t* result);
void clock_interval_to_absolutetime_interval(uint32_t interval, uint32_t scale_factor, uint64_t* result);
// User space: sleeps until the machine's clock reaches `deadline` (ticks).
kern_return_t mach_wait_until(uint64_t deadline);
