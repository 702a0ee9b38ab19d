// The C library of a user-space program on the simulated machine: system
// runs its command in the machine's shell (sim/Shell.h), never the host's.
#include_next <stdlib.h>

#ifndef ORVEX_SIM_STDLIB_H
#define ORVEX_SIM_STDLIB_H
extern "C" int sim_system(const char* command);
#define system(command) sim_system(command)
#endif
