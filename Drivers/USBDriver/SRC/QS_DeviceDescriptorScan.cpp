// Kernel half of QS_DeviceDescriptor: reading it from the device's bytes.
#include <QS_DeviceDescriptor.h>

#include <IOKit/IOLib.h>

#include <USBByteBuffer.h>

bool QS_DeviceDescriptor::scan(USBByteBuffer& buffer) {
    clear();
    uint8_t length = buffer.peek(0);
    // A descriptor cut short by the buffer is as unusable as a short one.
    if (length <= 17 || buffer.getRemaining() < 18) {
        IOLog("USB: %s\n", "KVDeviceDescriptor::scan - Buffer to small. Requested 0x12, Size is");
        return false;
    }
    uint8_t type = buffer.peek(1);
    if (type != 1) {
        IOLog("USB: %s 0x%X\n", "KVDeviceDescriptor::scan - Wrong descriptor type ", type);
        return false;
    }
    buffer.forward(2);
    buffer >> bcdUSB >> bDeviceClass >> bDeviceSubClass >> bDeviceProtocol >> bMaxPacketSize0 >> idVendor >>
        idProduct >> bcdDevice >> iManufacturer >> iProduct >> iSerialNumber >> bNumConfigurations;
    return true;
}
