// The HAL plug-in object behind the interface table: it owns the device
// manager, keeps the devices it announced to the host (one reference each),
// claims the host's object IDs for each device and its two streams, and turns
// the devices' reports into the host's property-change notifications. Every
// entry that names a device or a stream finds it with a reference taken and
// forwards to it or to the property handlers.
//
// Threads: the host calls the entries from any of its threads; devices come
// and go on the main run loop (or as an IO thread ends). The devices list
// takes its lock for each lookup and each change only; a found device lives
// by the reference the lookup took. Nothing is called on a device or the
// host while the lock is held.
#pragma once

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <mutex>
#include <type_traits>

#include "DeviceManagerClient.h"
#include "KVCollection.h"

class KVOSXDevice;
class OSXDeviceManager;

class KVAsioDriver;

// What the host holds: the address of `m_pInterface`. The owner beside it
// turns that reference back into the object.
struct KVAsioDriverRef {
    AudioHardwarePlugInInterface* m_pInterface;
    KVAsioDriver* m_pOwner;
};
static_assert(std::is_standard_layout_v<KVAsioDriverRef>);

class KVAsioDriver : public DeviceManagerClient {
  public:
    explicit KVAsioDriver(CFUUIDRef factoryID);
    ~KVAsioDriver() override;
    KVAsioDriver(const KVAsioDriver&) = delete;
    KVAsioDriver& operator=(const KVAsioDriver&) = delete;

    static KVAsioDriver* fromRef(const void* ref) {
        return ref ? static_cast<const KVAsioDriverRef*>(ref)->m_pOwner : nullptr;
    }
    AudioHardwarePlugInRef plugin() { return &m_cRef.m_pInterface; }
    AudioHardwarePlugInInterface* getInterface() const { return m_cRef.m_pInterface; }

    ULONG retain();
    ULONG release();

    OSStatus onInitialize(AudioObjectID objectID);
    OSStatus onInitializeWithObjectID(AudioObjectID objectID);
    OSStatus onTeardown();

    // With a reference for the caller, who drops it (decReferences); null
    // when none (an ID of 0 names no device).
    KVOSXDevice* getDeviceAndRetain(AudioDeviceID deviceID);
    KVOSXDevice* getDeviceAndRetainFromStreamID(AudioStreamID streamID);
    UInt32 getTimerThreadHandle();

    // Device entries.
    OSStatus onDeviceAddIOProc(AudioDeviceID device, AudioDeviceIOProc proc, void* clientData);
    OSStatus onDeviceRemoveIOProc(AudioDeviceID device, AudioDeviceIOProc proc);
    OSStatus onDeviceCreateIOProcID(AudioDeviceID device, AudioDeviceIOProc proc, void* clientData,
                                    AudioDeviceIOProcID* outID);
    OSStatus onDeviceDestroyIOProcID(AudioDeviceID device, AudioDeviceIOProcID procID);
    OSStatus onDeviceStartProcOrID(AudioDeviceID device, AudioDeviceIOProcID procOrID);
    OSStatus onDeviceStopProcOrID(AudioDeviceID device, AudioDeviceIOProcID procOrID);
    OSStatus onDeviceRead(AudioDeviceID device, const AudioTimeStamp* startTime, AudioBufferList* data);
    OSStatus onDeviceGetCurrentTime(AudioDeviceID device, AudioTimeStamp* outTime);
    OSStatus onDeviceTranslateTime(AudioDeviceID device, const AudioTimeStamp* inTime,
                                   AudioTimeStamp* outTime);
    OSStatus onDeviceStartAtTimeProcOrID(AudioDeviceID device, AudioDeviceIOProcID procOrID,
                                         AudioTimeStamp* requestedStartTime, UInt32 flags);
    OSStatus onDeviceGetNearestStartTime(AudioDeviceID device, AudioTimeStamp* requestedStartTime,
                                         UInt32 flags);

    // The property handlers of the devices and streams.
    OSStatus onDeviceGetPropertyInfo(AudioDeviceID device, UInt32 channel, bool isInput,
                                     AudioDevicePropertyID selector, UInt32* outSize, Boolean* outWritable);
    OSStatus onDeviceGetProperty(AudioDeviceID device, UInt32 channel, bool isInput,
                                 AudioDevicePropertyID selector, UInt32* ioSize, void* outData);
    OSStatus onDeviceSetProperty(AudioDeviceID device, const AudioTimeStamp* when, UInt32 channel,
                                 bool isInput, AudioDevicePropertyID selector, UInt32 size, const void* data);

    // Stream entries.
    OSStatus onStreamGetPropertyInfo(AudioStreamID stream, UInt32 channel, AudioDevicePropertyID selector,
                                     UInt32* outSize, Boolean* outWritable);
    OSStatus onStreamGetProperty(AudioStreamID stream, UInt32 channel, AudioDevicePropertyID selector,
                                 UInt32* ioSize, void* outData);
    OSStatus onStreamSetProperty(AudioStreamID stream, const AudioTimeStamp* when, UInt32 channel,
                                 AudioDevicePropertyID selector, UInt32 size, const void* data);

    // Object entries: the host's object-property calls on the same handlers.
    void onObjectShow(AudioObjectID object);
    Boolean onObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);
    OSStatus onObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        Boolean* outSettable);
    OSStatus onObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                         UInt32 qualifierSize, const void* qualifier, UInt32* outSize);
    OSStatus onObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                     UInt32 qualifierSize, const void* qualifier, UInt32* ioSize,
                                     void* outData);
    OSStatus onObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                     UInt32 qualifierSize, const void* qualifier, UInt32 size,
                                     const void* data);

    // DeviceManagerClient
    void deviceRemoved(KVOSXDevice* device) override;
    bool deviceAdded(KVOSXDevice* device) override;
    void onFramesizeChanged(KVOSXDevice* device) override;
    void onLatencyChanged(KVOSXDevice* device) override;
    void onFormatChanged(KVOSXDevice* device) override;
    void onFrequencyChanged(KVOSXDevice* device) override;
    void onVolumeChanged(KVOSXDevice* device) override;
    void onMuteChanged(KVOSXDevice* device) override;
    void onMonitorChanged(KVOSXDevice* device) override;
    void onDataSourceChanged(KVOSXDevice* device) override;
    void onDeviceStopped(KVOSXDevice* device) override;
    void onOtherClientAttached(KVOSXDevice* device, int clients, int slot) override;
    void onOtherClientDetached(KVOSXDevice* device, int clients) override;
    void onQS_StateChange(KVOSXDevice* device, QS_StateChange* change) override;

    OSXDeviceManager* getDeviceManager() const { return m_pDeviceManager; }

    // The ID of the first device whose UID is that text (0 when none);
    // nothing in the plug-in asks it.
    OSStatus getAudioDeviceIDFromUID(CFStringRef uid, AudioDeviceID* outDeviceID);

  private:
    // Hooks at the end of every read and write; they record nothing.
    void traceDeviceGetProperty(OSStatus, AudioDeviceID, UInt32, bool, AudioDevicePropertyID, const UInt32*,
                                const void*) {}
    void traceDeviceSetProperty(OSStatus, AudioDeviceID, const AudioTimeStamp*, UInt32, bool,
                                AudioDevicePropertyID, UInt32, const void*) {}
    // The devices list without the lock held by the caller.
    void addDevice(KVOSXDevice* device);
    void removeDeviceFromList(KVOSXDevice* device);
    void dropAllDevices();
    // Which device and direction an object call names.
    enum class ObjectCall {
        HasProperty,
        IsPropertySettable,
        GetPropertyDataSize,
        GetPropertyData,
        SetPropertyData
    };
    OSStatus findObject(ObjectCall call, AudioObjectID object, const AudioObjectPropertyAddress* address,
                        UInt32 qualifierSize, const void* qualifier, KVOSXDevice*& device, bool& isInput);
    OSStatus objectPropertyInfo(ObjectCall call, AudioObjectID object,
                                const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                const void* qualifier, UInt32* outSize, Boolean* outSettable);

    KVCollection m_cDevices;
    KVAsioDriverRef m_cRef;
    std::atomic<UInt32> m_uRefCount;
    CFUUIDRef m_pFactoryID;
    OSXDeviceManager* m_pDeviceManager;
    std::mutex m_devicesLock;
};

// Copies a text into a sized buffer: cut and terminated within a smaller
// size (which stays), else whole with its terminator (the size becomes its
// length + 1). Nothing without a text, a buffer or a size.
void copyStringToTarget(const char* source, void* target, UInt32* size);

// The request-failure line of the property handlers: the plug-in object
// CreateAudio made last, the text and the selector's four characters.
void tracerequest(const char* text, UInt32 selector);

// The plug-in object CreateAudio made last (printed only).
extern KVAsioDriver* ptrAsioPluginID;
// The reference of the plug-in object constructed last.
extern AudioHardwarePlugInRef theAudioHardwarePlugInRef;
AudioHardwarePlugInRef getplugin();

// The bundle's factory.
extern "C" void* CreateAudio(CFAllocatorRef allocator, CFUUIDRef requestedTypeUUID);
