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
// Not written yet, and journaled through KVHALPending until they are: the IO
// thread's stream passes, the IOProcs, the IO buffers, the latencies and
// format-change reports, and the kernel's state changes.
//
// Threads: init, closeDevice and onRemoveEvent run on the main run loop; the
// IDs are read by host threads and changed on the main run loop (and by an
// ending IO thread), so they are atomic. The IO thread is the device's own.
#pragma once

#include <CoreAudio/CoreAudio.h>
#include <IOKit/IOKitLib.h>

#include <atomic>

#include "DriverConnection.h"
#include "KVIOTrace.h"
#include "KVObject.h"
#include "KVString.h"
#include "OSXUserThread.h"
#include "PropertyItem.h"
#include "QsAudioPluginClassCommons.h"
#include "Semaphore.h"

class DeviceManagerClient;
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
    OSStatus onDeviceGetCurrentTime(AudioTimeStamp* time);

    // Kept with the class; nothing in the plug-in calls them.
    // A USB control request through the kernel (request 13): data goes out
    // for direction 0 and comes back for 0x80; at most 128 bytes.
    bool deviceRequest(uint32_t direction, uint32_t type, uint32_t recipient, uint8_t request, uint16_t value,
                       uint16_t index, uint32_t length, void* data);
    OSStatus doTranslateTime(const AudioTimeStamp* in, AudioTimeStamp* out);
    // The four current formats into the saved ones.
    void saveStreamFormats();
    bool isSystemOverload() const { return false; }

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

    SInt32 m_iHogProcess;
    KVString m_sVendorName;
    KVString m_sDeviceName;
    KVString m_sDeviceUID;
    io_object_t m_uInterestNotification;
    bool m_bRunningSomewhere;
    bool m_bRunningStream;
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
    AudioHardwarePlugInRef m_pPlugIn;
    DeviceManagerClient* m_pClient;
    OSXDeviceManager* m_pDeviceManager;
    uint32_t m_uOutputWriteAhead;
    SInt32 m_iHostKind;  // 13 Itch, 14 Serato DJ, 15 Pro Tools Express, 16 Traktor, 17 other
};
