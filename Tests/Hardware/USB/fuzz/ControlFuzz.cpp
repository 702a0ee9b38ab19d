// Any bytes as what a host sends the simulated Orvex: a run of control
// requests (8-byte setup packet, then the OUT data stage) and endpoint
// packets. The device must answer each within its buffers, whatever comes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sim/device/OrvexDevice.h>

namespace {
struct NullLink : sim::usb::BusLink {
    void endpointReady(uint8_t) override {}
    void requestDetach() override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace sim;
    using namespace sim::usb;
    if (size < 1) return 0;
    OrvexOptions options;
    options.maxSpeed = (data[0] & 1) ? Speed::High : Speed::Full;
    options.recordCapacity = 8;
    OrvexDevice device(options);
    NullLink link;
    device.connected(&link, options.maxSpeed);
    device.busReset();
    size_t pos = 1;
    BusTime when;
    while (pos + 9 <= size) {
        uint8_t kind = data[pos++];
        when.timeNs += 125000;
        when.frame = when.timeNs / 1000000;
        if (kind % 4 == 0) {  // a control request
            ControlRequest req;
            req.setup.bmRequestType = data[pos];
            req.setup.bRequest = data[pos + 1];
            req.setup.wValue = uint16_t(data[pos + 2] | data[pos + 3] << 8);
            req.setup.wIndex = uint16_t(data[pos + 4] | data[pos + 5] << 8);
            req.setup.wLength = uint16_t(data[pos + 6] | (data[pos + 7] & 0x0F) << 8);
            pos += 8;
            // The data stage in a buffer of exactly wLength bytes.
            std::vector<uint8_t> stage(req.setup.wLength);
            size_t n = std::min(stage.size(), size - pos);
            if (n) std::memcpy(stage.data(), data + pos, n);
            if (!req.setup.isIn()) pos += n;
            req.outData = stage.empty() ? nullptr : stage.data();
            req.when = when;
            ControlReply reply = device.control(req);
            if (reply.data.size() > req.setup.wLength) __builtin_trap();
        } else {  // a packet on an endpoint
            uint8_t address = data[pos];
            auto type = EndpointType(data[pos + 1] & 3);
            size_t capacity = data[pos + 2] | (data[pos + 3] & 0x07) << 8;
            pos += 8;
            std::vector<uint8_t> buffer(capacity);
            if (address & 0x80) {
                PacketResult r =
                    device.in(type, address, when, buffer.empty() ? nullptr : buffer.data(), capacity);
                if (r.kind == PacketResult::Kind::Data && r.length > capacity) __builtin_trap();
            } else {
                size_t n = std::min(capacity, size - pos);
                if (n) std::memcpy(buffer.data(), data + pos, n);
                pos += n;
                device.out(type, address, when, buffer.empty() ? nullptr : buffer.data(), n);
            }
            device.transferFinished(address, Status::Ok);
        }
    }
    device.disconnected();
    return 0;
}
