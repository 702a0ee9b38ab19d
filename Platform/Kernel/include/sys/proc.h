// The kernel's process lookup: a process (task) of the simulated machine by
// its ID. proc_find takes a reference that proc_rele gives back.
#pragma once

struct proc;
typedef struct proc* proc_t;

// The live process with that ID, or null.
proc_t proc_find(int pid);
int proc_rele(proc_t p);
int proc_pid(proc_t p);
