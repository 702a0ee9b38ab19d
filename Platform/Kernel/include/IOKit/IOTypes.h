/*
 * Aliases that give addresses and byte counts 64 bits, and option words, item counts, cache modes
 * and alignments the width of UInt32.
 */
#pragma once
#include <IOKit/IOReturn.h>
#include <IOKit/IOSharedTypes.h>
#include <libkern/OSTypes.h>
#include <mach/mach_types.h>

typedef UInt32 IOOptionBits;
typedef uint64_t IOByteCount;
typedef uint64_t IOVirtualAddress;
typedef uint64_t IOPhysicalAddress;
typedef uint64_t mach_vm_address_t;
typedef uint64_t mach_vm_size_t;
typedef uint64_t IOPhysicalLength;
typedef UInt32 IOItemCount;
typedef UInt32 IOCacheMode;
typedef UInt32 IOAlignment;
typedef void* OSAsyncReference64;
typedef uint64_t AbsoluteTime;
