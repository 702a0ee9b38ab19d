// The system log of a user-space program on the simulated machine: every
// line is kept with its priority for the process (the task) that wrote it
// (sim/ProcessLog.h reads them back).
#include_next <syslog.h>

#ifndef ORVEX_SIM_SYSLOG_H
#define ORVEX_SIM_SYSLOG_H
#include <cstdarg>

extern "C" {
void sim_syslog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void sim_vsyslog(int priority, const char* format, va_list arguments);
}
#define syslog sim_syslog
#define vsyslog sim_vsyslog
#endif
