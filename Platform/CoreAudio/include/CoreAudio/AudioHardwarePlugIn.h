// The HAL plug-in interface of the audio hardware layer: the plug-in's table
// of 32 entries that every CoreAudio process calls, and the host functions
// through which the plug-in claims object IDs and reports changes. The type
// and interface identifiers are this platform's.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CoreFoundation.h>

// 7A2C0D4E-1B39-4F6A-8C57-0E9D3B21A4F6
#define kAudioHardwarePlugInTypeID                                                                      \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x7A, 0x2C, 0x0D, 0x4E, 0x1B, 0x39, 0x4F, 0x6A, 0x8C, 0x57, \
                                   0x0E, 0x9D, 0x3B, 0x21, 0xA4, 0xF6)
// 2F64B1C8-93AE-4D07-B512-6C8E0A7F3D95
#define kAudioHardwarePlugInInterfaceID                                                                 \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x2F, 0x64, 0xB1, 0xC8, 0x93, 0xAE, 0x4D, 0x07, 0xB5, 0x12, \
                                   0x6C, 0x8E, 0x0A, 0x7F, 0x3D, 0x95)
// 5B3E9A10-6D24-4C8F-A1E7-92F0C46B8D23
#define kAudioHardwarePlugInInterface2ID                                                                \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x5B, 0x3E, 0x9A, 0x10, 0x6D, 0x24, 0x4C, 0x8F, 0xA1, 0xE7, \
                                   0x92, 0xF0, 0xC4, 0x6B, 0x8D, 0x23)
// C81D47F2-0A5B-4E93-9F36-D2B7E15A08C4
#define kAudioHardwarePlugInInterface3ID                                                                \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0xC8, 0x1D, 0x47, 0xF2, 0x0A, 0x5B, 0x4E, 0x93, 0x9F, 0x36, \
                                   0xD2, 0xB7, 0xE1, 0x5A, 0x08, 0xC4)
// 94E6F03B-C72D-4A18-B85C-1F3A9D60E7B2
#define kAudioHardwarePlugInInterface4ID                                                                \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x94, 0xE6, 0xF0, 0x3B, 0xC7, 0x2D, 0x4A, 0x18, 0xB8, 0x5C, \
                                   0x1F, 0x3A, 0x9D, 0x60, 0xE7, 0xB2)

// Sets the binary contract between the audio hardware layer and a plug-in. The layer gets the
// table through QueryInterface and initializes the plug-in, which then claims IDs for its devices
// and streams and announces them with the Created functions. From then on the layer calls the
// table with those IDs to run IO and to read or set properties, and the plug-in reports changes
// through the host functions. The Died functions withdraw the objects again.
struct AudioHardwarePlugInInterface;
// A pointer to a pointer to the table, as in COM. A plug-in can make the table pointer the first
// field of its own object and cast the reference back to reach its state.
typedef AudioHardwarePlugInInterface** AudioHardwarePlugInRef;

// Called once per IO cycle on a time-critical thread, so an implementation must not block. Input
// data has been recorded at inputTime, and output data is due to be played at outputTime, both
// relative to now.
typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID device, const AudioTimeStamp* now,
                                      const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                                      AudioBufferList* outputData, const AudioTimeStamp* outputTime,
                                      void* clientData);
// The same type as the proc itself, so a proc added with DeviceAddIOProc can serve as its own ID
// where a parameter is called procOrID.
typedef AudioDeviceIOProc AudioDeviceIOProcID;

// Callers reach the entries by position, so their order and types must stay as they are; the first
// four slots follow the COM layout.
struct AudioHardwarePlugInInterface {
    void* _reserved;
    // On success the caller receives a reference that it must give back with Release.
    HRESULT (*QueryInterface)(void* self, REFIID iid, LPVOID* ppv);
    ULONG (*AddRef)(void* self);
    ULONG (*Release)(void* self);
    // For hosts or plug-ins of the first interface; InitializeWithObjectID takes its place when
    // the plug-in also has an object ID.
    OSStatus (*Initialize)(AudioHardwarePlugInRef self);
    OSStatus (*Teardown)(AudioHardwarePlugInRef self);
    OSStatus (*DeviceAddIOProc)(AudioHardwarePlugInRef self, AudioDeviceID device, AudioDeviceIOProc proc,
                                void* clientData);
    // Takes no client data: the proc alone identifies the registration.
    OSStatus (*DeviceRemoveIOProc)(AudioHardwarePlugInRef self, AudioDeviceID device, AudioDeviceIOProc proc);
    // A null proc keeps the device running without a callback. DeviceStop must be given the same
    // value to balance the call.
    OSStatus (*DeviceStart)(AudioHardwarePlugInRef self, AudioDeviceID device, AudioDeviceIOProcID procOrID);
    OSStatus (*DeviceStop)(AudioHardwarePlugInRef self, AudioDeviceID device, AudioDeviceIOProcID procOrID);
    OSStatus (*DeviceRead)(AudioHardwarePlugInRef self, AudioDeviceID device, const AudioTimeStamp* startTime,
                           AudioBufferList* data);
    OSStatus (*DeviceGetCurrentTime)(AudioHardwarePlugInRef self, AudioDeviceID device, AudioTimeStamp* time);
    // The flags of inTime say which fields are given, and on entry the flags of outTime say which
    // ones the caller wants.
    OSStatus (*DeviceTranslateTime)(AudioHardwarePlugInRef self, AudioDeviceID device,
                                    const AudioTimeStamp* inTime, AudioTimeStamp* outTime);
    // Channel 0 means the whole device and single channels count from 1; isInput picks the side.
    OSStatus (*DeviceGetPropertyInfo)(AudioHardwarePlugInRef self, AudioDeviceID device, UInt32 channel,
                                      Boolean isInput, AudioDevicePropertyID propertyID, UInt32* size,
                                      Boolean* writable);
    // The size is the buffer's capacity on entry and the number of bytes written on return.
    OSStatus (*DeviceGetProperty)(AudioHardwarePlugInRef self, AudioDeviceID device, UInt32 channel,
                                  Boolean isInput, AudioDevicePropertyID propertyID,
                                  UInt32* ioPropertyDataSize, void* outPropertyData);
    // A null time means that the change applies at once.
    OSStatus (*DeviceSetProperty)(AudioHardwarePlugInRef self, AudioDeviceID device,
                                  const AudioTimeStamp* when, UInt32 channel, Boolean isInput,
                                  AudioDevicePropertyID propertyID, UInt32 propertyDataSize,
                                  const void* propertyData);
    // Needs no isInput, unlike the device version, because a stream runs in one direction only.
    OSStatus (*StreamGetPropertyInfo)(AudioHardwarePlugInRef self, AudioStreamID stream, UInt32 channel,
                                      AudioDevicePropertyID propertyID, UInt32* size, Boolean* writable);
    OSStatus (*StreamGetProperty)(AudioHardwarePlugInRef self, AudioStreamID stream, UInt32 channel,
                                  AudioDevicePropertyID propertyID, UInt32* ioPropertyDataSize,
                                  void* outPropertyData);
    OSStatus (*StreamSetProperty)(AudioHardwarePlugInRef self, AudioStreamID stream,
                                  const AudioTimeStamp* when, UInt32 channel,
                                  AudioDevicePropertyID propertyID, UInt32 propertyDataSize,
                                  const void* propertyData);
    // The requested time is also an output: it receives the time at which IO really starts.
    OSStatus (*DeviceStartAtTime)(AudioHardwarePlugInRef self, AudioDeviceID device,
                                  AudioDeviceIOProcID procOrID, AudioTimeStamp* requestedStartTime,
                                  UInt32 flags);
    // Only adjusts the time to one the device can meet; it starts nothing.
    OSStatus (*DeviceGetNearestStartTime)(AudioHardwarePlugInRef self, AudioDeviceID device,
                                          AudioTimeStamp* requestedStartTime, UInt32 flags);
    OSStatus (*InitializeWithObjectID)(AudioHardwarePlugInRef self, AudioObjectID objectID);
    void (*ObjectShow)(AudioHardwarePlugInRef self, AudioObjectID objectID);
    // The address replaces the older channel and isInput pair: input channel 2 becomes the input
    // scope with element 2.
    Boolean (*ObjectHasProperty)(AudioHardwarePlugInRef self, AudioObjectID objectID,
                                 const AudioObjectPropertyAddress* address);
    OSStatus (*ObjectIsPropertySettable)(AudioHardwarePlugInRef self, AudioObjectID objectID,
                                         const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
    // The qualifier carries extra input that some selectors need, such as the UID to translate.
    // The size can depend on it, so pass the same qualifier when fetching the data.
    OSStatus (*ObjectGetPropertyDataSize)(AudioHardwarePlugInRef self, AudioObjectID objectID,
                                          const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                          const void* qualifierData, UInt32* outDataSize);
    OSStatus (*ObjectGetPropertyData)(AudioHardwarePlugInRef self, AudioObjectID objectID,
                                      const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                      const void* qualifierData, UInt32* ioDataSize, void* outData);
    OSStatus (*ObjectSetPropertyData)(AudioHardwarePlugInRef self, AudioObjectID objectID,
                                      const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                      const void* qualifierData, UInt32 dataSize, const void* data);
    // Unlike DeviceAddIOProc, this hands out an ID, so one proc can be registered several times
    // with different client data.
    OSStatus (*DeviceCreateIOProcID)(AudioHardwarePlugInRef self, AudioDeviceID device,
                                     AudioDeviceIOProc proc, void* clientData,
                                     AudioDeviceIOProcID* outProcID);
    OSStatus (*DeviceDestroyIOProcID)(AudioHardwarePlugInRef self, AudioDeviceID device,
                                      AudioDeviceIOProcID procID);
    // Slots 30 and 31, counted from 0, fill the table up to its fixed 32 entries.
    void* _reserved30;
    void* _reserved31;
};

// Catches an entry added or removed, 256 bytes being expected with 8-byte pointers, but not two
// entries that were swapped.
static_assert(sizeof(AudioHardwarePlugInInterface) == 32 * sizeof(void*));

// The host's side, which the audio hardware layer of the process provides.
OSStatus AudioHardwareClaimAudioDeviceID(AudioHardwarePlugInRef plugIn, AudioDeviceID* outDeviceID);
// Call this after the devices are ready to answer, since clients may ask for their properties as
// soon as they hear of them.
OSStatus AudioHardwareDevicesCreated(AudioHardwarePlugInRef plugIn, UInt32 numberDevices,
                                     const AudioDeviceID* devices);
// The IDs are invalid for clients afterwards, so this belongs at the end of a device's life.
OSStatus AudioHardwareDevicesDied(AudioHardwarePlugInRef plugIn, UInt32 numberDevices,
                                  const AudioDeviceID* devices);
// The owning device's ID is an input, so the device must be claimed before its streams.
OSStatus AudioHardwareClaimAudioStreamID(AudioHardwarePlugInRef plugIn, AudioDeviceID owningDevice,
                                         AudioStreamID* outStreamID);
OSStatus AudioHardwareStreamsCreated(AudioHardwarePlugInRef plugIn, AudioDeviceID owningDevice,
                                     UInt32 numberStreams, const AudioStreamID* streams);
OSStatus AudioHardwareStreamsDied(AudioHardwarePlugInRef plugIn, AudioDeviceID owningDevice,
                                  UInt32 numberStreams, const AudioStreamID* streams);
// Only reports that a value changed and does not carry it; clients read the new value back through
// the table.
OSStatus AudioHardwareDevicePropertyChanged(AudioHardwarePlugInRef plugIn, AudioDeviceID device,
                                            UInt32 channel, Boolean isInput,
                                            AudioDevicePropertyID propertyID);
OSStatus AudioHardwareStreamPropertyChanged(AudioHardwarePlugInRef plugIn, AudioDeviceID owningDevice,
                                            AudioStreamID stream, UInt32 channel,
                                            AudioDevicePropertyID propertyID);
// Reports several changed addresses of one object in a single call, in the newer form with scope
// and element.
OSStatus AudioObjectPropertiesChanged(AudioHardwarePlugInRef plugIn, AudioObjectID objectID,
                                      UInt32 numberAddresses, const AudioObjectPropertyAddress* addresses);
