// The Audio Server device: one object per kernel service of the class
// KVKernelDeviceTEMBRAORVEX. It opens the service's Audio Server connection
// (type 3), maps the driver block and both audio rings, copies the device's
// capability block, takes part in the configuration election, and answers
// the host for itself, its two streams and its six controls. The shared
// CoreAudio device logic is compiled in (QsAudioPluginClassCommons); this
// class supplies the host fields and hooks that logic reads, which is why
// they are public.
//
// Locks, outermost first: "Device Lifecycle" (Activate, InitComplete, the
// kernel's messages and Deactivate: a removal waits until the activation has
// finished or given up), "Device State" (start, stop, configuration and the
// reads that must not see a configuration half done), "Device IO" (the zero
// time stamp, the reads and writes of the IO cycle), "Device Attach Detach"
// (Deactivate only); the request lock serialises every use of the one
// request block. The host's IO thread takes only "Device IO". The driver
// block and the rings change only under both "Device State" and "Device IO"
// (see QsAudioPluginClassCommons.h), so whoever holds one of them sees no
// mapping go.
#pragma once

#include "QsASPlugInIOKitObject.h"
#include "QsASPlugInObject.h"
#include "QsIORegistryPrefs.h"
#include "QsStoragePrefs.h"

#include <CAMutex.h>
#include <CAVolumeCurve.h>
#include <KVIOTrace.h>
#include <PropertyItem.h>
#include <QS_StateChange.h>
#include <QsAudioPluginClassCommons.h>

#include <atomic>

class OSXAsioRegistry;

class QsASPlugInDevice : public QsASPlugInObject,
                         public PropertyItemHost,
                         public QsIORegistryPrefs,
                         public QsStoragePrefs,
                         public QsAudioPluginClassCommons<QsASPlugInDevice> {
  public:
    static constexpr AudioClassID kClassID = kAudioDeviceClassID;
    static constexpr int kNumberSubObjects = 8;
    // The host contract's constants.
    using Trace = KVIOTrace;
    static constexpr uint32_t kInputRingType = 6;
    static constexpr uint32_t kOutputRingType = 7;
    static constexpr const char* kLogPrefix = "AudioServer: ";

    static constexpr uint32_t kUserClientType = 3;
    static constexpr uint32_t kDriverBlockType = 1;
    static constexpr uint32_t kWriteAheadAtInit = 880;
    static constexpr uint32_t kDefaultBufferSize = 256;
    // Attach waits of _HW_StartIO: this many sleeps of this many microseconds.
    static constexpr int kAttachWaits = 11;
    static constexpr uint32_t kAttachWaitUs = 5000;
    // An input shortfall: reads tried, and the sleep between them.
    static constexpr int kInputAttempts = 5;
    static constexpr uint32_t kInputRetryUs = 500;
    // Rounds of the zero-time-stamp read before it takes the last pair.
    static constexpr int kZeroTimeStampRounds = 8;

    // Takes over the caller's reference to the service; reads its UID and
    // draws the eight sub-object IDs.
    QsASPlugInDevice(AudioObjectID objectID, io_object_t service);
    ~QsASPlugInDevice() override;

    // --- Lifecycle (the plug-in object's context: a host thread or the
    // plug-in's notification queue, without the plug-in mutex). A device
    // deactivated once is removed for good: an activation under way gives
    // up at its next step and nothing marks it active again.
    void Activate() override;
    void Deactivate() override;
    // Completes the initialisation of a configured device whose activation
    // went through; false when it did not (or the device was removed).
    bool InitComplete();
    bool IsReady() const { return mReady; }

    // --- Properties (any host thread).
    bool HasProperty(AudioObjectID objectID, pid_t clientPID,
                     const AudioObjectPropertyAddress& address) const override;
    bool IsPropertySettable(AudioObjectID objectID, pid_t clientPID,
                            const AudioObjectPropertyAddress& address) const override;
    UInt32 GetPropertyDataSize(AudioObjectID objectID, pid_t clientPID,
                               const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                               const void* qualifierData) const override;
    void GetPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress& address,
                         UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                         UInt32& outDataSize, void* outData) const override;
    // Writes: some at once under "Device State", the configuration changes
    // as a request to the host (performed later by PerformConfigChange).
    void SetPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress& address,
                         UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                         const void* data) override;
    void onPropertyChanged(PropertyItem* item) override;

    // --- Custom properties ('Qs..'): the value of a read into out (at least
    // the property's size), its size; a write with its data. Failures throw.
    UInt32 customPropertyData(AudioObjectPropertySelector selector, UInt32 dataSize, void* out);
    void setCustomPropertyData(AudioObjectPropertySelector selector, UInt32 dataSize, const void* data);
    // The twenty {selector, 'plst', 0} entries when the buffer holds them all
    // (the size written), else 0.
    static UInt32 customPropertyList(UInt32 dataSize, void* out);
    static constexpr UInt32 kNumberCustomProperties = 20;

    // A message of the service: a state change with its record (36 bytes,
    // checked by the caller), or a system power message with none. Runs on
    // the plug-in's notification queue.
    void PropertyNotificationHandler(UInt32 messageType, const QS_StateChange* change);

    // The device's UID with a reference for the caller (null when the service
    // had none).
    CFStringRef CopyDeviceUID() const;
    // The service's "deviceUID" registry property, for the caller, or null.
    static CFStringRef HW_CopyDeviceUID(io_object_t service);
    const QsASPlugInIOKitObject& GetIOKitObject() const { return mIOKitObject; }

    // 0 rings not prepared, 1 prepared, 2 attached to the kernel stream.
    UInt32 getDeviceState() const { return m_uHardwareState; }
    AudioObjectID GetSubObjectID(int index) const { return mSubObjectIDs[index]; }

    // --- The IO cycle. StartIO and StopIO on the host's control threads,
    // the rest on its real-time IO thread; failures are thrown as statuses.
    void StartIO();
    void StopIO();
    void GetZeroTimeStamp(Float64& outSampleTime, UInt64& outHostTime, UInt64& outSeed);
    void WillDoIOOperation(UInt32 operationID, bool& outWillDo, bool& outWillDoInPlace) const;
    void BeginIOOperation(UInt32 operationID, UInt32 bufferFrameSize,
                          const AudioServerPlugInIOCycleInfo& cycle);
    OSStatus DoIOOperation(AudioObjectID streamID, UInt32 operationID, UInt32 bufferFrameSize,
                           const AudioServerPlugInIOCycleInfo& cycle, void* mainBuffer,
                           void* secondaryBuffer);
    void EndIOOperation(UInt32 operationID, UInt32 bufferFrameSize,
                        const AudioServerPlugInIOCycleInfo& cycle);
    OSStatus ReadInputData(UInt32 frames, Float64 sampleTime, void* buffer);
    OSStatus WriteOutputData(UInt32 frames, Float64 sampleTime, void* buffer);
    // Nothing calls these two: a re-attach without the wait, and request 42.
    void RestartIO();
    bool _HW_StreamingStarted();

    // On the host's thread, with its IO stopped; under "Device State", then
    // "Device IO".
    void PerformConfigChange(UInt64 action, void* changeInfo);
    void AbortConfigChange(UInt64 action, void* changeInfo);
    // Adopts the configuration the driver block holds.
    void handleNewConfig();
    // Tells the host which properties a change of the physical formats
    // touched.
    void checkReportFormatChange(const AudioStreamBasicDescription& oldInputVirtual,
                                 const AudioStreamBasicDescription& oldOutputVirtual,
                                 const AudioStreamBasicDescription& oldInputPhysical,
                                 const AudioStreamBasicDescription& oldOutputPhysical);
    void checkRunningSomewhere();

    // The configuration-change actions.
    enum ConfigAction : UInt64 {
        QsConfigWakeUp = 0,
        QsConfigChangeSampleRate = 1,
        QsConfigChangePhysicalFormat = 2,
        QsConfigChangePhysicalFormat2 = 3,
        QsConfigChangeNewConfig = 4,
        QsConfigChangeMixerMode = 5,
        QsConfigChangeInputDataSource = 6,
        QsConfigChangeOutputDataSource = 7,
        QsConfigChangeDigitalOutMode = 8,
        QsConfigChangeClockSource = 9,
        QsConfigFirmwareUpdateRemoval = 10,
    };

    // --- Kernel connection.
    bool _HW_Open();
    void _HW_Close();
    UInt64 _HW_GetUserClassID();
    UInt64 _HW_GetSampleRate();
    void _HW_UnMapMemory(void* address, uint32_t type);
    // Request 41, then the driver block's copy of the input history.
    bool readTimeStamps();
    // Up to `capacity` of the copied (sample position, host time) pairs,
    // oldest first; their number.
    uint32_t copyTimeStampPairs(uint32_t* positions, uint64_t* hostTimes, uint32_t capacity) const;

    // --- Hooks of the shared device logic.
    bool callDriver(int32_t request);
    void* mapSharedMemory(uint32_t type, uint32_t size);
    void unmapSharedMemory();
    void usbConfigureDevice();
    void updateLatencies();
    void updateSafetyOffsets();
    void checkRunningStream();
    void logLine(int priority, const char* text);

    // --- Latency and safety offsets, in frames.
    UInt32 getLatency(bool input) const;
    UInt32 getSafetyOffset(bool input) const;
    UInt32 getWriteAheadFrames() const { return mWriteAheadFrames; }
    UInt32 getZeroTimeStampPeriod() const { return mZeroTimeStampPeriod; }

    // --- Small helpers of the Part's interface.
    // The 16-character command name of the process into buffer[17].
    static bool GetProcessNameFromPID(pid_t pid, char* buffer);
    // What the asking client is, from its process name (15: nothing known);
    // the classes with a name are trace lines of the asking read's scope.
    static int clientClassOf(pid_t pid, const KVIOTrace* trace);
    static float volFromUInt(UInt32 value);
    void AddDeviceClient(const AudioServerPlugInClientInfo* clientInfo);
    void RemoveDeviceClient(const AudioServerPlugInClientInfo* clientInfo);

    struct IOStatistics {
        double mLastInputSampleTime, mLastOutputSampleTime, mLastInputFrames, mLastOutputFrames;
        uint32_t mOutputUnderruns, mOutputOverloads, mInputUnderruns, mInputOverloads;
        uint64_t mReadCycles, mWriteCycles;
    };
    const IOStatistics& statistics() const { return mStats; }

    // The record whose address accompanies every configuration-change
    // request: the direction, then the change's value (a 64-bit rate, a
    // 32-bit item or clock source, or a 40-byte stream description).
    struct ConfigChangeRecord {
        uint8_t mInput;
        uint8_t mReserved[7];
        uint8_t mValue[40];
    };
    // Each request has a record of its own, a copy of the one before with
    // the caller's changes: two requests pending at once keep their data.
    static constexpr uint32_t kConfigChangeRecords = 16;
    ConfigChangeRecord& nextConfigChange();
    // Asks the host, from the global serial queue, to perform the change
    // with that record; the block holds a registry reference to the device.
    void requestConfigChange(UInt64 action, ConfigChangeRecord& record);
    // The same with a copy of the latest record.
    void requestConfigChange(UInt64 action) { requestConfigChange(action, nextConfigChange()); }

    // ===== Fields. The shared device logic's are named as its contract
    // names them.
    QS_TimeStampsBufferData mTimeStamps;
    CAMutex mLifecycleMutex;
    std::atomic<bool> mRemoved{false};  // set by Deactivate before it waits for an activation
    bool mActivated = false;            // connection, block and capabilities are there
    mutable CAMutex mStateMutex;
    mutable CAMutex mIOMutex;
    CAMutex mAttachMutex;
    CAMutex m_cRequestMutex;
    QsASPlugInIOKitObject mIOKitObject;
    CFStringRef mDeviceUID;
    UInt64 mUserClassID = 0;
    UInt64 mSampleRate = 44100;
    ConfigChangeRecord mConfigChanges[kConfigChangeRecords]{};
    std::atomic<uint32_t> mConfigChangeCount{0};  // records handed out
    bool mFirstCycle = false;
    UInt32 mIORefCount = 0;
    UInt32 mAnchorFramePos = 0;
    UInt64 mAnchorHostTime = 0;
    UInt32 mZeroTimeStampPeriod = 0;
    UInt32 mInputSafetyOffset = 0;
    UInt32 mOutputSafetyOffset = 0;
    std::atomic<bool> mReady{false};  // written by the notification queue, read by the host's threads
    bool mPerformConfigChange = false;
    DriverSM* m_pDriverSM = nullptr;
    AudioSM* mpAudioSM_In = nullptr;
    AudioSM* mpAudioSM_Out = nullptr;
    OSXDispatch m_cDispatch{};
    KVString mVendor, mName, mUID;
    UInt32 mWriteAheadFrames = 0;
    UInt32 mFullSpeedExtra = 0;  // ms
    UInt32 mInitialOutputPos = 0, mInitialOutputPos2 = 0;
    PropertyItem mInputLatency;
    PropertyItem mOutputLatency;
    PropertyItem m_cBufferSize;
    bool mRunningSomewhere = false;
    bool mRunningStream = false;
    int32_t m_iClientSlot = -1;
    uint64_t m_uClientID = 0;
    uint32_t m_uDefaultBufferSize = kDefaultBufferSize;
    uint32_t m_uPendingBufferSize = 0;
    uint32_t m_uHardwareState = 0;
    APIDeviceInfo m_cDeviceInfo;
    QsChannelSettings m_cTrueChannels{};
    QsChannelSettings m_cReportedChannels{};
    QsChannelSettings m_cRequestedChannels{};
    uint32_t m_uPendingChangeDirection = 0;
    uint32_t m_uFormatFlags[2] = {12, 12};
    uint32_t m_uFormatIDs[4] = {kQsFormatLPCM, kQsFormatLPCM, kQsFormatLPCM, kQsFormatLPCM};
    int32_t m_iFormatReentrancy = 0;
    bool mDigitalLock = false;
    IOStatistics mStats{};
    std::atomic<bool> mInStreamingSuspended{false};  // set by the notification queue, read by the IO cycle
    int32_t mClockSource = -1;
    // Input stream, output stream, input and output volume, input and output
    // data source, input and output mute.
    AudioObjectID mSubObjectIDs[kNumberSubObjects];
    bool mStreamActive[2] = {true, true};    // input, output
    Float32 mVolumeValue[2] = {0.0f, 0.0f};  // input, output
    CAVolumeCurve mVolumeCurve;
    uint32_t mNumDataSources[2] = {1, 1};  // input, output
    uint32_t mCurrentDataSource[2] = {1, 1};
    OSXAsioRegistry* mpRegistry = nullptr;

    enum SubObject {
        kInputStream = 0,
        kOutputStream,
        kInputVolume,
        kOutputVolume,
        kInputDataSource,
        kOutputDataSource,
        kInputMute,
        kOutputMute
    };

  private:
    void handleStateChange(const QS_StateChange& change);
    void changeWolfson(const QS_StateChange& change);
    void firmwareUpdateRemoval();
    void registersChanged();
    // The other firm's devices: their mode sets the capability copy's channel
    // counts; action 4's query of their mode.
    void setModeChannels(uint8_t mode);
    void otherFirmNewConfig();
    // The record of a change request when it is one of this device's.
    const ConfigChangeRecord* recordOf(const void* changeInfo) const;
    void runElection();
    // A removal came while the device activated: what the activation did is
    // undone and it stops (true).
    bool activationGivesUp(const KVIOTrace& trace);
    // Closes what a failed or abandoned activation opened.
    void undoActivation();
    bool copyDeviceInfo();
    void copyDriverTexts();
    OSStatus _HW_StartIO();
    void _HW_StopIO();
    OSStatus _HW_Reattach();
    // The ring's shape when it is one the IO cycle can use.
    static bool usableShape(const AudioSM* ring, AudioSMShape& shape);
    void zeroTimeStampPair(uint64_t& hostTime, uint64_t& sampleTime, uint64_t& seed) const;
};
