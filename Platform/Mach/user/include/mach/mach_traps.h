// Task calls of user space: the process ID of a task.
#pragma once

#include <mach/mach_types.h>

kern_return_t pid_for_task(task_t task, int* pid);
