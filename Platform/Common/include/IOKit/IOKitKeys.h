// Registry keys, plane names and notification names that the kernel and user
// space both use.
#pragma once

// Planes
#define kIOServicePlane "IOService"
#define kIOPowerPlane "IOPower"
#define kIOUSBPlane "IOUSB"

// Matching and personality keys
#define kIOProviderClassKey "IOProviderClass"
#define kIONameMatchKey "IONameMatch"
#define kIOPropertyMatchKey "IOPropertyMatch"
#define kIOClassKey "IOClass"
#define kIOProbeScoreKey "IOProbeScore"
#define kIOMatchCategoryKey "IOMatchCategory"
#define kIODefaultMatchCategoryKey "IODefaultMatchCategory"
#define kIOUserClientClassKey "IOUserClientClass"
#define kIOKitDebugKey "IOKitDebug"
#define kIOBundleIdentifierKey "CFBundleIdentifier"
#define kIOUserClientCreatorKey "IOUserClientCreator"

// Matching notifications
#define kIOPublishNotification "IOServicePublish"
#define kIOFirstPublishNotification "IOServiceFirstPublish"
#define kIOMatchedNotification "IOServiceMatched"
#define kIOFirstMatchNotification "IOServiceFirstMatch"
#define kIOTerminatedNotification "IOServiceTerminate"

// Interest types
#define kIOGeneralInterest "IOGeneralInterest"
#define kIOBusyInterest "IOBusyInterest"
#define kIOAppPowerStateInterest "IOAppPowerStateInterest"
#define kIOPriorityPowerStateInterest "IOPriorityPowerStateInterest"
