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

#include <APIDeviceInfo.h>
#include <DriverSM.h>
#include <KVConfigurationDescriptor.h>
#include <KVDeviceFamily.h>
#include <KVSimpleObject.h>
#include <QS_DeviceDescriptor.h>
#include <QsDriverSettings.h>
#include <SharedMemory.h>
#include <USBByteBuffer.h>
#include <WQ.h>
#include <XsDeviceControls.h>

class KVKernelDeviceTEMBRAORVEX;
struct USB_DEC_DATA;
// The isochronous input decoder chosen for a configuration.
typedef uint32_t (*PCM_FORMAT_CONVERTER_USB_TO_HOST)(const USB_DEC_DATA* pDecData);
class IOUSBDevice;
class IOBufferMemoryDescriptor;
class USBMidiDevice;
class DriverData;

// Quirks of the device, filled by initDeviceSpecificData.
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
    QsWqExtData* getWqExtData();
    QsChannelSettings* getCurrentSettings();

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
    // Stream control's MIDI steps: the transports start once the audio
    // transfers are queued, and stop with them. Stream control's thread.
    void onStreamingStarted();
    void onStreamingStopped();
    // Start: the raw USB MIDI object for the devices that use raw MIDI;
    // false when it cannot be made.
    bool createMidiDevice();

    VIDPID getVIDPID() const { return {mDevDesc.idVendor, mDevDesc.idProduct, mDevDesc.bcdDevice}; }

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
    uint8_t m_bStreamingStarted = 0;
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
    uint8_t m_bStreamingSuspended = 0;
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
    DriverData* m_pDriverData = nullptr;
    XsDeviceControls mEditControls{};
    APIDeviceInfo* mAPIDeviceInfo = nullptr;
    uint32_t mSelectedDMAInputChannels = 16;
    uint8_t mPomekCpldByte = 0;
    uint8_t mPomekCpldByte2 = 0;
    uint8_t mStreamBrokenStage = 0;
    uint32_t mStateChangeLatch = 0;
    uint8_t mbWasPowerDownMode = 0;  // set on wake; the stream-broken recovery reads it
    IOBufferMemoryDescriptor* mDMAAudioInBuffer = nullptr;
    uint8_t* mDMAAudioInBytes = nullptr;
    uint16_t mMixerBitmap = 0;  // mixer values of the last request 40
    uint16_t mMixerKnob = 0;
    uint32_t mKT580Mode = 0;       // channel mode word of the KT-580 family's control port
    WQ mWQ;                        // MIDI and control-port transport, with the MIDI block (memory type 3)
    SharedMemory mcAudioSM_In;     // the device's input ring, made at start
    uint8_t m_bFormatMatched = 0;  // set by findInterfacesInConfig
    // The bus or its frame number went away; the service's frame query sets
    // it (any thread), the streaming completions read it.
    volatile uint8_t mbUSBBusLost = 0;

  private:
    // Gives up what start made: the client slots, the driver data and both shared blocks.
    void releaseStartResources();
    // The raw USB MIDI object goes with the device object.
    void terminateMidiDevice();
    uint32_t familyFlags() const;
};

int KVAudio__bytesFromBits(int bits);

// True when a process with that ID exists; logs and answers false otherwise.
bool isProcessAlive(int pid);
