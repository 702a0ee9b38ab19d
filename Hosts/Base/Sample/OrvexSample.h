// A small plug-in that shows what a process gets when it loads a bundle: a
// counter in the bundle's own globals, and a preference written and read
// through the user's domain (the write runs on a queue of the bundle).
#pragma once

#include <CoreFoundation/CFPlugInCOM.h>

// 6E1B2A07-58C4-4F0E-9D21-3B7A5C90E4F1
#define kOrvexSampleTypeID                                                                              \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x6E, 0x1B, 0x2A, 0x07, 0x58, 0xC4, 0x4F, 0x0E, 0x9D, 0x21, \
                                   0x3B, 0x7A, 0x5C, 0x90, 0xE4, 0xF1)

struct OrvexSampleInterface {
    IUNKNOWN_C_GUTS;
    // Raises the bundle's counter and returns it.
    int (*Count)(void* self);
    // Queues writing "SampleValue" to the domain "com.tembra.orvex.sample".
    void (*WritePreference)(void* self, int value);
    // Synchronises and reads "SampleValue" (-1 when missing).
    int (*ReadPreference)(void* self);
};
