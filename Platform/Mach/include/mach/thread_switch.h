// Giving up the processor: a thread that waits for another one by spinning
// lets it run. On the stepped clock these are the scheduling points of a
// busy-wait (sched_yield is one too).
#pragma once
#include <mach/mach_types.h>

typedef natural_t mach_port_name_t;
typedef natural_t mach_msg_timeout_t;

#define SWITCH_OPTION_NONE 0
#define SWITCH_OPTION_DEPRESS 1
#define SWITCH_OPTION_WAIT 2

// Lets the other threads that can run go first; with SWITCH_OPTION_WAIT it
// also sleeps `option_time` milliseconds. The hinted thread is not honoured.
kern_return_t thread_switch(mach_port_name_t thread_name, int option, mach_msg_timeout_t option_time);
