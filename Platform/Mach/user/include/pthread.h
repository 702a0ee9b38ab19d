// POSIX threads of a user-space program on the simulated machine: the host's
// own, with the macOS extension that names a thread's Mach thread, and with
// pthread_create making threads the machine's clock counts (so a stepped run
// waits for them and they never move time themselves).
#pragma once

#include_next <pthread.h>

#include <mach/mach_types.h>

// The Mach thread of a POSIX thread of this process, or THREAD_NULL when the
// thread is not known. No reference is taken.
thread_act_t pthread_mach_thread_np(pthread_t thread);

// pthread_create for simulated user-space threads; the same contract. A global
// name, so that a call written ::pthread_create still compiles.
int sim_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);

#define pthread_create(thread, attr, start, arg) sim_pthread_create(thread, attr, start, arg)
