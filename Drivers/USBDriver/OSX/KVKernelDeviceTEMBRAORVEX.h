// The kernel service: one per attached Tembra Orvex, matched on the device's
// IOUSBDevice. It owns the USB device while it is attached, the device object
// (KVDevice) with the streaming engine, and is the provider of the user
// clients.
//
// Threads and locks:
//  - init, start, terminate and newUserClient run under mDeviceLock;
//    terminate sets m_bTerminateRequested before it waits for that lock, so a
//    start in progress and pending requests stop early.
//  - The request methods of the HAL audio, control and Audio Server
//    (call-driver) connections run under a UserDispatchLock.
//  - The power callbacks come on the power thread; sleep handling there takes
//    mUserDispatchLock, so it never tears down pipes under a request that is
//    configuring the device.
//  Both locks are polled (Mutex) and not recursive.
#pragma once

#include <IOKit/IOService.h>
#include <IOKit/usb/USB.h>

#include <APIDeviceInfo.h>
#include <Mutex.h>

class KVDevice;
class KVInterfaceDescriptor;
class KVIsocRB;
class KVPipeDescriptor;
class IOUSBDevice;
class IOUSBPipe;
class IOUSBController;
class MidiRB;

class KVKernelDeviceTEMBRAORVEX : public IOService {
    OSDeclareDefaultStructors(KVKernelDeviceTEMBRAORVEX);
    typedef IOService super;

  public:
    // Control request arguments, OR-ed into bmRequestType.
    enum EDirection : uint8_t { kHostToDevice = 0, kDeviceToHost = 0x80 };
    enum EDRQ_Level : uint8_t { kStandard = 0, kClass = 0x20, kVendor = 0x40 };
    enum EDRQ_Recipient : uint8_t { kDevice = 0, kInterface = 1, kEndpoint = 2 };

    bool init(OSDictionary* dictionary = nullptr) override;
    IOService* probe(IOService* provider, SInt32* score) override;
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    bool terminate(IOOptionBits options = 0) override;
    bool finalize(IOOptionBits options) override;
    bool attach(IOService* provider) override;
    void detach(IOService* provider) override;
    IOReturn message(UInt32 type, IOService* provider, void* argument = nullptr) override;
    IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
                           IOUserClient** handler) override;
    IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, IOUserClient** handler) override;
    // Power thread.
    IOReturn powerStateWillChangeTo(IOPMPowerFlags flags, unsigned long stateNumber,
                                    IOService* service) override;
    IOReturn powerStateDidChangeTo(IOPMPowerFlags flags, unsigned long stateNumber,
                                   IOService* service) override;

    void startFailed(const char* reason);
    // Once per sleep; the caller holds mUserDispatchLock (the power thread
    // takes it, audio requests already hold it).
    void systemSleep();
    void systemWakeUp();
    APIDeviceInfo* getAPIDeviceInfoPtr() const;
    void messageToClients(uint32_t type, uint64_t issuer, uint32_t param1, uint32_t param2);
    // Registry properties (KVRegistryProperties.cpp): the driver block's
    // extension settings ("WqExtData") and stream settings ("ChannelSettings"),
    // republished whole. The thread that changed them; the registry
    // serialises the updates.
    void setWqExtDataProperty();
    void setChannelSettingsProperty();

    // Start thread, under mDeviceLock: reads and parses every configuration descriptor.
    bool usbLoadConfigurations();
    // Configuration: the thread of the client's request, under
    // mUserDispatchLock (terminate and sleep call unconfigureDevice too).
    IOReturn reqConfigureDevice();
    bool configureDevice();
    void unconfigureDevice(bool resetRequest);
    // Binds (and opens) the IOKit interface of `descriptor`; clears the
    // caller's pointer when there is none to bind.
    bool matchInterface(KVInterfaceDescriptor*& descriptor, bool open);
    bool resetDevice();
    // Synchronous control request on pipe zero; blocks up to 500 ms an
    // attempt. Any thread but the real-time thread and USB completions.
    IOReturn deviceRequest(EDirection direction, EDRQ_Level level, EDRQ_Recipient recipient, uint8_t bRequest,
                           uint16_t wValue, uint16_t wIndex, void* data, uint32_t& length, bool flag,
                           int retries);
    // The sampling frequency of the first given pipe's endpoint (else the second's).
    uint32_t getFrequency(KVPipeDescriptor* first, KVPipeDescriptor* second);
    bool setFrequency(KVPipeDescriptor* first, KVPipeDescriptor* second, int rate);
    // Bus bandwidth; any thread.
    uint32_t GetFreeBandWidth();
    uint32_t GetAllocatedBandWidth();
    uint32_t getBandwidth(IOUSBPipe* pipe);
    bool setBandwidth(KVPipeDescriptor* descriptor, unsigned bytes);
    // Real-time thread and USB completions, no lock: the controller's whole
    // 64-bit frame number (it passes 2^32 after some 50 days), kNoBusFrame
    // without a bus.
    static constexpr uint64_t kNoBusFrame = ~uint64_t(0);
    uint64_t getCurrentFrame();
    // The feedback of isochronous output (KVIsocFeedback.cpp): one read of
    // `rb` on `pipe`, whose completion hands the values to the device
    // object. False when it could not be submitted (the block's use stays
    // the caller's). Stream start and feedback completions.
    bool isocReadFeedback(KVIsocRB* rb, KVPipeDescriptor* pipe);
    static void isocReadFeedbackCompleteStatic(void* target, void* block, IOReturn status,
                                               IOUSBLowLatencyIsocFrame* frames);
    void registerMidiInterface();
    // The raw USB MIDI device's stop: marks a buffer cancelled and gives its
    // transfer 50 ms to end. Stream control's thread.
    void cancelMidiRB(MidiRB* rb);

    // General-interest handler on the USB device; only traces.
    static IOReturn generalInterestHandler(void* target, void* refCon, UInt32 messageType,
                                           IOService* provider, void* messageArgument, vm_size_t argSize);

    // Members in declaration order.
    KVDevice* m_pDevice;
    IOUSBDevice* m_pUSBDevice;
    IOUSBController* mpUSBController;
    bool m_bPMRegistered;
    bool mpSystemSuspended;
    IONotifier* m_pInterestNotifier;
    Mutex mDeviceLock;
    Mutex mUserDispatchLock;
    volatile bool m_bTerminateRequested;
    uint32_t m_uConfigStatus;

  protected:
    void free() override;

  private:
    void deregisterPowerManagement();
    void countHubs();
    void qualdoPowerOn();
};

// Holds the service's user-dispatch lock (and a reference on the service)
// for one user-client request. A null service holds nothing.
class UserDispatchLock {
  public:
    UserDispatchLock(KVKernelDeviceTEMBRAORVEX* service, const char* name);
    ~UserDispatchLock();
    UserDispatchLock(const UserDispatchLock&) = delete;
    UserDispatchLock& operator=(const UserDispatchLock&) = delete;

  private:
    KVKernelDeviceTEMBRAORVEX* m_pService;
};
