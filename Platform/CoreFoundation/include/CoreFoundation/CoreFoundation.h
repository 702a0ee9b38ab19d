// The CoreFoundation of the simulated machine.
#pragma once

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFDate.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFError.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFPreferences.h>
#include <CoreFoundation/CFPropertyList.h>
#include <CoreFoundation/CFRunLoop.h>
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFURL.h>
#include <CoreFoundation/CFUserNotification.h>
#include <CoreFoundation/CFUUID.h>
#if __has_include(<CoreFoundation/CFPlugIn.h>)
#include <CoreFoundation/CFBundle.h>  // with the plug-in stand-in
#include <CoreFoundation/CFPlugIn.h>
#endif
