// sysctl of the simulated machine: the process table (kernel, process table,
// all processes) built from the machine's tasks, and the process limit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#define CTL_KERN 1
#define KERN_PROC 14
#define KERN_PROC_ALL 0
#define KERN_PROC_PID 1
#define KERN_MAXPROC 6
#define MAXCOMLEN 16

struct extern_proc {
    int p_flag;
    char p_stat;
    pid_t p_pid;
    int p_priority;
    char p_comm[MAXCOMLEN + 1];  // the command name, at most 16 characters
};

struct eproc {
    pid_t e_ppid;
    uid_t e_ruid;
    uid_t e_uid;
};

struct kinfo_proc {
    struct extern_proc kp_proc;
    struct eproc kp_eproc;
};

extern "C" {
// {CTL_KERN, KERN_PROC, KERN_PROC_ALL}: with oldp null, *oldlenp becomes the
// table's size; else as many records as fit (ENOMEM when not all fit).
// {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid}: that one process.
// {CTL_KERN, KERN_MAXPROC}: the process limit, an int. Nothing can be set.
int sysctl(int* name, u_int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
}
