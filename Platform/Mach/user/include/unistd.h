// The process calls of a user-space program on the simulated machine:
// getpid answers the simulated process (the calling thread's task), usleep
// and sleep sleep on the machine's clock.
#include_next <unistd.h>

#ifndef ORVEX_SIM_UNISTD_H
#define ORVEX_SIM_UNISTD_H
extern "C" {
pid_t sim_getpid(void);
int sim_usleep(useconds_t microseconds);
unsigned int sim_sleep(unsigned int seconds);
}
#define getpid() sim_getpid()
#define usleep(us) sim_usleep(us)
#define sleep(seconds) sim_sleep(seconds)
#endif
