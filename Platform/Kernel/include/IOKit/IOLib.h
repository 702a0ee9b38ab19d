// Kernel library calls: log, memory, sleep and locks.
#pragma once

#include <IOKit/IOLocks.h>
#include <IOKit/IOTypes.h>
#include <cstdarg>
#include <cstddef>

// printf-style; pieces of a line written by separate calls are joined.
void IOLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void IOLogv(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

void* IOMalloc(size_t size);
void IOFree(void* address, size_t size);
void* IOMallocAligned(size_t size, size_t alignment);
void IOFreeAligned(void* address, size_t size);

// Sleep on the machine's clock.
void IOSleep(unsigned milliseconds);
void IODelay(unsigned microseconds);
void IOPause(unsigned nanoseconds);

#define IOMallocType(type) ((type*)IOMalloc(sizeof(type)))
