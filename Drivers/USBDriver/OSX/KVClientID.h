// The identity of a user-client connection as user space sees it: an opaque
// 64-bit value, unique among live connections and never a kernel address.
// Audio request 27, the Audio Server client's class-ID method, the issuer of
// state changes and the client word of a driver-block slot all carry it.
#pragma once

#include <libkern/OSTypes.h>

// 0 for null. Any thread.
UInt64 kernelClientIDOf(const void* client);
