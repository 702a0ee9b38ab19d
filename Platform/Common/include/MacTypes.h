// Fixed-width names of the platform's basic types.
#pragma once

#include <cstddef>
#include <cstdint>

// Maps the platform's type names to standard types of exact width, so structures built on them
// keep their sizes on 32-bit and 64-bit builds; status codes are signed, four-character codes
// unsigned.
typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef unsigned char Boolean;
typedef UInt8 Byte;
typedef SInt32 OSStatus;
typedef SInt16 OSErr;
typedef UInt32 FourCharCode;
typedef FourCharCode OSType;
typedef float Float32;
typedef double Float64;
typedef UInt16 UniChar;
typedef UInt32 UTF32Char;
typedef UInt32 ItemCount;
typedef UInt32 ByteCount;

enum { noErr = 0 };
