// The driver API: the maker's user-space client of the kernel extension's
// control connection. It finds the kernel extension's services with IOKit
// notifications on the caller's run loop, keeps a table of the devices, tells
// the application through one callback when a device arrives or goes and
// when the kernel extension reports certain state changes, and offers
// USBDevice: one control connection with a wrapper for each control code.
//
// Threads: every call and every callback runs on the thread whose run loop
// was current at qsapiInit (the application's main thread); nothing is
// locked, and the reference count is not atomic.
#pragma once

#include <IOKit/IOKitLib.h>

#include <cstddef>
#include <cstdint>

#include "QS_DeviceDescriptor.h"
#include "QS_DigitalStatus.h"
#include <QS_Dispatch.h>
#include <QS_LevelInfo.h>

// The class name of the services to find ("KVKernelDeviceTEMBRAORVEX").
typedef char GUID[256];

enum QSAPI_CBEvent : int32_t {
    QSAPI_DeviceArrived = 1,
    QSAPI_DeviceRemoved = 2,
    QSAPI_NewConfiguration = 3,    // state change 3
    QSAPI_RegistersChanged = 4,    // state change 34
    QSAPI_ConfigurationDone = 5,   // state change 14
    QSAPI_OpenControlPanel = 6,    // state change 35
    QSAPI_MixerValuesChanged = 7,  // state change 48
};

struct QsVersion {
    uint32_t mMajor;
    uint32_t mMinor;
    uint32_t mStage;
    uint32_t mBuild;
    uint8_t mRaw;  // '0' for the driver, the build byte for the firmware
    char mText[64];
    char mFirmwareText[16];
};

struct QS_DeviceConfiguration {
    uint32_t mSampleRate;
    uint32_t mInputChannels;
    uint32_t mInputResolution;  // bits
    uint32_t mOutputChannels;
    uint32_t mOutputResolution;  // bits
};

static_assert(sizeof(QS_DeviceConfiguration) == 20);
static_assert(offsetof(QS_DeviceConfiguration, mOutputResolution) == 16);
static_assert(offsetof(QsVersion, mRaw) == 16 && offsetof(QsVersion, mText) == 17);
static_assert(offsetof(QsVersion, mFirmwareText) == 81);

// The device-request record of control code 34 as drivers of major version 1
// read it (the kernel extensions since read the other layout, QS_DeviceRequest).
#pragma pack(push, 1)
struct QSAPI_DeviceRequestV1 {
    uint32_t direction;  // 0x80 in, 0 out
    uint32_t type;       // 0x40 vendor
    uint32_t recipient;  // 0 device
    uint8_t bRequest;
    uint8_t pad0;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t pad1;
    uint32_t length;
    uint8_t data[232];
};
#pragma pack(pop)

static_assert(sizeof(QSAPI_DeviceRequestV1) == kQSDispatchPayloadSize);
static_assert(offsetof(QSAPI_DeviceRequestV1, type) == 4 && offsetof(QSAPI_DeviceRequestV1, recipient) == 8);
static_assert(offsetof(QSAPI_DeviceRequestV1, bRequest) == 12 &&
              offsetof(QSAPI_DeviceRequestV1, wValue) == 14);
static_assert(offsetof(QSAPI_DeviceRequestV1, wIndex) == 16 && offsetof(QSAPI_DeviceRequestV1, length) == 20);
static_assert(offsetof(QSAPI_DeviceRequestV1, data) == 24);

class USBDevice;
class WQCPortBase;

typedef void (*QSAPI_Callback)(void* context, USBDevice* device, QSAPI_CBEvent event);

// Starts discovery of the services of that class on the calling thread's run
// loop; the devices present are reported (event 1) before it returns. Does
// nothing while discovery runs.
void qsapiInit(QSAPI_Callback callback, void* context, const GUID& className);
// Stops discovery and drops every device of the table, without callbacks.
void qsapiTerm();

constexpr int kQsapiMaxDevices = 128;
// The known devices (a free slot is null); each holds one reference.
extern USBDevice* qsapiDeviceMap[kQsapiMaxDevices];

// The publish and terminate handling, as the notifications call it.
void ServicePublishCallback(void* refCon, io_iterator_t iterator);
void ServicePublished(io_service_t service);
void ServiceTerminateCallback(void* refCon, io_iterator_t iterator);
void ServiceTerminated(io_service_t service);

// The version texts: "%d.%02d" for stage 4, else "%d.%02d" + stage text +
// build; "%d.%d.%d" for the firmware.
void _qsapiMakeVersionString(QsVersion& version);
void _qsapiMakeVersionStringFirmware(QsVersion& version);

class USBDevice {
  public:
    enum EDirection : uint32_t { EDIR_Out = 0, EDIR_In = 128 };
    enum EDRQ_Level : uint32_t { EDRQ_Standard = 0, EDRQ_Class = 32, EDRQ_Vendor = 64 };
    enum EDRQ_Recipient : uint32_t { EDRQ_Device = 0, EDRQ_Interface = 1, EDRQ_Endpoint = 2 };

    // The ioctls of DeviceIoControl.
    enum : unsigned long {
        IOCTL_VendorString = 0,
        IOCTL_ProductString = 1,
        IOCTL_DeviceDescriptor = 38,
        IOCTL_HighSpeed = 39,
        IOCTL_DriverVersion = 41,
        IOCTL_Registers = 56,
    };

    // Retains the service; the count starts at 0.
    explicit USBDevice(io_service_t service);
    // Closes and releases the interest notification and the service.
    virtual ~USBDevice();
    USBDevice(const USBDevice&) = delete;
    USBDevice& operator=(const USBDevice&) = delete;

    void retain();
    // Deletes the object when the count reaches 0.
    void release();

    // Opens the control connection (type 2) and reads the driver version,
    // the vendor and product texts and the speed. The argument is not used.
    bool open(bool exclusive = false);
    void close();
    bool isOpen() const { return m_Connection != 0; }
    io_service_t getDeviceInstance() const { return m_Service; }

    // One control request, answered in place; with the size check only a
    // whole 260-byte answer counts.
    bool dispatch(QS_Dispatch& block, bool sizeCheck);
    bool DeviceIoControl(io_connect_t handle, unsigned long ioctl, void* input, unsigned long inputSize,
                         void* output, unsigned long outputSize, unsigned long* returned, void* overlapped);

    long getDigitalOutSelector();
    bool setDigitalOutSelector(long selector);
    bool getPomekCpldDigitalMon();
    bool getPomekCpldMixOutSel();
    bool setPomekCpldDigitalMon(bool on);
    bool setPomekCpldMixOutSel(bool on);
    long getCountConfigurations();
    bool getConfiguration(long index, QS_DeviceConfiguration& configuration);
    bool getCurrentConfiguration(QS_DeviceConfiguration& configuration);
    bool setConfiguration(QS_DeviceConfiguration wanted, QS_DeviceConfiguration& result);
    long getCountBufferSizes();
    long getBufferSize(long index);
    long getCurrentBufferSize();
    long setBufferSize(long size);
    bool canClockSource(QSE_ClockSource source);
    long getCurrentClockSource();
    long setClockSource(QSE_ClockSource source);
    bool getDigitalStatus(QS_DigitalStatus& status);
    long getUSB1Mode();
    long setUSB1Mode(QSE_USB1Mode mode);
    long getDigitalOutMode();
    long setDigitalOutMode(QSE_DigitalOutMode mode);
    bool prepareFirmwareUpdate();
    bool readLevelInfo(QS_LevelInfo& levels);
    bool resumeStreaming();
    bool suspendStreaming();
    int getRouting(bool input, int index);
    int setRouting(bool input, int index, int value);
    uint16_t getWMRegister(uint16_t codec, uint16_t reg);
    uint16_t setWMRegister(uint16_t codec, uint16_t reg, uint16_t value);
    long getConfigStatus();

    // A USB control request through code 34, in the layout the driver reads.
    // A length beyond that layout's data area (232 or 128 bytes) sends nothing.
    bool request(EDirection direction, EDRQ_Level type, EDRQ_Recipient recipient, uint8_t bRequest,
                 uint16_t wValue, uint16_t wIndex, void* data, uint32_t length, bool newLayout);
    bool replugDevice(bool newLayout);

    bool getDriverVersion(QsVersion& version);
    // `force` reads the version from the device instead of the kernel's word.
    bool getFirmwareVersion(QsVersion& version, bool force);
    bool getDeviceDescriptor(QS_DeviceDescriptor& descriptor);

    // The bytes to the device's control port, at most 255 per request.
    bool sendCPortBytes(uint32_t length, const uint8_t* data);
    static bool sendCPortBytesStatic(void* context, const uint8_t* data, uint32_t length);
    unsigned long writeWQData(WQCPortBase* port, unsigned long value);

    const char* getProductString() const { return m_ProductString; }

    static void CloseHandle(io_connect_t handle);
    static void ServiceInterestCallback(void* refCon, io_service_t service, uint32_t messageType,
                                        void* argument);

  protected:
    friend void ServicePublished(io_service_t service);

    // Word n of the payload (a little-endian 32-bit word).
    static uint32_t word(const QS_Dispatch& block, size_t n);
    static void setWord(QS_Dispatch& block, size_t n, uint32_t value);
    // A request with word 0 set, sent; the reply's word 0 in `reply`.
    bool ask(uint32_t code, uint32_t word0, bool sizeCheck, uint32_t* reply);
    // The same, size-checked, the reply's word 0 as a signed number; `failed` if it failed.
    long askSigned(uint32_t code, uint32_t word0, long failed);
    bool readPomekCpld(uint8_t& byte);
    bool writePomekCpldBit(uint8_t bit, bool on);

    QsVersion m_DriverVersion;
    io_object_t m_InterestNotification = 0;
    char m_VendorString[64];
    char m_ProductString[64];
    bool m_bHighSpeed = false;
    io_service_t m_Service = 0;
    io_connect_t m_Connection = 0;
    int32_t m_RefCount = 0;
};
