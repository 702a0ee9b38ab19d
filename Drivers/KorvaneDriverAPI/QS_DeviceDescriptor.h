// The USB device descriptor without its length and type bytes, as the kernel
// extension keeps it and hands it to user space. Fixed little-endian layout.
#pragma once

#include <cstddef>
#include <cstdint>

class USBByteBuffer;

struct QS_DeviceDescriptor {
    static constexpr uint16_t kAnyRelease = 0xFFFF;

    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;

    void clear() { *this = QS_DeviceDescriptor{}; }

    // `release` kAnyRelease matches every release of the device.
    bool isDevice(uint16_t vendor, uint16_t product, uint16_t release) const {
        return idVendor == vendor && idProduct == product && (release == kAnyRelease || bcdDevice == release);
    }

    // Reads one standard device descriptor (18 bytes, type 1) from the
    // buffer's read position. Anything else leaves the record zero and
    // returns false. Kernel only.
    bool scan(USBByteBuffer& buffer);
};

static_assert(sizeof(QS_DeviceDescriptor) == 16);
static_assert(offsetof(QS_DeviceDescriptor, bcdUSB) == 0);
static_assert(offsetof(QS_DeviceDescriptor, bDeviceClass) == 2);
static_assert(offsetof(QS_DeviceDescriptor, bDeviceSubClass) == 3);
static_assert(offsetof(QS_DeviceDescriptor, bDeviceProtocol) == 4);
static_assert(offsetof(QS_DeviceDescriptor, bMaxPacketSize0) == 5);
static_assert(offsetof(QS_DeviceDescriptor, idVendor) == 6);
static_assert(offsetof(QS_DeviceDescriptor, idProduct) == 8);
static_assert(offsetof(QS_DeviceDescriptor, bcdDevice) == 10);
static_assert(offsetof(QS_DeviceDescriptor, iManufacturer) == 12);
static_assert(offsetof(QS_DeviceDescriptor, iProduct) == 13);
static_assert(offsetof(QS_DeviceDescriptor, iSerialNumber) == 14);
static_assert(offsetof(QS_DeviceDescriptor, bNumConfigurations) == 15);
