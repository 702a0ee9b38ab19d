// The Audio Server plug-in interface: the driver's table that the audio
// server calls and the host's table that the driver calls back.
#pragma once

#include <sys/types.h>

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CoreFoundation.h>
#include <sys/types.h>

// 443ABAB8-E7B3-491A-B985-BEB9187030DB: the plug-in type of the bundle's factory.
#define kAudioServerPlugInTypeUUID                                                                      \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, \
                                   0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)
// EEA5773D-CC43-49F1-8E00-8F96E7D23B17: the driver interface.
#define kAudioServerPlugInDriverInterfaceUUID                                                           \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, \
                                   0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)

// Fixes the binary contract between a driver and the audio server as two tables of C function
// pointers, with the records their calls pass. Initialize hands the driver its host table, so the
// calls back to the host depend on it. Objects, devices and streams are named by AudioObjectID,
// clients by a client ID. Properties are read by asking for the size, then the data. IO on a
// device is bracketed by StartIO and StopIO, and within a cycle an operation runs as begin, do,
// end. Callers find an entry by its position, so the order of members matters as much as their
// types.
struct AudioServerPlugInCustomPropertyInfo {
    AudioObjectPropertySelector mSelector;
    UInt32 mPropertyDataType;
    UInt32 mQualifierDataType;
};

// Describes a client when it is added to a device and again when it is removed. The IO calls carry
// only a client ID, so a driver that needs the process or bundle later has to remember them from
// AddDeviceClient.
struct AudioServerPlugInClientInfo {
    UInt32 mClientID;
    pid_t mProcessID;
    Boolean mIsNativeEndian;
    // Passed without ownership, by the usual CoreFoundation rule: a driver that keeps the string
    // after the call retains it.
    CFStringRef mBundleID;
};

// One cycle's timing, passed as const to the begin, do and end calls, so a driver reads it but
// can't adjust the cycle through it.
struct AudioServerPlugInIOCycleInfo {
    UInt64 mIOCycleCounter;
    UInt32 mNominalIOBufferFrameSize;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
    AudioTimeStamp mMainHostTime;
    AudioTimeStamp mCurrentTime;
};

// Declared ahead because the functions in the table take a reference to the table itself as their
// first argument.
struct AudioServerPlugInHostInterface;
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;
struct AudioServerPlugInDriverInterface;
// A pointer to a pointer to the table, as in COM: a call reads (*driver)->StartIO(driver, ...).
// The driver's object can therefore begin with its table pointer and keep its own state behind it.
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

// Reached through a single const pointer, unlike the driver's table: host->PropertiesChanged(host,
// ...).
struct AudioServerPlugInHostInterface {
    // One call reports numberAddresses changes, all of the same object; changes of two objects
    // take two calls.
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID objectID,
                                  UInt32 numberAddresses, const AudioObjectPropertyAddress* addresses);
    // By the CoreFoundation copy rule the caller owns the object it receives in data and releases
    // it.
    OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* data);
    OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
    OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
    // Only asks for the change. The host later answers with PerformDeviceConfigurationChange or
    // AbortDeviceConfigurationChange, handing back the same action and info, so whatever
    // changeInfo points to must live until then.
    OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID deviceID,
                                                 UInt64 changeAction, void* changeInfo);
};

struct AudioServerPlugInDriverInterface {
    // Takes the slot before the three COM entries; without it every later entry would move up by
    // one pointer and callers would reach the wrong function.
    void* _reserved;
    // A successful query gives the caller a reference, by the COM rule, to be balanced with
    // Release.
    HRESULT (*QueryInterface)(void* driver, REFIID uuid, LPVOID* outInterface);
    ULONG (*AddRef)(void* driver);
    ULONG (*Release)(void* driver);
    OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                             const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDeviceObjectID);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID);
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                const AudioServerPlugInClientInfo* clientInfo);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                   const AudioServerPlugInClientInfo* clientInfo);
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                                 AudioObjectID deviceObjectID, UInt64 changeAction,
                                                 void* changeInfo);
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                               AudioObjectID deviceObjectID, UInt64 changeAction,
                                               void* changeInfo);
    // Answers directly and not through a status, so an unknown object can only be reported as
    // false.
    Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                           const AudioObjectPropertyAddress* address);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                   pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                   Boolean* outIsSettable);
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                    pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData, UInt32* outDataSize);
    // dataSize is the room in outData, outDataSize the bytes really written. A list of two
    // AudioObjectIDs, for instance, needs 8 bytes.
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                UInt32* outDataSize, void* outData);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                pid_t clientProcessID, const AudioObjectPropertyAddress* address,
                                UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                const void* data);
    OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
    // Sample time and host time must describe the same instant, since the host derives the
    // device's rate from successive pairs. A changed seed tells it that the timeline has started
    // anew.
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                 UInt32 clientID, Float64* outSampleTime, UInt64* outHostTime,
                                 UInt64* outSeed);
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                  UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                                  Boolean* outWillDoInPlace);
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                 UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                                 const AudioServerPlugInIOCycleInfo* ioCycleInfo);
    // The only IO call that names a stream. The buffer size counts frames, so the byte count
    // depends on the stream's format.
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                              AudioObjectID streamObjectID, UInt32 clientID, UInt32 operationID,
                              UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                              void* ioMainBuffer, void* ioSecondaryBuffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                               UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* ioCycleInfo);
};

static_assert(sizeof(AudioServerPlugInCustomPropertyInfo) == 12);
// One reserved slot, three COM entries and 19 driver entries make 23. An added or dropped entry
// fails here, but two swapped entries don't.
static_assert(sizeof(AudioServerPlugInDriverInterface) == 23 * sizeof(void*));
