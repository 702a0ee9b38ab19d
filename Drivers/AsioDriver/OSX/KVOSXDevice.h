// The HAL plug-in's audio device: one object per kernel-extension service,
// with one input and one output stream towards the host. It is its own
// kernel connection (DriverConnection), runs one IO thread (OSXUserThread),
// owns its property cells (PropertyItemHost) and compiles the CoreAudio
// device logic both plug-ins share as its own operations
// (QsAudioPluginClassCommons), with the HAL plug-in's variants declared here.
// It is reference counted (KVObject): the device manager's list, the plug-in
// object's list and every lookup hold a reference, and the last one to go
// ends it.
//
// Threads: init, closeDevice, onRemoveEvent and the kernel's state changes
// run on the main run loop; the IDs are read by host threads and changed on
// the main run loop (and by an ending IO thread), so they are atomic. The IO
// thread is the device's own. IOProc start, stop and removal, the IO
// thread's attach and the state changes that detach and prepare take the
// state spin lock (m_iStateLock); the IOProc list has its own short lock,
// and the IO thread calls a snapshot of it that holds a reference per
// entry. Memory the IO thread may be using in a pass (IO buffers, ring
// mappings) is replaced, never freed under it: the old blocks and mappings
// go when the thread is between passes.
#pragma once

#include <CoreAudio/CoreAudio.h>
#include <IOKit/IOKitLib.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "AudioIOBuffer.h"
#include "DriverConnection.h"
#include "KVCollection.h"
#include "KVIOTrace.h"
#include "KVObject.h"
#include "KVString.h"
#include "OSXUserThread.h"
#include "PropertyItem.h"
#include "QsAudioPluginClassCommons.h"
#include "Semaphore.h"
#include "TimestampFilter.h"

struct QS_StateChange;
class DeviceManagerClient;
class IOProcEntry;
class KVIORegistryPrefs;
class OSXAsioRegistry;
class OSXDeviceManager;

class KVOSXDevice : public KVObject,
                    public DriverConnection,
                    private OSXUserThread,
                    public PropertyItemHost,
                    public QsAudioPluginClassCommons<KVOSXDevice> {
  public:
    // The connection opens itself; reads the hog owner and chooses the
    // default buffer size from the host's client type.
    KVOSXDevice(AudioHardwarePlugInRef plugIn, DeviceManagerClient* client, io_service_t service,
                OSXDeviceManager* manager);
    ~KVOSXDevice() override;

    bool init();
    bool openDevice();
    bool isDeviceOpen() const;
    // The first configuration of the device, from the stored sample rate.
    bool usbConfigureDevice();
    // Detaches from the kernel's stream; with stopThread also ends the IO
    // thread (waiting at most 3 s) and forgets the IOProcs.
    void closeDevice(bool stopThread);
    // The service went: the manager removes the device now, or its IO
    // thread does as it ends.
    void onRemoveEvent();

    void setAudioIDs(AudioDeviceID device, AudioStreamID inputStream, AudioStreamID outputStream);
    AudioDeviceID getAudioDeviceID() const { return m_uDeviceID.load(); }
    AudioStreamID getInAudioStreamID() const { return m_uInStreamID.load(); }
    AudioStreamID getOutAudioStreamID() const { return m_uOutStreamID.load(); }

    // The general-interest notification the manager registered (0: none);
    // the device releases it.
    void setInterestNotification(io_object_t notification);
    static void ServiceInterestCallback(void* refCon, io_service_t service, uint32_t messageType,
                                        void* argument);

    OSXDeviceManager* getDeviceManager() const { return m_pDeviceManager; }
    DeviceManagerClient* getClient() const { return m_pClient; }
    AudioHardwarePlugInRef getPlugIn() const { return m_pPlugIn; }
    const KVString& getVendorName() const { return m_sVendorName; }
    const KVString& getDeviceName() const { return m_sDeviceName; }
    const KVString& getDeviceUID() const { return m_sDeviceUID; }
    SInt32 getHostKind() const { return m_iHostKind; }

    // Memory of a type, checked against the size it must have; null on
    // failure. unmapSharedMemory lets both rings go.
    void* mapSharedMemory(uint32_t type, uint32_t size);
    void unmapSharedMemory();

    // The IOProcs.
    bool addIOProc(AudioDeviceIOProc proc, void* clientData);
    bool removeIOProc(AudioDeviceIOProc proc);
    // Null when none was made.
    AudioDeviceIOProcID addIOProcID(AudioDeviceIOProc proc, void* clientData);
    bool removeIOProcID(AudioDeviceIOProcID procID);
    void setStartingStream(bool starting) { m_bStartingStream = starting; }
    bool isStartingStream() const { return m_bStartingStream; }
    bool onDeviceStartProcOrID(AudioDeviceIOProcID procOrID);
    bool onDeviceStopProcOrID(AudioDeviceIOProcID procOrID);
    OSStatus setStreamUsage(const AudioHardwareIOProcStreamUsage& usage, bool isInput);
    OSStatus getStreamUsage(AudioHardwareIOProcStreamUsage& usage, bool isInput);
    bool ioprocHasAttachedIn();
    bool ioprocHasAttachedOut();
    // The first start brings the kernel stream up, the last stop takes it
    // down; an entry's start and stop call it under the state lock.
    bool attachIOProc(bool attach);
    int countIOProcs();
    SInt32 startedIOProcs() const { return m_iStartedIOProcs.load(); }
    SInt32 nullIOProcStarts() const { return mNullIOProcStartStopCount; }
    OSStatus onDeviceGetCurrentTime(AudioTimeStamp* time);

    // The IO thread's pass: the nanoseconds to sleep after it.
    uint32_t onUSBProc(bool ioProcsRun);
    // Converts the input, calls every IOProc and mixes their output.
    void callIOProcs(uint64_t hostTime, uint32_t frames);
    const TimestampFilter& timing() const { return m_cTiming; }
    TimestampFilter& timing() { return m_cTiming; }
    // The list's number of buffers, channels and byte size, no data.
    OSStatus getStreamConfiguration(bool input, AudioBufferList* list);
    // A copy of a direction's IO buffer as it stands.
    AudioIOBuffer ioBuffer(bool input);
    uint32_t getOutputWriteAhead() const { return m_uOutputWriteAhead; }
    uint32_t getLatency(bool input) { return (input ? m_cInputLatency : m_cOutputLatency).getUInt32(); }
    bool codecInputFlag(int codec) const { return m_bCodecInput[codec ? 1 : 0]; }
    uint32_t getMixerMode() const { return m_uMixerMode; }
    SInt32 getHogProcess() const { return m_iHogProcess; }
    // A decibel value as the volume control's scalar position (0..1) in the
    // channel's range; the value itself when the control has no range.
    Float32 decibelsToScalar(bool input, uint32_t channel, Float32 dB);
    void setHogProcess(SInt32 pid) { m_iHogProcess = pid; }
    bool runningStreamFlag() const { return m_bRunningStream.load(); }
    bool runningSomewhereFlag() const { return m_bRunningSomewhere.load(); }
    UInt32 threadState() const { return m_uThreadState.load(); }
    uint32_t hardwareState() const;
    void setHardwareState(uint32_t state);

    // Reports (latency, format changes, running states).
    OSStatus devicePropertyChanged(AudioDevicePropertyID selector);
    void checkReportFormatChange(const AudioStreamBasicDescription& inputVirtual,
                                 const AudioStreamBasicDescription& outputVirtual,
                                 const AudioStreamBasicDescription& inputPhysical,
                                 const AudioStreamBasicDescription& outputPhysical);
    void checkRunningSomewhere();

    // The kernel's state changes.
    void onServiceInterestCallback(uint32_t messageType, const void* argument);

    // Kept with the class; nothing in the plug-in calls them.
    // A USB control request through the kernel (request 13): data goes out
    // for direction 0 and comes back for 0x80; at most 128 bytes.
    bool deviceRequest(uint32_t direction, uint32_t type, uint32_t recipient, uint8_t request, uint16_t value,
                       uint16_t index, uint32_t length, void* data);
    OSStatus doTranslateTime(const AudioTimeStamp* in, AudioTimeStamp* out);
    // The four current formats into the saved ones.
    void saveStreamFormats();
    bool isSystemOverload() const { return false; }
    // The kernel's limit of processes; 100 when it cannot be read.
    int get_kern_max_proc();

    // --- The device logic's host contract.
    using Trace = KVIOTrace;
    static constexpr uint32_t kInputRingType = 4;
    static constexpr uint32_t kOutputRingType = 5;
    static constexpr const char* kLogPrefix = "HAL: ";
    void logLine(int priority, const char* text);
    void updateLatencies();
    void updateSafetyOffsets() {}  // the HAL device has no safety offsets
    void checkRunningStream();
    void onPropertyChanged(PropertyItem* item) override;

    // --- The HAL plug-in's variants of the device logic.
    OSStatus getStreamFormats(bool input, AudioStreamBasicDescription* descriptions, uint32_t count,
                              bool physical, uint32_t channelCap);
    bool createIOBuffers();
    bool currentRateOnly() const;
    bool fullSpeedFallbackApplies() const { return !controlPanelHost(); }
    uint32_t physicalFormatID(bool input) const { return m_uFormatIDs[physicalSlot(input)]; }
    uint32_t physicalFormatFlags(bool input) const {
        return m_uFormatIDs[physicalSlot(input)] == kQsFormatAC3 ? 12 : 4;
    }
    uint32_t virtualFormatsPerChannelCount() const { return 2; }  // float and integer
    bool settingsWaitForStream() const { return !controlPanelHost(); }
    void setSettingsBegins();
    void setSettingsFailed();
    void setSettingsDone();
    OSStatus formatChangeRefusal(bool moreThanRate);
    const char* dataSourceNameSuffix() const { return ""; }

    // The contract's fields (the device logic reads and writes them by name).
    AudioSM* mpAudioSM_In;
    AudioSM* mpAudioSM_Out;
    PropertyItem m_cInputLatency;
    PropertyItem m_cOutputLatency;
    PropertyItem m_cBufferSize;
    uint32_t m_uDefaultBufferSize;
    uint32_t m_uPendingBufferSize;
    uint32_t m_uHardwareState;  // 0 idle, 1 prepared, 2 attached
    APIDeviceInfo m_cDeviceInfo;
    QsChannelSettings m_cTrueChannels;
    QsChannelSettings m_cReportedChannels;
    QsChannelSettings m_cRequestedChannels;
    uint32_t m_uPendingChangeDirection;
    uint32_t m_uFormatFlags[2];  // input, output
    uint32_t m_uFormatIDs[4];    // virtual input, virtual output, physical input, physical output
    int32_t m_iFormatReentrancy;
    OSXAsioRegistry* mpRegistry;

  private:
    void* threadRun() override;
    // The IO thread's attach of a prepared stream (under the state lock).
    void attachStream();
    // The state lock over the detach of a streaming device.
    void detachForChange(const char* line);
    void onNewConfiguration();
    void onCodecRegisterChanged(const QS_StateChange& change);
    void onUserConfigurationRead(bool mixerModeChange);
    void launchControlPanel();
    void recoverBrokenStream();
    // Request 35 with a sub-code; the reply's data words into `reply`.
    bool subCodeRequest(uint32_t subCode, void* reply, size_t size) {
        return QsAudioPluginClassCommons<KVOSXDevice>::deviceRequest(subCode, nullptr, 0, reply, size);
    }
    // The first entry whose address is `id` or whose proc is `proc` (either
    // may be null), with a reference for the caller; null when none.
    IOProcEntry* findIOProc(AudioDeviceIOProc proc, AudioDeviceIOProcID id);
    // Stops the entry and takes it out of the list (under the state lock).
    bool removeEntry(IOProcEntry* entry);
    // Finds the entry as findIOProc does and removes it; false when none.
    bool removeFound(AudioDeviceIOProc proc, AudioDeviceIOProcID id);
    void removeAllIOProcs();
    // Frees the IO buffers and unmaps the ring mappings that were replaced
    // while the IO thread might have used them.
    void releaseRetired();
    void callIOProcs(const AudioIOBuffer& in, const AudioIOBuffer& out, uint32_t frames);
    // Stops the IO thread and waits (at most 3 s) until it has let go of the
    // device; at once when it is not running or this is that thread.
    void stopIOThread();
    void releaseInterestNotification();
    bool controlPanelHost() const;
    // The election of the process that configures an unconfigured device,
    // and the wait for the configuration (init's step of it).
    void electAndWait(bool candidate, KVIOTrace& trace);
    // The device description from the kernel, 256 bytes per request.
    bool copyDeviceInfo(KVIOTrace& trace);
    // Other vendors' steps of init: the mixer values the configuring process
    // sends, and the mode query every process makes once the election is over.
    void initMixerValues(KVIOTrace& trace);
    void initChannelMode();
    // A mode's channel counts, where the description holds them.
    void setModeChannels(uint8_t inputs, uint8_t outputs);

    std::atomic<SInt32> m_iHogProcess;
    KVString m_sVendorName;
    KVString m_sDeviceName;
    KVString m_sDeviceUID;
    io_object_t m_uInterestNotification;
    std::atomic<bool> m_bRunningSomewhere;
    std::atomic<bool> m_bRunningStream;
    AudioStreamBasicDescription m_aSavedFormats[4];
    // The formats as they were when setSettings began.
    AudioStreamBasicDescription m_aFormatsBefore[4];
    KVIORegistryPrefs* m_pRegistryPrefs;
    bool m_bDeviceOpen;
    std::atomic<SInt32> m_iStartedIOProcs;
    SInt32 mNullIOProcStartStopCount;
    int m_iStateLock;  // the word of the IntSpinLock over IOProc start, stop and attach
    std::atomic<bool> m_bStartingStream;
    QsChannelSettings m_cIOProcSettingsA;
    QsChannelSettings m_cIOProcSettingsB;
    std::atomic<AudioDeviceID> m_uDeviceID;
    std::atomic<AudioStreamID> m_uInStreamID;
    std::atomic<AudioStreamID> m_uOutStreamID;
    Semaphore m_cTreadStartStopSemaphore;
    // 0 no IO thread, 1 remove the device when it ends, 2 running.
    std::atomic<UInt32> m_uThreadState;
    // The IO thread has not yet let go of the device.
    std::atomic<bool> m_bThreadAlive;
    std::atomic<thread_t> m_uIOThread;
    bool m_bRebuildBuffers;
    AudioHardwarePlugInRef m_pPlugIn;
    // The IO buffers; m_cBufferLock guards their replacement and the IO
    // thread's copy of them.
    AudioIOBuffer mAudioBufferIn;
    AudioIOBuffer mAudioBufferOut;
    std::mutex m_cBufferLock;
    RetiredBlocks m_cRetiredBlocks;
    // Ring mappings let go while the IO thread ran: unmapped between passes.
    std::mutex m_cRetiredMapsLock;
    std::vector<std::pair<uint32_t, vm_address_t>> m_aRetiredMaps;
    DeviceManagerClient* m_pClient;
    OSXDeviceManager* m_pDeviceManager;
    KVCollection m_cIOProcs;
    std::mutex m_cIOProcListLock;
    // The IO thread's copy of the list, each entry with a reference; only
    // the IO thread touches it.
    std::vector<IOProcEntry*> m_aIOProcSnapshot;
    TimestampFilter m_cTiming;
    int m_iTimingLock =
        0;  // IntSpinLock word: the IO thread's update of the timing against a host's read of it
    uint32_t m_uOutputWriteAhead;
    bool m_bCodecInput[2];
    uint32_t m_uMixerMode;
    SInt32 m_iHostKind;  // 13 Itch, 14 Serato DJ, 15 Pro Tools Express, 16 Traktor, 17 other
};

// Drops a looked-up device's reference when it goes out of scope.
class KVOSXDeviceHeld {
  public:
    explicit KVOSXDeviceHeld(KVOSXDevice* device) : m_device(device) {}
    ~KVOSXDeviceHeld() {
        if (m_device) m_device->decReferences();
    }
    KVOSXDeviceHeld(const KVOSXDeviceHeld&) = delete;
    KVOSXDeviceHeld& operator=(const KVOSXDeviceHeld&) = delete;
    KVOSXDevice* operator->() const { return m_device; }
    explicit operator bool() const { return m_device != nullptr; }
    KVOSXDevice* get() const { return m_device; }

  private:
    KVOSXDevice* m_device;
};

// Empties a list of devices under its lock; the list's references go only
// after the lock is let go, since a device's end closes its connection and
// waits for its thread.
void releaseAllDevices(KVCollection& devices, std::mutex& lock);
