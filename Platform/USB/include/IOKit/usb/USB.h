// The USB family's shared words: request and descriptor layouts, transfer
// types, speeds, completions and the family's messages and registry keys.
#pragma once

#include <IOKit/IOReturn.h>
#include <IOKit/IOTypes.h>
#include <MacTypes.h>

// Directions, as a pipe reports them and as bmRequestType takes them.
enum { kUSBOut = 0, kUSBIn = 1, kUSBNone = 2, kUSBAnyDirn = 3 };
// Request types and recipients.
enum { kUSBStandard = 0, kUSBClass = 1, kUSBVendor = 2 };
enum { kUSBDevice = 0, kUSBInterface = 1, kUSBEndpoint = 2, kUSBOther = 3 };
#define USBmakebmRequestType(direction, type, recipient) \
    ((UInt8)((((direction)&1) << 7) | (((type)&3) << 5) | ((recipient)&0x1F)))

// Transfer types.
enum { kUSBControl = 0, kUSBIsoc = 1, kUSBBulk = 2, kUSBInterrupt = 3, kUSBAnyType = 0xFF };

// What GetSpeed answers.
enum { kUSBDeviceSpeedLow = 0, kUSBDeviceSpeedFull = 1, kUSBDeviceSpeedHigh = 2 };

// Standard requests and descriptor types.
enum {
    kUSBRqGetStatus = 0,
    kUSBRqClearFeature = 1,
    kUSBRqSetFeature = 3,
    kUSBRqSetAddress = 5,
    kUSBRqGetDescriptor = 6,
    kUSBRqGetConfig = 8,
    kUSBRqSetConfig = 9,
    kUSBRqGetInterface = 10,
    kUSBRqSetInterface = 11,
};
enum {
    kUSBDeviceDesc = 1,
    kUSBConfDesc = 2,
    kUSBStringDesc = 3,
    kUSBInterfaceDesc = 4,
    kUSBEndpointDesc = 5,
    kUSBHubClass = 9,
};
enum { kUSBFeatureEndpointStall = 0 };

// Default time-outs of a control request, in ms (0: none).
enum { kUSBDefaultControlNoDataTimeoutMS = 5000, kUSBDefaultControlCompletionTimeoutMS = 0 };

typedef UInt16 USBDeviceAddress;

// Little-endian words of the bus (the machine is little-endian too).
inline UInt16 USBToHostWord(UInt16 w) {
    return w;
}
inline UInt16 HostToUSBWord(UInt16 w) {
    return w;
}
inline UInt32 USBToHostLong(UInt32 l) {
    return l;
}
inline UInt32 HostToUSBLong(UInt32 l) {
    return l;
}

#pragma pack(push, 1)
struct IOUSBDeviceDescriptor {
    UInt8 bLength;
    UInt8 bDescriptorType;
    UInt16 bcdUSB;
    UInt8 bDeviceClass;
    UInt8 bDeviceSubClass;
    UInt8 bDeviceProtocol;
    UInt8 bMaxPacketSize0;
    UInt16 idVendor;
    UInt16 idProduct;
    UInt16 bcdDevice;
    UInt8 iManufacturer;
    UInt8 iProduct;
    UInt8 iSerialNumber;
    UInt8 bNumConfigurations;
};
struct IOUSBConfigurationDescriptor {
    UInt8 bLength;
    UInt8 bDescriptorType;
    UInt16 wTotalLength;
    UInt8 bNumInterfaces;
    UInt8 bConfigurationValue;
    UInt8 iConfiguration;
    UInt8 bmAttributes;
    UInt8 MaxPower;
};
struct IOUSBInterfaceDescriptor {
    UInt8 bLength;
    UInt8 bDescriptorType;
    UInt8 bInterfaceNumber;
    UInt8 bAlternateSetting;
    UInt8 bNumEndpoints;
    UInt8 bInterfaceClass;
    UInt8 bInterfaceSubClass;
    UInt8 bInterfaceProtocol;
    UInt8 iInterface;
};
struct IOUSBEndpointDescriptor {
    UInt8 bLength;
    UInt8 bDescriptorType;
    UInt8 bEndpointAddress;
    UInt8 bmAttributes;
    UInt16 wMaxPacketSize;
    UInt8 bInterval;
};
#pragma pack(pop)
static_assert(sizeof(IOUSBDeviceDescriptor) == 18, "device descriptor");
static_assert(sizeof(IOUSBConfigurationDescriptor) == 9, "configuration descriptor");
static_assert(sizeof(IOUSBInterfaceDescriptor) == 9, "interface descriptor");
static_assert(sizeof(IOUSBEndpointDescriptor) == 7, "endpoint descriptor");

// A control request. wLenDone is what moved, set when it completes.
struct IOUSBDevRequest {
    UInt8 bmRequestType;
    UInt8 bRequest;
    UInt16 wValue;
    UInt16 wIndex;
    UInt16 wLength;
    void* pData;
    UInt32 wLenDone;
};

// Interface search: kIOUSBFindInterfaceDontCare matches any value.
enum { kIOUSBFindInterfaceDontCare = 0xFFFF };
struct IOUSBFindInterfaceRequest {
    UInt16 bInterfaceClass;
    UInt16 bInterfaceSubClass;
    UInt16 bInterfaceProtocol;
    UInt16 bAlternateSetting;
};

// One entry of a low-latency isochronous frame list. The family writes
// frStatus, frActCount and frTimeStamp as the bus serves the entry.
struct IOUSBLowLatencyIsocFrame {
    IOReturn frStatus;
    UInt16 frReqCount;
    UInt16 frActCount;
    AbsoluteTime frTimeStamp;
};
static_assert(sizeof(IOUSBLowLatencyIsocFrame) == 16, "low-latency frame");
static_assert(offsetof(IOUSBLowLatencyIsocFrame, frTimeStamp) == 8, "low-latency frame time stamp");

// Completions: `action(target, parameter, ...)` runs on a USB completion
// thread once the transfer is done, never on the thread that submitted it.
typedef void (*IOUSBCompletionAction)(void* target, void* parameter, IOReturn status,
                                      UInt32 bufferSizeRemaining);
typedef void (*IOUSBCompletionWithTimeStampAction)(void* target, void* parameter, IOReturn status,
                                                   UInt32 bufferSizeRemaining, AbsoluteTime timeStamp);
typedef void (*IOUSBLowLatencyIsocCompletionAction)(void* target, void* parameter, IOReturn status,
                                                    IOUSBLowLatencyIsocFrame* pFrames);
struct IOUSBCompletion {
    void* target;
    IOUSBCompletionAction action;
    void* parameter;
};
struct IOUSBCompletionWithTimeStamp {
    void* target;
    IOUSBCompletionWithTimeStampAction action;
    void* parameter;
};
struct IOUSBLowLatencyIsocCompletion {
    void* target;
    IOUSBLowLatencyIsocCompletionAction action;
    void* parameter;
};

// Open an interface straight into an alternate setting: arg is the setting.
enum : IOOptionBits { kIOUSBInterfaceOpenAlt = 0x00010000 };

// Messages of the family to its clients.
#define iokit_usb_msg(message) ((UInt32)(0xE0004000u | (message)))
enum : UInt32 {
    kIOUSBMessageHubIsDeviceConnected = iokit_usb_msg(0x01),
    kIOUSBMessagePortHasBeenReset = iokit_usb_msg(0x0a),
};

// Registry keys of USB nubs.
#define kUSBVendorID "idVendor"
#define kUSBProductID "idProduct"
#define kUSBDeviceReleaseNumber "bcdDevice"
#define kUSBDeviceClass "bDeviceClass"
#define kUSBDeviceSubClass "bDeviceSubClass"
#define kUSBDeviceProtocol "bDeviceProtocol"
#define kUSBDevicePropertyLocationID "locationID"
#define kUSBDevicePropertyAddress "USB Address"
#define kUSBDevicePropertySpeed "Device Speed"
#define kUSBVendorString "USB Vendor Name"
#define kUSBProductString "USB Product Name"
#define kUSBSerialNumberString "USB Serial Number"
#define kUSBConfigurationValue "bConfigurationValue"
#define kUSBInterfaceNumber "bInterfaceNumber"
#define kUSBAlternateSetting "bAlternateSetting"
#define kUSBInterfaceClass "bInterfaceClass"
#define kUSBInterfaceSubClass "bInterfaceSubClass"
#define kUSBInterfaceProtocol "bInterfaceProtocol"
#define kUSBNumEndpoints "bNumEndpoints"
