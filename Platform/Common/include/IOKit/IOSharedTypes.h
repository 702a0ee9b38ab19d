// Types and option bits that the kernel side and user space of IOKit share:
// handles, addresses and the options of memory mappings.
#pragma once

#include <cstdint>

typedef uint32_t IOOptionBits;
typedef uint32_t mach_port_t;
typedef uint64_t io_user_reference_t;
typedef uintptr_t vm_address_t;
typedef uintptr_t vm_size_t;
typedef uintptr_t vm_offset_t;
typedef uint64_t mach_vm_address_t;
typedef uint64_t mach_vm_size_t;

#ifndef MACH_PORT_NULL
#define MACH_PORT_NULL ((mach_port_t)0)
#endif

// Options of a memory mapping (createMappingInTask, IOConnectMapMemory).
enum : IOOptionBits {
    kIOMapAnywhere = 0x00000001,
    kIOMapCacheMask = 0x00000700,
    kIOMapDefaultCache = 0x00000000,
    kIOMapInhibitCache = 0x00000100,
    kIOMapWriteThruCache = 0x00000200,
    kIOMapCopybackCache = 0x00000300,
    kIOMapReadOnly = 0x00001000,
    kIOMapStatic = 0x01000000,
    kIOMapReference = 0x02000000,
    kIOMapUnique = 0x04000000,
};
