// The USB device engine: one per attached device, made by the kernel service's
// init and deleted with it. It holds what the driver knows about the device
// (descriptor copy, parsed configurations, chosen interfaces and pipes,
// quirks, firmware version), the memory it shares with user space and the
// streaming state.
//
// Threads: the service's user-client requests (under the service's
// user-dispatch lock), USB completions and the real-time thread reach it. The
// members here are set at construction and start and only read afterwards,
// except setReadChannels (request path) and the streaming flags.
#pragma once

#include <cstddef>
#include <cstdint>

#include <IOKit/IOLocks.h>
#include <IOKit/IOReturn.h>
#include <IOKit/usb/USB.h>

#include <APIDeviceInfo.h>
#include <AudioBulkIRP.h>
#include <DMAConverter.h>
#include <DriverSM.h>
#include <KVAudioRing.h>
#include <KVConfigurationDescriptor.h>
#include <KVDeviceFamily.h>
#include <KVFramePatternObserver.h>
#include <KVIsocRB.h>
#include <KVSharedFlag.h>
#include <KVSimpleObject.h>
#include <KeThread.h>
#include <QS_DeviceDescriptor.h>
#include <QsDriverSettings.h>
#include <SharedMemory.h>
#include <USBByteBuffer.h>
#include <WQ.h>
#include <XsDeviceControls.h>

class KVKernelDeviceTEMBRAORVEX;
class IOUserClient;
struct QS_Dispatch;
class IOUSBDevice;
class IOBufferMemoryDescriptor;
class USBMidiDevice;
class DriverData;
class BulkRB;

// Quirks of the device, filled by initDeviceSpecificData.
// A row of the real-time service table: what the opened pipes ask for
// (KVRealtimeService.cpp).
struct KVRealtimeServiceRow {
    enum Transports : uint8_t {
        kBulkThenIsoc,       // bulk audio, then isochronous
        kIsoc,               // isochronous
        kBulkThenKeepAlive,  // bulk audio, then the isochronous keep-alive stream
    };
    const char* name;         // the stream start logs it as "USB: %s\n"
    Transports transports;    // started in this order
    KeThreadService service;  // null: none installed
};

struct DeviceSpecificData {
    uint8_t mCanClockSource[3];  // clock sources 0, 1, 2
    uint8_t mNeedsHighSpeed;     // cannot stream at full speed
    int32_t mReadNumInputs;      // the device's own channel counts, 0 when not reported
    int32_t mReadNumOutputs;
    int32_t mPostConfigDelay;  // ms to wait before setting up a new configuration
};

class KVDevice {
  public:
    static constexpr uint32_t kAPIDeviceInfoSize = sizeof(APIDeviceInfo);
    static constexpr uint32_t kDMAAudioInSize = 4096;

    explicit KVDevice(KVKernelDeviceTEMBRAORVEX& service);
    virtual ~KVDevice();
    KVDevice(const KVDevice&) = delete;
    KVDevice& operator=(const KVDevice&) = delete;

    // Kernel memory: null when none is left.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block, size_t size) noexcept;

    void init();

    // Never null: without a driver block these give static all-zero records.
    // Both are the kernel's own records; whoever changes them publishes the
    // change (publishSettings).
    QsWqExtData* getWqExtData();
    QsChannelSettings* getCurrentSettings();

    // The state the kernel acts on is its own (the members below); the driver
    // block shows copies for user space, written after each change, which
    // user space may overwrite at will and the kernel never reads back.
    bool isConfigured() const { return mbConfigured != 0; }
    void setConfigured(bool configured);
    // The clients' election counter: the kernel only clears it.
    void clearConfiguringWord();
    // Copies the current settings and the extension settings into the block;
    // the digital-lock word, which the plug-ins write too, only on its own.
    void publishSettings();
    void publishDigitalLock();
    void publishControls();
    void publishExclusiveOwners();
    // The device record, location, speed flag and texts (fixed after start).
    void publishIdentity();
    // Every copy the kernel keeps in the block: device record, texts,
    // settings, configured flag, controls, owners (not the clients' words).
    void publishDriverBlock();
    // Audio request 1 configures with what the client wrote into the block:
    // the settings and the extension settings it may set, read once into the
    // kernel's records and checked there.
    void takeClientSettings();
    void setInputsExclusiveOwner(uint64_t id);
    void setOutputsExclusiveOwner(uint64_t id);
    // Whether any interface or pipe of the parsed configurations is bound to
    // an IOKit object, and giving every such binding up (pipes first).
    bool hasUSBBindings() const;
    void closeAllUSBBindings(bool resetAlternate);

    APIDeviceInfo* getAPIDeviceInfoPtr() const { return mAPIDeviceInfo; }
    // Fills `info` from the device descriptor and the parsed configurations.
    void getAPIDeviceInfo(APIDeviceInfo& info) const;
    // Builds the capability block once the configurations are read; false
    // without one.
    bool buildInternalAPIDeviceInfo();
    // Start-up hook of the second Krelt model; nothing for other devices.
    void startupHalvornKrelt2();
    int getCountConfigurationDescriptors() const { return mConfigurations.getCount(); }
    KVConfigurationDescriptor* getConfigurationDescriptor(int index) const;
    void setIsUSB2Device() { mbIsUSB2Device = 1; }
    void storeSettings();
    // Request path: the device reported other channel counts.
    void setReadChannels(int inputs, int outputs);
    void initDeviceSpecificData();

    // Device start and the capability block (the service's start calls them).
    bool onServiceStart(IOUSBDevice* device);
    long scanDeviceDescriptor(USBByteBuffer& buffer);
    void scanFirmwareVersion();
    static uint32_t getLocationID(IOUSBDevice* device);
    long scanConfigurationDescriptors(USBByteBuffer& buffer);
    void buildDummyDescriptor();
    void removeDeviceFormats(KVConfigurationDescriptor& config);
    void disableAllByChannels(uint8_t channels);
    void disableAllByFrequency(uint32_t rate);
    void disableAllByResolution(int bits);

    // Interface and stream-format selection for a configuration request, and
    // its undoing. Thread of the request, under the service's user-dispatch
    // lock, with streaming stopped.
    bool findInterfacesInConfig();
    // In: the search; out: the alternates and the format that matched (or the
    // last format tried). The search bases are m_pcInInterface/m_pcOutInterface.
    bool tryFindInterfaces(KVInterfaceDescriptor*& in, KVInterfaceDescriptor*& out, uint32_t& rate,
                           int& inputs, int& outputs, int& inBits, int& outBits);
    void configurationDone(char bulkFlag, PCM_FORMAT_CONVERTER_USB_TO_HOST decoder);
    void onUnconfigure();
    // The last findInterfacesInConfig found a format (not only a fallback's last try).
    bool formatMatched() const { return m_bFormatMatched != 0; }

    // For the user-client connections. State changes on the device's behalf
    // (no issuer; any thread).
    void stcNotify(uint32_t type, int32_t value);
    // The same; a broken stream (types 2 and 13) first arms the latch.
    void stcNotifyStreaming(uint32_t type, int32_t value);
    // The driver data with a reference for the caller, or null.
    DriverData* getAndRetainDriverData();
    // A closing connection gives up the exclusive ownerships it holds.
    void onClientClosed(const void* client);
    // The MIDI block of the WQ transport; null when it could not be made.
    SharedMemory* getMidiSharedMemory() { return mWQ.getSharedMemory(); }
    // A new stream format asked by a connection (`issuer`, may be null):
    // reconfigures, falls back to the previous format when the new one
    // fails, and announces the result. True when the device is configured
    // afterwards. Request thread, under the service's user-dispatch lock.
    bool onPrepareNewConfig(const QsChannelSettings& requested, const void* issuer, bool force);
    void startStreamAfterConfig();

    // Stream control (KVStreamControl.cpp). Request, configuration, power and
    // termination threads; stopStreaming also from USB completions of a
    // broken stream. A start while running or suspended only logs; resume
    // leaves the suspended state (it tests nothing itself); suspend answers
    // whether a running stream was suspended; stop with `wait` also waits
    // for the pending transfers.
    void startStreaming();
    void resumeStreaming();
    bool suspendStreaming();
    void stopStreaming(bool wait);
    // The clients' recovery of a broken stream: stage 1 (true for the one
    // client that took the latch) stops and unconfigures, any other stage
    // configures again and restarts. Request thread.
    bool handleStreamBroken(int stage);
    // Sets the pipe's bandwidth for `rate` (0: the current one) and its format.
    bool checkBandwidthForPipe(KVPipeDescriptor* pipe, uint32_t rate);
    // Pools of 64 bulk request blocks of 512 bytes.
    void initBulkRqBs(char direction, KVSimpleArray& pool);
    void terminateBulkRqBs(KVSimpleArray& pool);
    BulkRB* findFreeBulkRqB(KVSimpleArray& pool);
    int inCompletionRoutine();
    void detachAllClients();
    // The engine's end: the thread, the driver data, both shared blocks, the
    // raw MIDI object, the capability block and the request rings.
    void terminate();
    // Stream control's MIDI steps: the transports start once the audio
    // transfers are queued, and stop with them. Stream control's thread.
    void onStreamingStarted();
    void onStreamingStopped();
    // Start: the raw USB MIDI object for the devices that use raw MIDI;
    // false when it cannot be made.
    bool createMidiDevice();

    // Real-time service (KVRealtimeService.cpp). Once per bus frame: false
    // when there is nothing to do; true with the input ring locked (the
    // caller unlocks mcAudioSM_In) and attach-pending clients started.
    // Real-time thread only.
    bool rtsPrepareService(KVAudioRing** inputRing);
    // The services the thread runs; the argument is the KVDevice.
    static void rtsIsocOutBulkIn(void* device);
    static void rtsIsocOutIsocIn(void* device);
    static void rtsBulkOutBulkIn(void* device);
    // The table row the opened pipes choose; null when no audio pipe is open.
    const KVRealtimeServiceRow* chooseRealtimeService() const;

    // Isochronous streaming: the frame pattern for the current settings (each
    // stream start), and the request rings' end (the service's terminate).
    void initFramePattern();
    void terminateIsocRqBs();

    // Bulk audio streaming (KVBulkAudio.cpp, KVBulkAudioRealtime.cpp): 32 KB
    // transfers of 64 blocks of 512 bytes, three queued per pipe.
    //
    // Configuration thread: the request blocks' buffers and the output mix
    // buffer (false when one could not be made).
    bool bulkAudioInitIRPS(char flag);
    // Stream start, with the input ring locked and freshly initialised: the
    // frame counts, the converters and the first transfers. False when the
    // stream could not start (no pipes, no converter, no output buffer):
    // nothing is queued and the started flag is clear again; the caller
    // stops the stream and announces it broken.
    bool bulkAudioRun();
    void bulkAudioGo();
    // Queue one read or write (stream start, completions; the real-time
    // thread for transfers owed). Results of a queueing attempt:
    enum class BulkQueue : uint8_t { Queued, NotRunning, NoFreeBlock, Busy, Failed };
    // Both bulk queue locks, held while the bulk pipes are closed or
    // forgotten: a completion makes its next request under its queue's lock.
    class BulkQueuesHeld {
      public:
        explicit BulkQueuesHeld(KVDevice& device);
        ~BulkQueuesHeld();
        BulkQueuesHeld(const BulkQueuesHeld&) = delete;
        BulkQueuesHeld& operator=(const BulkQueuesHeld&) = delete;

      private:
        KVDevice& m_device;
    };
    BulkQueue bulkAudioIn();
    BulkQueue bulkAudioOut();
    // USB completions (the target is the device, the parameter the block).
    static void bulkAudioInCompletion(void* target, void* parameter, IOReturn status, UInt32 remaining,
                                      AbsoluteTime timeStamp);
    static void bulkAudioOutCompletion(void* target, void* parameter, IOReturn status, UInt32 remaining);
    void bulkInpEvent(AudioBulkIRP* irp);
    void bulkOutEvent(AudioBulkIRP* irp);
    // Real-time thread, input ring locked (the service functions).
    void rtsProcessBulkIn(KVAudioRing* ring);
    void rtsProcessBulkOut(KVAudioRing* ring);
    // Aborts the bulk pipes; with `wait`, returns once no transfer holds a
    // block (at most 1 s). Request threads.
    void bulkAudioStop(bool wait);
    // Stream control's resume: the bulk guard's thresholds for `rate` and its
    // counters, the underrun reset request.
    void bulkGuardReset(uint32_t rate);
    // Transfers queued and not yet completed, per direction.
    int32_t bulkTransfersInFlight(bool input) const;

    // Converter selection (KVConverterSelection.cpp), on the configuration's
    // or the requesting thread. The bulk input mode written to the device for
    // `inputChannels` (16 or 32, which the bulk start keeps); the bulk
    // decoder and encoder (false: no converter fits, the bulk start does not
    // stream); the isochronous encoder and the output mixer go into the
    // driver data.
    uint32_t setWQDMAInputChannels(uint32_t inputChannels);
    bool chooseDMADecoder();
    bool chooseDMAEncoder();
    void chooseISOOutEncoder();
    void chooseInputPostprocessor();
    void choose6InputPostprocessor();
    void chooseOutMixer();

    // The isochronous transport (KVIsocStreaming.cpp). Stream control starts
    // it on its thread once the frame pattern is made for the stream
    // (initFramePattern), the input ring is initialised and locked (id 7),
    // the output position and the last serviced frame are reset; it installs
    // the real-time service afterwards. The first transfers of every stream
    // start 50 bus frames ahead; from then on each completion queues the
    // next one on the USB completion threads. A configuration whose writes
    // cannot fit a block is refused with a broken-stream state change.
    // False when the stream did not start and that was reported (the
    // writes cannot fit, or no ring with a pipe could queue a transfer).
    bool rtsIsocAudioRun();
    bool rtsIsocAudioRunKeepAlive();
    // What stopping a stream does to the isochronous transport: streaming
    // flag cleared, the real-time service removed and any pass it runs
    // waited for, the rings cancelled and the isochronous pipes aborted;
    // with `wait` the rings are cancelled again, 50 ms per pending block.
    // Any thread; in a completion only without `wait`.
    void rtsIsocAudioStop(bool wait);
    // One transfer each; false when none went out (the ring counts a
    // transfer lost while streaming, and its next completion makes it again).
    bool rtsRequestIn();
    bool rtsRequestOut();
    bool rtsRequestOutKeepAlive();
    bool requestIOFeedback();
    // A ring of a running stream that lost transfers and has none left in
    // flight: no completion will queue its next one. Not when the device
    // has left the bus (a refusal says so): its termination tells the clients.
    bool ringIsDead(const IsocData& ring) const;
    // Such a ring breaks the stream (state change 2), so that the clients'
    // recovery starts it again; not after a completion whose `status` says
    // the device has gone. USB completions, after their block is done.
    void breakIfRingDead(IsocData& ring, const char* name, IOReturn status);
    // Completions (USB completion threads); `engine` is the KVDevice and
    // `block` the KVIsocRB of the transfer.
    static void rtsIsoReadCompleteStatic(void* engine, void* block, IOReturn status,
                                         IOUSBLowLatencyIsocFrame* frames);
    static void rtsIsoWriteCompleteStatic(void* engine, void* block, IOReturn status,
                                          IOUSBLowLatencyIsocFrame* frames);
    static void rtsIsoWriteKeepAliveCompleteStatic(void* engine, void* block, IOReturn status,
                                                   IOUSBLowLatencyIsocFrame* frames);
    void rtsIsoReadComplete(KVIsocRB* rb);
    void rtsIsoWriteComplete(KVIsocRB* rb);
    void rtsIsoWriteKeepAliveComplete(KVIsocRB* rb);
    // The feedback read's values (the kernel service's completion built them).
    void isocReadCompleteFeedback(KVIsocRB* rb, FeedbackStreamingStruct& values);
    void initNextTransactionFeedback();
    // Input decoded into the input ring with its time stamp (the read's
    // completion); output slots filled in place in the queued writes (the
    // real-time service, once per bus frame, input ring locked).
    void rtsProcessIsocIn(KVAudioRing& ring, KVIsocRB* rb);
    void rtsProcessIsocOut(KVAudioRing& ring);

    VIDPID getVIDPID() const { return {mDevDesc.idVendor, mDevDesc.idProduct, mDevDesc.bcdDevice}; }

    // A stream runs and is not suspended: the operations that must not talk
    // to the device under a running stream read this, and only this. The
    // flags are the stream control's own, never in shared memory.
    bool streamRunsUnsuspended() const { return m_bStreamingStarted && !m_bStreamingSuspended; }

    // Control requests (KVControlDispatch.cpp): one QS_Dispatch block, already
    // in kernel storage, answered in place. Thread of the calling connection,
    // under the service's user-dispatch lock. onDispatch serves the control
    // connection; onDispatchStreaming audio request 35 of `client`.
    IOReturn onDispatch(QS_Dispatch* block);
    IOReturn onDispatchStreaming(IOUserClient* client, QS_Dispatch* block);

    // Device controls (KVDeviceControlsEdit.cpp). The edit requests of the
    // audio connections (requests 10, 11, 12, 19, 37) and the apply of an
    // edited set; `client` is the requesting connection (the issuer of the
    // state change), null for none. Request thread, user-dispatch lock held.
    void setSelectors(XsDeviceControls& edited);
    void getSelectors(XsDeviceControls& controls);
    void deviceSettingsLoadControls(XsDeviceControls& controls, uint16_t vid, uint16_t pid);
    void UpdateVolumeStatus(bool notifyOnly, const void* client);
    void UpdateMuteStatus(const void* client);
    void UpdateDataSourceSelector(const void* client);
    void UpdateMonitorStatus(int value, const void* client);
    void UpdateAshvornRouting(int value, const void* client);
    bool getCanMonitor() const;
    uint8_t getMonitorValue() const;
    int getAshvornRoutingValue() const;
    void setHALVersion(uint32_t version);
    uint32_t getHALVersion() const { return mHALVersion; }
    uint32_t getUSBVersion() const;

    // Vendor commands (KVVendorCommands.cpp). Each blocks its caller for its
    // requests and pauses; the setters return the stored word.
    uint32_t setClockSource(int source);
    uint32_t setUSB1Mode(int mode);
    uint32_t setDigitalOutMode(int mode);
    void writeDigitalOutMode();
    void setDigitalOutSelector(unsigned selector);
    void writeDigitalOutSelector();
    // True when the last request succeeded; `registerOut` (may be null) gets
    // the register byte read last, 0 when that failed.
    bool updateWqInputSelector(unsigned* registerOut);
    // The request's status, or 0xFFFFFFFF when refused under a running stream.
    uint32_t writeWolfsonRegister(uint16_t codec, uint16_t reg, uint16_t value);
    void setPomekCpldByte(uint8_t byte);
    bool sendDeepSleep();
    bool sendReplugCommand();
    bool sendGetPicCommand(uint8_t command);
    bool sendSetPicCommand(uint8_t command);
    bool sendPicCommand(uint8_t command);
    void initHalvornKrelt();
    void initHalvornKrelt2();
    uint32_t getDigitalOutSelector() { return getWqExtData()->mDigitalOutSelector; }
    uint32_t getClockSource() { return getWqExtData()->mClockSource; }
    uint32_t getUSB1Mode() { return getWqExtData()->mUSB1Mode; }
    uint32_t getDigitalOutMode() { return getWqExtData()->mDigitalOutMode; }
    uint8_t getPomekCpldByte() const { return mPomekCpldByte; }
    void doDelay(uint32_t ms);

    // Device families, chosen by vendor, product and (for two devices) release.
    bool isZentropeCompatible() const;
    bool isZentropeCompatibleWithRawMidi() const;
    bool isZentropeCompatibleWithRegularMidi() const;
    bool isKorvaneBulkDevice() const;
    bool isKorvaneBulkInIsocOutDevice() const;
    bool isPureBulkDevice() const;
    bool wqHasNoDigital() const;
    bool isZTR192Compatible() const;
    bool canHandleRequestsWhileStreaming() const;
    bool setFreqOnOutPipe() const;

    // Members in declaration order; the streaming engine's own members join
    // them where its code is.
    DeviceSpecificData mDeviceSpecific{};
    uint8_t mbReadChannelsChanged = 0;  // the isochronous input completion reads and clears it
    uint16_t mCodecRegisters[4][22] = {};
    uint16_t KT580Registers[16] = {};
    uint32_t mOutMixerMode = 0;
    uint8_t mKT5xxMixer[64] = {};
    uint8_t mbUserConfigurationChanged = 0;
    KVSharedFlag m_bStreamingStarted = 0;
    USBMidiDevice* mpMidiDevice = nullptr;
    uint32_t mNumHubs = 0;  // hubs between the device and the root hub
    int32_t mHogID = -1;    // hog-mode owner's process ID, -1 for none
    QS_DeviceDescriptor mDevDesc{};
    KVPipeDescriptor* m_pcBulkInPipe = nullptr;
    KVPipeDescriptor* m_pcBulkOutPipe = nullptr;
    KVPipeDescriptor* m_pcInPipeIsoc = nullptr;
    KVPipeDescriptor* m_pcInPipeFeedback = nullptr;
    KVPipeDescriptor* m_pcOutPipeIsoc = nullptr;
    KVPipeDescriptor* m_pcOutPipeIsocKeepAlive = nullptr;
    KVPipeDescriptor* m_pcHIDInPipe = nullptr;
    KVSharedFlag m_bStreamingSuspended = 0;
    KVConfigurationDescriptor* m_pcConfiguration = nullptr;
    KVInterfaceDescriptor* m_pcControlInterface = nullptr;
    KVInterfaceDescriptor* m_pcInInterface = nullptr;
    KVInterfaceDescriptor* m_pcOutInterface = nullptr;
    KVInterfaceDescriptor* m_pcHIDInterface = nullptr;
    KVInterfaceDescriptor* m_pcMidiInterface = nullptr;
    uint8_t mbFirstDescriptorScan = 1;
    KVSimpleArray mConfigurations;  // KVConfigurationDescriptor, one per configuration read
    KVKernelDeviceTEMBRAORVEX& m_cKernelDevice;
    uint8_t mbIsUSB2Device = 0;
    uint8_t mbFirmwareUpdateMode = 0;
    uint32_t mFirmwareVersion = 0;
    char mFirmwareText[16] = {};
    uint8_t m_bDeviceHardwareFailure = 0;
    uint8_t mbStoredControlsValid = 0;
    XsDeviceControls mStoredControls{};
    uint32_t mHALVersion = 0;
    KVSimpleArray mBulkInRequests;
    KVSimpleArray mBulkOutRequests;
    SharedMemory mcDriverSharedMemory;  // the driver block, made at start
    DriverSM* mpDriverSM = nullptr;     // null until the device starts
    // The kernel's own copies of what the driver block shows.
    uint8_t mbConfigured = 0;
    QsChannelSettings mCurrentSettings{};
    QsWqExtData mWqExtData{};
    XsDeviceControls mCurrentControls{};
    uint64_t mInputsExclusiveOwner = 0;  // opaque client IDs, 0 for none
    uint64_t mOutputsExclusiveOwner = 0;
    DriverDeviceRecord mDeviceRecord{};
    uint32_t mUniqueLocationID = 0;
    char mVendorText[kDriverSMTextSize] = {};
    char mProductText[kDriverSMTextSize] = {};
    char mDeviceUID[kDriverSMTextSize] = {};
    DriverData* m_pDriverData = nullptr;
    XsDeviceControls mEditControls{};
    APIDeviceInfo* mAPIDeviceInfo = nullptr;
    uint32_t mSelectedDMAInputChannels = 16;
    uint8_t mPomekCpldByte = 0;
    uint8_t mPomekCpldByte2 = 0;
    uint8_t mbPomekCpldBusy = 0;  // guards setPomekCpldByte against re-entry on its thread
    uint8_t mStreamBrokenStage = 0;
    uint32_t mStateChangeLatch = 0;
    uint8_t mbWasPowerDownMode = 0;  // set on wake; the stream-broken recovery reads it
    IOBufferMemoryDescriptor* mDMAAudioInBuffer = nullptr;
    uint8_t* mDMAAudioInBytes = nullptr;
    uint16_t mMixerBitmap = 0;  // mixer values of the last request 40
    uint16_t mMixerKnob = 0;
    uint32_t mKT580Mode = 0;          // channel mode word of the KT-580 family's control port
    WQ mWQ;                           // MIDI and control-port transport, with the MIDI block (memory type 3)
    SharedMemory mcAudioSM_In;        // the device's input ring, made at start
    KVAudioRing mInputRing;           // the kernel's handle of it, bound while it exists
    KeThread mRTThread;               // the real-time thread, made last at start
    uint64_t m_uCurrentBusFrame = 0;  // the bus frame the running service pass works on
    uint64_t m_uLastServicedBusFrame = 0;  // reset when a stream starts
    uint32_t m_uOutputPosition = 0;        // frames handed to the device since the stream started
    uint8_t m_bFormatMatched = 0;          // set by findInterfacesInConfig
    // The bus or its frame number went away; the service's frame query sets
    // it (any thread), the streaming completions read it.
    KVSharedFlag mbUSBBusLost = 0;
    uint16_t mSelectedOutInterface = 0;  // the interface selector's last choice (one other device)
    // Isochronous request rings, initialised at construction, allocated by
    // each configuration for its pipes.
    IsocData mIsocIn;
    IsocData mIsocOut;
    IsocData mIsocInFeedback;
    IsocData mIsocOutKeepAlive;
    KVFramePatternObserver mFramePatternObserver;
    // The level meters of the families that report levels (none for the product).
    LevelProcessors mLevelProcessors;
    // The bulk transport's guard thresholds, set for the rate at each resume.
    uint32_t mBulkIOGuard_CiticalPoint = 0;
    uint32_t mBulkIOGuard_CiticalPointLow = 0;
    // The converters the choosers installed; null when none.
    DMA_DECODER mDMADecoder = nullptr;
    DMA_ENCODER mDMAEncoder = nullptr;
    INPUT_POSTPROCESSOR mInputPostProcessor = nullptr;

    // The isochronous transport's own state. The input ring follows the
    // output (isochronous output without any input pipe): set at each start.
    uint8_t mbSyncToOutput = 0;
    // Feedback entries evaluated since the last one that was not in range or
    // not 3 bytes long, while the pattern stayed locked (completions of the
    // feedback ring, which run one after another).
    uint32_t mFeedbackCleanEntries = 0;

    // Bulk audio state. The request blocks are shared with the USB side only
    // through their own words (AudioBulkIRP.h); the rest is written by the
    // stream start and read by the completions and the real-time thread,
    // except where a comment says otherwise.
    static constexpr int kBulkIRPs = 4;
    static constexpr uint32_t kDmaOutBuferSize = 40960;  // bytes
    AudioBulkIRP mBulkInIRP[kBulkIRPs];
    AudioBulkIRP mBulkOutIRP[kBulkIRPs];
    uint32_t mBulkInUseNumber = 0;  // the next transfer's number (under the queue lock)
    uint32_t mBulkOutUseNumber = 0;
    uint32_t mBytesPerBulkFromClient = 0;  // host-sample bytes the encoder takes per block
    int32_t* mDmaOutBufer = nullptr;       // the bulk output mix, kDmaOutBuferSize bytes
    int32_t mDMACarry = 0;                 // the ten-slot encoders' carried sample
    uint32_t mBulkInFramesPerBlock = 8;
    uint32_t mBulkOutFramesPerBlock = 10;
    uint32_t mBulkWriteAheadFrames = 0;
    uint32_t mBulkBlocksPerCycle = 0;
    uint8_t mSyncFlags[2] = {};
    // The bulk guard (its thresholds above): input frames to insert while a
    // bulk output runs ahead.
    SInt32 mBulkIOGuard_CiticalPointDiff = 0;  // written by write completions, taken by the real-time thread
    uint64_t mBulkSentOutputFrames = 0;
    uint64_t mBulkInputPositionSum = 0;
    uint64_t mBulkSentFramesSum = 0;
    uint32_t mBulkGuardCompletions = 0;
    // The bulk output's underrun bookkeeping.
    uint32_t m_uNumUnderrun = 0;
    uint64_t mLastUnderrunResetFrame = 0;  // a bus frame
    uint8_t mbBulkResetRequested = 0;
    // Per direction (0 input, 1 output): transfers in flight, transfers owed
    // because no block was free when one should have been queued (queued when
    // the real-time side frees a block), and the lock that keeps the
    // transfers' numbers in the order they go on the pipe.
    volatile SInt32 mBulkInFlight[2] = {};
    volatile SInt32 mBulkOwed[2] = {};
    IOSimpleLock* mBulkQueueLock[2] = {};
    uint8_t mbBulkStopped[2] = {};  // a direction has stopped and was announced broken

  private:
    // One queueing attempt; `fromRealtime` never waits for the queue lock.
    BulkQueue queueBulkTransfer(int direction, bool fromRealtime, bool quiet);
    // Queues the transfers owed while blocks are free.
    void serveOwedTransfers(int direction, bool fromRealtime);
    void oweTransfer(int direction);
    // A submission failed: with nothing left in flight the direction stops.
    void bulkTransferLost(int direction, bool fromRealtime);
    // A broken bulk stream: stop it (not on the real-time thread, which
    // cannot stop its own service) and announce it once.
    void bulkStreamBroken(bool fromRealtime);
    AudioBulkIRP* oldestBulkIRP(AudioBulkIRP* irps);
    uint32_t bulkMix(int32_t* dst, uint32_t samples, uint32_t outPos, uint32_t frames);
    int bulkMinAvailableFrames(int& minFrames, uint32_t outPos);

    enum class StreamStart : uint8_t { Started, NoPipes, Refused, Reported };
    // The transports of the opened pipes and the real-time service; Refused
    // when a converter the stream needs is missing, Reported when the
    // isochronous start failed and has said so. Input ring locked.
    StreamStart startTransports();
    // A stream start that failed: a broken stream for the clients, whose
    // recovery configures and starts again. A restart that fails again
    // with the same settings, no stream having run in between, is not
    // reported again: the recovery would only meet it once more, without
    // end. Stream control's thread.
    void reportFailedStart();
    bool mbFailedStartReported = false;
    QsChannelSettings mFailedStartSettings{};
    // The isochronous transport's helpers (KVIsocStreaming.cpp).
    bool submitIsoc(KVPipeDescriptor* pipe, KVIsocRB* rb, bool write,
                    IOUSBLowLatencyIsocCompletionAction action, void* target, UInt32 updateFrequency,
                    IOReturn& status);
    void regainTransfers(IsocData& ring, bool (KVDevice::*request)());
    // A feedback stream broke: the part of the stop that waits, and the
    // state change after it, on a thread of their own.
    void stopStreamingWaitingLater();
    static void stopStreamingWaitingThread(void* parameter, int waitResult);

    // A stream runs unsuspended and the device is not one that takes
    // requests while streaming.
    bool refusedWhileStreaming() const;
    // Class GET_CUR of the sampling frequency at wIndex 0 (the clock); 0 when the read fails.
    uint32_t readSamplingFrequency(IOReturn& status);
    void measureDigitalLockFrequency();
    // The controls' step of a configuration (configurationDone).
    void loadAndApplyControls();
    // The raw USB MIDI object goes with the device object.
    void terminateMidiDevice();
    uint32_t familyFlags() const;
};

int KVAudio__bytesFromBits(int bits);

// True when a process with that ID exists; logs and answers false otherwise.
bool isProcessAlive(int pid);
