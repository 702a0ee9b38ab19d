// The bundle's factory and the interface table the host calls: each entry
// turns its reference back into the plug-in object and calls its operation.
#include <sys/sysctl.h>
#include <syslog.h>
#include <unistd.h>

#include "DbgPrint.h"
#include "KVAsioDriver.h"
#include "KVIOTrace.h"
#include "OSXDeviceManager.h"

// The factory the bundle's Info.plist names for the HAL plug-in type:
// 3E9A1C57-2B84-4D6F-9A31-C70E5B28D4A9.
#define kKVAsioDriverFactoryID                                                                          \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x3E, 0x9A, 0x1C, 0x57, 0x2B, 0x84, 0x4D, 0x6F, 0x9A, 0x31, \
                                   0xC7, 0x0E, 0x5B, 0x28, 0xD4, 0xA9)

// Declared ahead because AudioDriverQueryInterface takes its reference through the table, which
// can only be defined after the entries it lists. Control starts in CreateAudio, which builds a
// plug-in object and returns the address of its table pointer. The host then calls through the
// table, passing that address back as `ref`, and the entry forwards its arguments to the object
// and returns the object's result. The entries have internal linkage, so the table is the only way
// other code reaches them, and they keep no state of their own.
extern AudioHardwarePlugInInterface AudioHardwarePlugInInterfaceFtbl;

namespace {

// Works because plugin() gives out the address of the first member of a standard-layout
// KVAsioDriverRef, which is also the address of the struct, so fromRef can cast it back and read
// the owner beside it. `ref` must therefore be a value plugin() returned; a null one yields a null
// object, and the entries use the result without testing it.
KVAsioDriver* self(const void* ref) {
    return KVAsioDriver::fromRef(ref);
}

// One table serves all the interface IDs accepted here, so a successful query returns the same
// `ref` whichever ID was asked, with one more reference that the caller must release. An unknown
// ID gives a null `*out`, E_NOINTERFACE and no reference.
HRESULT AudioDriverQueryInterface(void* ref, REFIID iid, LPVOID* out) {
    KVIOTrace trace("AudioDriverQueryInterface", 0);
    // The ID arrives as raw bytes, while CFEqual compares CFUUID objects, so one is created here.
    // This function owns it and releases it after the search.
    CFUUIDRef asked = CFUUIDCreateFromUUIDBytes(nullptr, iid);
    // Only the first 6 of the ID's 16 bytes are traced; the match below compares the whole ID.
    const UInt8 bytes[6] = {iid.byte0, iid.byte1, iid.byte2, iid.byte3, iid.byte4, iid.byte5};
    for (UInt8 b : bytes) trace.trace("..", int(b));
    // The IDs are CoreFoundation constants that are not owned here, so they are never released.
    // They differ from each other, so the order of the rows does not change the result. The name
    // is used for the trace only.
    const struct {
        CFUUIDRef id;
        const char* name;
    } known[] = {
        {kAudioHardwarePlugInInterface4ID, "kAudioHardwarePlugInInterface4ID"},
        {kAudioHardwarePlugInInterface3ID, "kAudioHardwarePlugInInterface3ID"},
        {kAudioHardwarePlugInInterface2ID, "kAudioHardwarePlugInInterface2ID"},
        {kAudioHardwarePlugInInterfaceID, "kAudioHardwarePlugInInterfaceID"},
        {kAudioHardwarePlugInTypeID, "kAudioHardwarePlugInTypeID"},
        {IUnknownUUID, "IUnknownUUID"},
    };
    // Stays the answer unless a row matches, which also covers an ID object that could not be
    // created: every row is then skipped.
    HRESULT result = E_NOINTERFACE;
    for (const auto& k : known) {
        if (!asked || !CFEqual(asked, k.id)) continue;
        trace.trace(k.name);
        result = S_OK;
        break;
    }
    // Released before the returns below, so that each of them leaves nothing behind. CFRelease
    // must not be given null, hence the test.
    if (asked) CFRelease(asked);
    // Comes before AddRef, so a caller with nowhere to store the pointer does not leave a
    // reference that nobody could release. It wins over the search result: a known ID with a null
    // `out` still gives E_POINTER.
    if (!out) return E_POINTER;
    if (result == S_OK) {
        // The reference is counted before the pointer is handed out, since the caller's copy is a
        // reference of its own. The call goes through the table because AudioDriverAddRef is
        // defined further down.
        AudioHardwarePlugInInterfaceFtbl.AddRef(ref);
        *out = ref;
    } else {
        trace.trace("unknown interface");
        *out = nullptr;
    }
    return result;
}

ULONG AudioDriverAddRef(void* ref) {
    KVIOTrace trace("AudioDriverAddRef", 0);
    return self(ref)->retain();
}

// Each call gives back one reference, taken by AddRef or by a successful query. A caller must not
// use `ref` after giving back its last one.
ULONG AudioDriverRelease(void* ref) {
    KVIOTrace trace("AudioDriverRelease", 0);
    return self(ref)->release();
}

// This form of the call carries no object ID, so 0, the host's unknown object, is passed on.
// AudioDriverInitializeWithObjectID is the form that passes the ID the host chose.
OSStatus AudioDriverInitialize(AudioHardwarePlugInRef ref) {
    KVIOTrace trace("AudioDriverInitialize", 0);
    return self(ref)->onInitialize(0);
}

OSStatus AudioDriverTeardown(AudioHardwarePlugInRef ref) {
    KVIOTrace trace("AudioDriverTeardown", 0);
    return self(ref)->onTeardown();
}

OSStatus AudioDriverDeviceAddIOProc(AudioHardwarePlugInRef ref, AudioDeviceID device, AudioDeviceIOProc proc,
                                    void* clientData) {
    return self(ref)->onDeviceAddIOProc(device, proc, clientData);
}

OSStatus AudioDriverDeviceRemoveIOProc(AudioHardwarePlugInRef ref, AudioDeviceID device,
                                       AudioDeviceIOProc proc) {
    return self(ref)->onDeviceRemoveIOProc(device, proc);
}

// The host's types for an IO proc and an IO proc ID are the same pointer type, so `procOrID` may
// be either one. It is passed on as it came, and telling the two apart is left to the object.
OSStatus AudioDriverDeviceStart(AudioHardwarePlugInRef ref, AudioDeviceID device,
                                AudioDeviceIOProcID procOrID) {
    return self(ref)->onDeviceStartProcOrID(device, procOrID);
}

OSStatus AudioDriverDeviceStop(AudioHardwarePlugInRef ref, AudioDeviceID device,
                               AudioDeviceIOProcID procOrID) {
    return self(ref)->onDeviceStopProcOrID(device, procOrID);
}

OSStatus AudioDriverDeviceRead(AudioHardwarePlugInRef ref, AudioDeviceID device,
                               const AudioTimeStamp* startTime, AudioBufferList* data) {
    KVIOTrace trace("AudioDriverDeviceRead", 0);
    return self(ref)->onDeviceRead(device, startTime, data);
}

OSStatus AudioDriverDeviceGetCurrentTime(AudioHardwarePlugInRef ref, AudioDeviceID device,
                                         AudioTimeStamp* time) {
    return self(ref)->onDeviceGetCurrentTime(device, time);
}

OSStatus AudioDriverDeviceTranslateTime(AudioHardwarePlugInRef ref, AudioDeviceID device,
                                        const AudioTimeStamp* inTime, AudioTimeStamp* outTime) {
    return self(ref)->onDeviceTranslateTime(device, inTime, outTime);
}

// `isInput` is the host's one-byte Boolean and becomes a C++ bool on the way, so any nonzero
// value, 2 for example, arrives as true.
OSStatus AudioDriverDeviceGetPropertyInfo(AudioHardwarePlugInRef ref, AudioDeviceID device, UInt32 channel,
                                          Boolean isInput, AudioDevicePropertyID propertyID, UInt32* size,
                                          Boolean* writable) {
    return self(ref)->onDeviceGetPropertyInfo(device, channel, isInput, propertyID, size, writable);
}

// `ioSize` is passed by pointer because it works both ways: the room in `outData` on entry, the
// size of the data on return.
OSStatus AudioDriverDeviceGetProperty(AudioHardwarePlugInRef ref, AudioDeviceID device, UInt32 channel,
                                      Boolean isInput, AudioDevicePropertyID propertyID, UInt32* ioSize,
                                      void* outData) {
    return self(ref)->onDeviceGetProperty(device, channel, isInput, propertyID, ioSize, outData);
}

OSStatus AudioDriverDeviceSetProperty(AudioHardwarePlugInRef ref, AudioDeviceID device,
                                      const AudioTimeStamp* when, UInt32 channel, Boolean isInput,
                                      AudioDevicePropertyID propertyID, UInt32 size, const void* data) {
    KVIOTrace trace("AudioDriverDeviceSetProperty", 0);
    return self(ref)->onDeviceSetProperty(device, when, channel, isInput, propertyID, size, data);
}

// The stream entries take no direction, unlike the device ones; the stream ID has to be enough to
// find both the device and its side.
OSStatus AudioDriverStreamGetPropertyInfo(AudioHardwarePlugInRef ref, AudioStreamID stream, UInt32 channel,
                                          AudioDevicePropertyID propertyID, UInt32* size, Boolean* writable) {
    KVIOTrace trace("AudioDriverStreamGetPropertyInfo", 0);
    return self(ref)->onStreamGetPropertyInfo(stream, channel, propertyID, size, writable);
}

OSStatus AudioDriverStreamGetProperty(AudioHardwarePlugInRef ref, AudioStreamID stream, UInt32 channel,
                                      AudioDevicePropertyID propertyID, UInt32* ioSize, void* outData) {
    KVIOTrace trace("AudioDriverStreamGetProperty", 0);
    return self(ref)->onStreamGetProperty(stream, channel, propertyID, ioSize, outData);
}

OSStatus AudioDriverStreamSetProperty(AudioHardwarePlugInRef ref, AudioStreamID stream,
                                      const AudioTimeStamp* when, UInt32 channel,
                                      AudioDevicePropertyID propertyID, UInt32 size, const void* data) {
    KVIOTrace trace("AudioDriverStreamSetProperty", 0);
    return self(ref)->onStreamSetProperty(stream, when, channel, propertyID, size, data);
}

// `requestedStartTime` is not const: the same record carries the request in and can carry an
// adjusted time back, so the caller's own pointer is passed on and not a copy.
OSStatus AudioDriverDeviceStartAtTime(AudioHardwarePlugInRef ref, AudioDeviceID device,
                                      AudioDeviceIOProcID procOrID, AudioTimeStamp* requestedStartTime,
                                      UInt32 flags) {
    KVIOTrace trace("AudioDriverDeviceStartAtTime", 0);
    return self(ref)->onDeviceStartAtTimeProcOrID(device, procOrID, requestedStartTime, flags);
}

OSStatus AudioDriverDeviceGetNearestStartTime(AudioHardwarePlugInRef ref, AudioDeviceID device,
                                              AudioTimeStamp* requestedStartTime, UInt32 flags) {
    KVIOTrace trace("AudioDriverDeviceGetNearestStartTime", 0);
    return self(ref)->onDeviceGetNearestStartTime(device, requestedStartTime, flags);
}

OSStatus AudioDriverInitializeWithObjectID(AudioHardwarePlugInRef ref, AudioObjectID objectID) {
    KVIOTrace trace("AudioDriverInitializeWithObjectID", 0);
    return self(ref)->onInitializeWithObjectID(objectID);
}

void AudioDriverObjectShow(AudioHardwarePlugInRef ref, AudioObjectID objectID) {
    KVIOTrace trace("AudioDriverObjectShow", 0);
    self(ref)->onObjectShow(objectID);
}

Boolean AudioDriverObjectHasProperty(AudioHardwarePlugInRef ref, AudioObjectID objectID,
                                     const AudioObjectPropertyAddress* address) {
    return self(ref)->onObjectHasProperty(objectID, address);
}

OSStatus AudioDriverObjectIsPropertySettable(AudioHardwarePlugInRef ref, AudioObjectID objectID,
                                             const AudioObjectPropertyAddress* address,
                                             Boolean* outIsSettable) {
    return self(ref)->onObjectIsPropertySettable(objectID, address, outIsSettable);
}

// The qualifier is passed here as well as in the read itself, because the size of a property's
// data can depend on it. A caller should give both calls the same qualifier.
OSStatus AudioDriverObjectGetPropertyDataSize(AudioHardwarePlugInRef ref, AudioObjectID objectID,
                                              const AudioObjectPropertyAddress* address,
                                              UInt32 qualifierDataSize, const void* qualifierData,
                                              UInt32* outDataSize) {
    return self(ref)->onObjectGetPropertyDataSize(objectID, address, qualifierDataSize, qualifierData,
                                                  outDataSize);
}

OSStatus AudioDriverObjectGetPropertyData(AudioHardwarePlugInRef ref, AudioObjectID objectID,
                                          const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                          const void* qualifierData, UInt32* ioDataSize, void* outData) {
    return self(ref)->onObjectGetPropertyData(objectID, address, qualifierDataSize, qualifierData, ioDataSize,
                                              outData);
}

OSStatus AudioDriverObjectSetPropertyData(AudioHardwarePlugInRef ref, AudioObjectID objectID,
                                          const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                          const void* qualifierData, UInt32 dataSize, const void* data) {
    return self(ref)->onObjectSetPropertyData(objectID, address, qualifierDataSize, qualifierData, dataSize,
                                              data);
}

// The ID stored in `outProcID` is what the host later passes to start, stop and
// AudioDriverDeviceDestroyIOProcID.
OSStatus AudioDriverDeviceCreateIOProcID(AudioHardwarePlugInRef ref, AudioDeviceID device,
                                         AudioDeviceIOProc proc, void* clientData,
                                         AudioDeviceIOProcID* outProcID) {
    return self(ref)->onDeviceCreateIOProcID(device, proc, clientData, outProcID);
}

OSStatus AudioDriverDeviceDestroyIOProcID(AudioHardwarePlugInRef ref, AudioDeviceID device,
                                          AudioDeviceIOProcID procID) {
    return self(ref)->onDeviceDestroyIOProcID(device, procID);
}

}  // namespace

// In the host's order; never changed.
AudioHardwarePlugInInterface AudioHardwarePlugInInterfaceFtbl = {
    nullptr,
    AudioDriverQueryInterface,
    AudioDriverAddRef,
    AudioDriverRelease,
    AudioDriverInitialize,
    AudioDriverTeardown,
    AudioDriverDeviceAddIOProc,
    AudioDriverDeviceRemoveIOProc,
    AudioDriverDeviceStart,
    AudioDriverDeviceStop,
    AudioDriverDeviceRead,
    AudioDriverDeviceGetCurrentTime,
    AudioDriverDeviceTranslateTime,
    AudioDriverDeviceGetPropertyInfo,
    AudioDriverDeviceGetProperty,
    AudioDriverDeviceSetProperty,
    AudioDriverStreamGetPropertyInfo,
    AudioDriverStreamGetProperty,
    AudioDriverStreamSetProperty,
    AudioDriverDeviceStartAtTime,
    AudioDriverDeviceGetNearestStartTime,
    AudioDriverInitializeWithObjectID,
    AudioDriverObjectShow,
    AudioDriverObjectHasProperty,
    AudioDriverObjectIsPropertySettable,
    AudioDriverObjectGetPropertyDataSize,
    AudioDriverObjectGetPropertyData,
    AudioDriverObjectSetPropertyData,
    AudioDriverDeviceCreateIOProcID,
    AudioDriverDeviceDestroyIOProcID,
    nullptr,
    nullptr,
};

// C linkage and default visibility keep the plain name exported, so the bundle loader can find the
// factory by name. The allocator is ignored, since the object is made with new. Each successful
// call makes a separate plug-in object, and null is returned for a null or different type or when
// the process name cannot be read.
extern "C" __attribute__((visibility("default"))) void* CreateAudio(CFAllocatorRef,
                                                                    CFUUIDRef requestedTypeUUID) {
    KVIOTrace trace("-CreateAudio", 0);
    syslog(LOG_WARNING, "Enter CreateAudio\n");
    if (requestedTypeUUID && CFEqual(requestedTypeUUID, kAudioHardwarePlugInTypeID)) {
        // MAXCOMLEN is 16, so the buffer holds 17 bytes: a name of up to 16 characters and its
        // terminator.
        char name[MAXCOMLEN + 1];
        // The lookup is a condition and not only a source for the log: without a name no object is
        // made.
        if (GetProcessNameFromPID(getpid(), name)) {
            DbgPrint("HAL: %s %s\n", "CreateAudio: CurrentprocessName is", name);
            DbgPrint("HAL: %s %s\n", "CreateAudio: connect to kernel class", "KVKernelDeviceTEMBRAORVEX");
            syslog(LOG_WARNING, "CreateAudio: CurrentprocessName %s %s\n", name, "KVKernelDeviceTEMBRAORVEX");
            auto* driver = new KVAsioDriver(kKVAsioDriverFactoryID);
            // A later successful call overwrites this, so it names the newest object only. It is
            // set before the host receives the reference and can call any entry.
            ptrAsioPluginID = driver;
            // Returns the address of the table pointer and not `driver` itself. The class has
            // virtual functions, so the object's own address would not lead the host to the
            // interface table.
            return driver->plugin();
        }
        DbgPrint("HAL: %s\n", "CreateAudio: No process dectected");
        syslog(LOG_WARNING, "No process dectected\n");
    }
    // Reached both for a wrong type and for a failed name lookup; in the second case the log holds
    // the more specific line just before this one.
    syslog(LOG_WARNING, "CreateAudio failed\n");
    return nullptr;
}
