// POSIX threads of a user-space program on the simulated machine: the host's
// own, with the macOS extension that names a thread's Mach thread, and with
// pthread_create making threads the machine's clock counts (so a stepped run
// waits for them and they never move time themselves).
//
// On the stepped clock a created thread is a fiber of the clock, not a host
// thread: its handle is the stand-in's own, and pthread_self, pthread_join,
// pthread_detach, pthread_equal and pthread_mach_thread_np are the calls
// that take it.
#pragma once

#include_next <pthread.h>

#include <mach/mach_types.h>

// The Mach thread of a POSIX thread of this process, or THREAD_NULL when the
// thread is not known. No reference is taken.
thread_act_t pthread_mach_thread_np(pthread_t thread);

// The stand-ins of the calls below; global names, so that a call written
// ::pthread_create still compiles.
int sim_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);
pthread_t sim_pthread_self(void);
int sim_pthread_join(pthread_t thread, void** result);
int sim_pthread_detach(pthread_t thread);

#define pthread_create(thread, attr, start, arg) sim_pthread_create(thread, attr, start, arg)
#define pthread_self() sim_pthread_self()
#define pthread_join(thread, result) sim_pthread_join(thread, result)
#define pthread_detach(thread) sim_pthread_detach(thread)
