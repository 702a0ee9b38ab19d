// The process calls of a user-space program on the simulated machine:
// getpid answers the simulated process (the calling thread's task), usleep
// sleeps on the machine's clock. So does sleep: the platform defines it (in
// place of the C library's, for every program that links the platform), so
// that the name stays free for members called sleep.
#include_next <unistd.h>

#ifndef ORVEX_SIM_UNISTD_H
#define ORVEX_SIM_UNISTD_H
extern "C" {
pid_t sim_getpid(void);
int sim_usleep(useconds_t microseconds);
}
#define getpid() sim_getpid()
#define usleep(us) sim_usleep(us)
#endif
