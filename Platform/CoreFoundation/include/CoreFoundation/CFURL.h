// File URLs of the simulated machine. Paths are the machine's own (POSIX
// style, "/Users/..."); reading and writing reach the files under the
// machine's file root.
#pragma once

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFDictionary.h>

typedef const struct __CFURL* CFURLRef;

typedef enum : CFIndex {
    kCFURLPOSIXPathStyle = 0,
} CFURLPathStyle;

// Errors of the resource calls.
enum : SInt32 {
    kCFURLUnknownError = -10,
    kCFURLResourceNotFoundError = -12,
    kCFURLResourceAccessViolationError = -13,
    kCFURLImproperArgumentsError = -15,
};

// Property of a file resource: its POSIX permission bits (a CFNumber).
extern const CFStringRef kCFURLFilePOSIXMode;

CFTypeID CFURLGetTypeID(void);
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory);
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* buffer,
                                                 CFIndex bufLen, Boolean isDirectory);
CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef allocator, CFURLRef url,
                                               CFStringRef pathComponent, Boolean isDirectory);
// The path without a trailing slash (except "/").
CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle);
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer,
                                         CFIndex maxBufLen);
// "file://" and the path; owned by the URL.
CFStringRef CFURLGetString(CFURLRef anURL);
Boolean CFURLHasDirectoryPath(CFURLRef anURL);

// A directory URL makes that folder (one level; an existing folder is
// success); a file URL writes the data as the file's whole content. The
// properties may carry kCFURLFilePOSIXMode. False with *errorCode on failure.
Boolean CFURLWriteDataAndPropertiesToResource(CFURLRef url, CFDataRef dataToWrite,
                                              CFDictionaryRef propertiesToWrite, SInt32* errorCode);
// The file's content (properties are not read: *properties becomes null).
Boolean CFURLCreateDataAndPropertiesFromResource(CFAllocatorRef alloc, CFURLRef url, CFDataRef* resourceData,
                                                 CFDictionaryRef* properties, CFArrayRef desiredProperties,
                                                 SInt32* errorCode);
