// What a simulated USB device (or hub) is to the host controller: it answers
// control requests and moves packets on its endpoints when the bus asks.
//
// Every call below comes from the bus thread of the host controller while the
// controller's lock is held, in bus-time order. An implementation may take its
// own lock inside (lock order: controller, then device) but must never wait on
// the machine's clock. It may call its BusLink from these calls; from any other
// thread it must call the BusLink without holding its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sim/Clock.h>
#include <sim/usb/Types.h>

namespace sim::usb {

// When a packet moves: the start of its (micro)frame on the machine's clock.
struct BusTime {
    uint64_t timeNs = 0;
    uint64_t frame = 0;      // bus frame number (1 per ms)
    uint8_t microframe = 0;  // 0 to 7 at high speed, 0 at full speed
};

struct ControlRequest {
    SetupPacket setup;
    const uint8_t* outData = nullptr;  // the data stage of an OUT request (wLength bytes)
    Origin origin = Origin::Client;
    BusTime when;
};

struct ControlReply {
    Status status = Status::Ok;  // Ok, Stall, Timeout (never answers), or an error
    std::vector<uint8_t> data;   // IN data (at most wLength bytes; fewer is a short reply)
    uint32_t delayMs = 0;        // the answer comes this much later than usual
};

// One packet, or one isochronous (micro)frame, on an endpoint.
struct PacketResult {
    enum class Kind : uint8_t {
        Data,     // IN: `length` bytes written; OUT: the packet was taken
        Nak,      // nothing now (bulk and interrupt only); see retryAtNs
        Failed,   // the transaction failed with `status` (Stall halts the endpoint)
        Dropped,  // isochronous: the packet never arrived
    };
    Kind kind = Kind::Data;
    size_t length = 0;
    Status status = Status::Ok;
    // After a Nak: the earliest time worth asking again; kNoDeadline means
    // "until the device calls BusLink::endpointReady". After IN data: when
    // the device would answer the next packet with that Nak, if it would (0:
    // it may have more now); the bus then takes the Nak as said.
    uint64_t retryAtNs = 0;

    static PacketResult data(size_t n) { return {Kind::Data, n, Status::Ok, 0}; }
    static PacketResult nak(uint64_t retryAtNs = 0) { return {Kind::Nak, 0, Status::Ok, retryAtNs}; }
    static PacketResult failed(Status s) { return {Kind::Failed, 0, s, 0}; }
    static PacketResult dropped() { return {Kind::Dropped, 0, Status::Ok, 0}; }
};

// What the device does to the completion of a transfer that has finished on the wire.
struct CompletionEffect {
    bool suppress = false;  // the completion never comes (until the pipe is aborted)
    uint32_t delayMs = 0;   // the completion comes this much later
};

// The device's handle on the bus while it is attached.
class BusLink {
  public:
    virtual ~BusLink() = default;
    // An IN endpoint that answered Nak(kNoDeadline) has data, or an OUT
    // endpoint has room again: the bus asks it at the next chance.
    virtual void endpointReady(uint8_t address) = 0;
    // The device leaves the bus (cable pulled) after the current bus work.
    virtual void requestDetach() = 0;
};

class Function {
  public:
    virtual ~Function() = default;

    virtual Speed maxSpeed() const = 0;
    // Downstream ports of a hub; 0 for any other device.
    virtual uint8_t hubPorts() const { return 0; }
    // What each downstream port of a hub can feed a device, in 2 mA units.
    virtual uint32_t portPower() const { return 0; }

    // Plugged in at `speed`; the link stays valid until disconnected().
    virtual void connected(BusLink* link, Speed speed) = 0;
    virtual void disconnected() = 0;
    // Port reset: back to the default state (address 0, not configured).
    virtual void busReset() = 0;

    virtual ControlReply control(const ControlRequest& request) = 0;

    // Bulk, interrupt and isochronous packets. `capacity` is what the host
    // takes in this transaction; a device that sends more causes an overrun.
    virtual PacketResult in(EndpointType type, uint8_t address, const BusTime& when, uint8_t* buffer,
                            size_t capacity) = 0;
    virtual PacketResult out(EndpointType type, uint8_t address, const BusTime& when, const uint8_t* data,
                             size_t length) = 0;

    // A transfer on `address` has finished on the wire with `status`.
    virtual CompletionEffect transferFinished(uint8_t address, Status status) {
        (void)address;
        (void)status;
        return {};
    }
};

}  // namespace sim::usb
