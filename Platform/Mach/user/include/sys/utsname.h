// uname on the simulated machine: Darwin, release "<kernel major>.0.0".
#include_next <sys/utsname.h>

#ifndef ORVEX_SIM_UTSNAME_H
#define ORVEX_SIM_UTSNAME_H
extern "C" int sim_uname(struct utsname* name);
#define uname(name) sim_uname(name)
#endif
