// Bundles: a folder "X.bundle/Contents" with an Info.plist and an executable
// in MacOS/. Every simulated process has its own bundle objects, and loading
// an executable gives that process a private copy of it (its own globals;
// only the symbols the bundle exports are found); the platform itself stays
// one copy for everybody.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFURL.h>

typedef struct __CFBundle* CFBundleRef;
typedef struct __CFBundle* CFPlugInRef;

extern const CFStringRef kCFBundleIdentifierKey;
extern const CFStringRef kCFBundleExecutableKey;
extern const CFStringRef kCFBundleVersionKey;

CFTypeID CFBundleGetTypeID(void);
// The calling process's bundle at that machine path (the same object again
// for the same path); null when the folder has no readable Info.plist.
CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);
// A bundle of the calling process by identifier, or null. No reference.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID);
CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);
CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle);
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle);
Boolean CFBundleLoadExecutable(CFBundleRef bundle);
Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle);
void CFBundleUnloadExecutable(CFBundleRef bundle);
// An exported function of the bundle's executable (loaded first), or null.
void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);
CFPlugInRef CFBundleGetPlugIn(CFBundleRef bundle);
