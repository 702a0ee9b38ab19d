// The conversation on a simulated device's default pipe: every control
// request as the device saw it, and the scripts that make requests fail.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sim/usb/Types.h>

namespace sim {

// Which requests a script applies to. Unset fields match anything.
struct RequestMatch {
    RequestMatch(uint8_t type, uint8_t request, std::optional<uint16_t> value = std::nullopt,
                 std::optional<uint16_t> index = std::nullopt)
        : bmRequestType(type), bRequest(request), wValue(value), wIndex(index) {}

    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    std::optional<uint16_t> wValue;
    std::optional<uint16_t> wIndex;

    bool matches(const usb::SetupPacket& setup) const {
        return setup.bmRequestType == bmRequestType && setup.bRequest == bRequest &&
               (!wValue || *wValue == setup.wValue) && (!wIndex || *wIndex == setup.wIndex);
    }
};

// One scripted answer. With a status the request is not carried out;
// without one it is, and the reply may be cut short or come late.
struct ScriptedReply {
    std::optional<usb::Status> status;  // Stall, Timeout (never answered), or an error
    std::optional<uint16_t> length;     // IN: at most this many bytes
    uint32_t delayMs = 0;

    static ScriptedReply normal() { return {}; }
    static ScriptedReply stall() { return {usb::Status::Stall, std::nullopt, 0}; }
    static ScriptedReply timeout() { return {usb::Status::Timeout, std::nullopt, 0}; }
    static ScriptedReply error(usb::Status status) { return {status, std::nullopt, 0}; }
    static ScriptedReply shortReply(uint16_t bytes) { return {std::nullopt, bytes, 0}; }
    static ScriptedReply late(uint32_t ms) { return {std::nullopt, std::nullopt, ms}; }
};

// `count` copies of one reply, for building script lists.
std::vector<ScriptedReply> repeat(const ScriptedReply& reply, unsigned count);

struct RequestRecord {
    uint64_t timeNs = 0;
    uint64_t frame = 0;
    usb::SetupPacket setup;
    std::vector<uint8_t> data;  // OUT: what the host sent; IN: what the device answered
    usb::Status status = usb::Status::Ok;
    uint32_t delayMs = 0;
    // 1 for a request; n for the n-th in a row with the same setup packet
    // after earlier ones failed (a success starts the count again).
    unsigned attempt = 1;
    usb::Origin origin = usb::Origin::Client;
    bool scripted = false;

    // "GET_DESCRIPTOR(configuration 0) [80 06 0200 0000 4096] -> ok, 80 bytes, attempt 1"
    std::string describe() const;
};

// Records a line each, for test failure messages.
std::string describeRequests(const std::vector<RequestRecord>& records);

// A short name of a request: "SET_INTERFACE", "vendor 0x56", "SET_CUR sampling frequency"...
std::string requestName(const usb::SetupPacket& setup);

class RequestLog {
  public:
    // Adds a record; fills in its attempt number.
    void add(RequestRecord record);
    const std::vector<RequestRecord>& records() const { return m_records; }
    void clear();
    // The whole log, a line a request (for test failure messages).
    std::string describe() const;

  private:
    std::vector<RequestRecord> m_records;
    std::map<uint64_t, unsigned> m_failedInARow;  // by setup packet
};

}  // namespace sim
