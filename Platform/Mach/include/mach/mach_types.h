// Mach object handles of the simulated machine. Tasks and threads are real
// objects here; user space and the kernel share one process.
#pragma once

#include <cstdint>
#include <mach/kern_return.h>

struct task;
struct thread;
struct semaphore;
typedef struct task* task_t;
typedef struct thread* thread_t;
typedef struct semaphore* semaphore_t;
typedef thread_t thread_act_t;
typedef uint32_t natural_t;
typedef int32_t integer_t;
typedef int boolean_t;
typedef natural_t mach_msg_type_number_t;

#define TASK_NULL ((task_t)0)
#define THREAD_NULL ((thread_t)0)
#define SEMAPHORE_NULL ((semaphore_t)0)

struct mach_timespec {
    unsigned int tv_sec;
    int tv_nsec;
};
typedef struct mach_timespec mach_timespec_t;

// The task of the calling thread (the process it runs for).
task_t current_task(void);
task_t mach_task_self(void);
thread_t current_thread(void);
