/*
 * Clock readings written through pointers, as one 64-bit or two 32-bit values.
 */
#pragma once
#include <mach/mach_time.h>
void clock_get_uptime(uint64_t* result);
void clock_get_system_nanotime(uint32_t* secs, uint32_t* nanosecs);
