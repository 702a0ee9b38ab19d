// The Mach interfaces a user-space program reaches through one include.
#pragma once
#include <mach/kern_return.h>
#include <mach/mach_types.h>
#include <mach/semaphore.h>
#include <mach/sync_policy.h>
#include <mach/thread_act.h>
#include <mach/thread_policy.h>
#if __has_include(<mach/mach_traps.h>)
#include <mach/mach_traps.h>  // user space only
#endif
#include <mach/thread_switch.h>
