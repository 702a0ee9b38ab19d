/*
 * Passes printf-style messages to the system log at warning level.
 */
#include "DbgPrint.h"

#include <syslog.h>

#include <cstdarg>

void DbgPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(LOG_WARNING, format, args);
    va_end(args);
}
