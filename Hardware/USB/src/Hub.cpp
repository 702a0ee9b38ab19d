/*
 * Answers USB traffic as a hub whose ports never report a change. The constructor fills in the
 * device and configuration descriptors, and control requests are then served from them. The
 * configuration number and speed are the state changed later, under the lock. Unsupported control
 * requests and all OUT packets stall.
 */
#include "sim/usb/Hub.h"

namespace sim::usb {

Hub::Hub(uint8_t ports, Speed speed, bool root, bool selfPowered)
    : m_ports(ports), m_speed(speed), m_root(root), m_selfPowered(root || selfPowered) {
    m_device.bcdUSB = speed == Speed::High ? 0x0200 : 0x0110;
    m_device.bDeviceClass = 9;
    m_device.bDeviceProtocol = speed == Speed::High ? 1 : 0;  // one transaction translator
    m_device.bMaxPacketSize0 = 64;
    m_device.idVendor = 0x0000;
    m_device.idProduct = root ? 0x8001 : 0x8002;
    m_device.bcdDevice = 0x0100;
    m_device.iProduct = 1;
    InterfaceDescriptor i;
    i.bInterfaceClass = 9;
    EndpointDescriptor status;
    status.bEndpointAddress = 0x81;
    status.bmAttributes = uint8_t(EndpointType::Interrupt);
    // The status change bitmap has one bit for the hub plus one per port, so 7 ports fit in 1 byte
    // and 8 need 2.
    status.wMaxPacketSize = 1 + m_ports / 8;
    // High speed encodes the interval as a power of two: 2^(12-1) microframes of 125 us is 256 ms.
    // Full speed counts plain milliseconds.
    status.bInterval = speed == Speed::High ? 12 : 255;
    i.endpoints.push_back(status);
    m_config.interfaces.push_back(i);
    m_config.bmAttributes = m_selfPowered ? 0xE0 : 0xA0;  // self or bus powered, remote wake-up
    // The field counts units of 2 mA.
    m_config.bMaxPower = m_selfPowered ? 0 : 50;          // 100 mA
}

void Hub::connected(BusLink*, Speed speed) {
    std::lock_guard<std::mutex> g(m_lock);
    m_speed = speed;
}

void Hub::disconnected() {}

// A reset returns the hub to the unconfigured state, while its descriptors stay as built.
void Hub::busReset() {
    std::lock_guard<std::mutex> g(m_lock);
    m_configuration = 0;
}

ControlReply Hub::control(const ControlRequest& request) {
    std::lock_guard<std::mutex> g(m_lock);
    const SetupPacket& s = request.setup;
    ControlReply r;
    auto reply = [&](std::vector<uint8_t> bytes) {
        // The host may ask for less than the whole: wLength 8 cuts the 18-byte device descriptor
        // to 8 bytes. Shorter data is not padded.
        if (bytes.size() > s.wLength) bytes.resize(s.wLength);
        r.data = std::move(bytes);
        return r;
    };
    if (s.bmRequestType == 0x80 && s.bRequest == kGetDescriptor) {
        uint8_t type = uint8_t(s.wValue >> 8), index = uint8_t(s.wValue);
        if (type == kDescDevice) return reply(m_device.bytes());
        if (type == kDescConfiguration && index == 0) return reply(buildConfiguration(m_config));
        if (type == kDescString && index == 0) return reply(languageDescriptor(0x0409));
        if (type == kDescString && index == 1)
            return reply(stringDescriptor(m_root ? "Root Hub Simulation" : "Hub Simulation"));
    } else if (s.bmRequestType == 0x00 && s.bRequest == kSetAddress) {
        // Accepted without storing the address, since nothing in this class uses it.
        return r;
    } else if (s.bmRequestType == 0x00 && s.bRequest == kSetConfiguration && s.wValue <= 1) {
        m_configuration = uint8_t(s.wValue);
        return r;
    } else if (s.bmRequestType == 0x80 && s.bRequest == kGetConfiguration) {
        return reply({m_configuration});
    } else if (s.bmRequestType == 0x80 && s.bRequest == kGetStatus) {
        return reply({0x01, 0x00});  // self powered
    }
    // A known request with an unmatched descriptor type or index also falls through to here.
    r.status = Status::Stall;
    return r;
}

PacketResult Hub::in(EndpointType, uint8_t, const BusTime&, uint8_t*, size_t) {
    return PacketResult::nak(kNoDeadline);  // no port changes to report
}

PacketResult Hub::out(EndpointType, uint8_t, const BusTime&, const uint8_t*, size_t) {
    // The only endpoint declared besides control is IN, so there is nowhere to put this data.
    return PacketResult::failed(Status::Stall);
}

}  // namespace sim::usb
