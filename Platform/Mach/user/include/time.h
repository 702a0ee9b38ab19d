// nanosleep of a user-space program sleeps on the machine's clock.
#include_next <time.h>

#if defined(__cplusplus) && !defined(ORVEX_SIM_TIME_H)
#define ORVEX_SIM_TIME_H
extern "C" int sim_nanosleep(const struct timespec* request, struct timespec* remaining);
#define nanosleep(req, rem) sim_nanosleep(req, rem)
#endif
