/*
 * Passes the wait straight to IOSleep, so the caller must be able to block.
 */
#include "Kernel.h"

#include <IOKit/IOLib.h>

void Kernel::sleep(uint32_t ms) {
    IOSleep(ms);
}
