/*
 * Reads the major number from uname's release text: "9.8.0" gives 9, "12.5.0" gives 12, failure 0.
 */
#include "GetMacOSRelease.h"

#include <sys/utsname.h>

int GetMacOSRelease() {
    utsname name{};
    if (uname(&name) != 0) return 0;
    const char* r = name.release;
    if (r[0] < '0' || r[0] > '9') return 0;
    // Two-digit majors all begin with 1.
    if (r[1] == '.') return r[0] - '0';
    if (r[1] < '0' || r[1] > '9') return r[0] - '0';
    return 10 + (r[1] - '0');
}
