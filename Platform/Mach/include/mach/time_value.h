/*
 * Holds a time as whole seconds plus microseconds, both 32-bit.
 */
#pragma once
#include <mach/mach_types.h>

struct time_value {
    integer_t seconds;
    integer_t microseconds;
};
typedef struct time_value time_value_t;
