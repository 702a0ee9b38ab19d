/*
 * Keeps control requests in order with their outcome and turns them into text. RequestLog::add
 * numbers the attempts at a request by counting earlier failures of the same setup packet. For the
 * text, requestName gives the readable name, RequestRecord::describe adds the raw fields and the
 * result, and describeRequests puts each record on its own line. The log has no lock of its own.
 */
#include "sim/device/RequestLog.h"

#include <cstdio>

#include <sim/usb/Descriptors.h>

namespace sim {

namespace {
// The five setup fields fill the 64 bits exactly, so two different packets never share a key. The
// casts come before the shifts because a plain int can't be shifted that far.
uint64_t key(const usb::SetupPacket& s) {
    return uint64_t(s.bmRequestType) << 56 | uint64_t(s.bRequest) << 48 | uint64_t(s.wValue) << 32 |
           uint64_t(s.wIndex) << 16 | s.wLength;
}
}  // namespace

std::vector<ScriptedReply> repeat(const ScriptedReply& reply, unsigned count) {
    return std::vector<ScriptedReply>(count, reply);
}

std::string requestName(const usb::SetupPacket& s) {
    using namespace usb;
    char buf[96];
    if (s.kind() == kTypeStandard) {
        switch (s.bRequest) {
            case kGetStatus:
                return "GET_STATUS";
            case kClearFeature:
                return s.wValue == kFeatureEndpointHalt && s.recipient() == kRecipientEndpoint
                           ? "CLEAR_FEATURE(endpoint halt)"
                           : "CLEAR_FEATURE";
            case kSetFeature:
                return "SET_FEATURE";
            case kSetAddress:
                return "SET_ADDRESS";
            case kGetDescriptor: {
                static const char* types[] = {
                    "?",         "device",   "configuration",    "string",
                    "interface", "endpoint", "device qualifier", "other-speed configuration"};
                // The high byte of wValue is the descriptor type and the low byte its index:
                // 0x0302 reads "string 2". Types from 8 up have no entry and print as "type".
                unsigned type = s.wValue >> 8;
                snprintf(buf, sizeof buf, "GET_DESCRIPTOR(%s %u)", type < 8 ? types[type] : "type",
                         s.wValue & 0xFF);
                return buf;
            }
            case kGetConfiguration:
                return "GET_CONFIGURATION";
            case kSetConfiguration:
                return "SET_CONFIGURATION";
            case kGetInterface:
                return "GET_INTERFACE";
            case kSetInterface:
                // SET_INTERFACE is normally addressed to an interface, so one sent to the device
                // is marked.
                return s.recipient() == kRecipientDevice ? "SET_INTERFACE(to the device)" : "SET_INTERFACE";
        }
    } else if (s.kind() == kTypeClass && s.wValue == 0x0100 && s.recipient() == kRecipientEndpoint) {
        if (s.bRequest == 0x01) return "SET_CUR sampling frequency";
        if (s.bRequest == 0x81) return "GET_CUR sampling frequency";
    } else if (s.kind() == kTypeClass && s.recipient() == kRecipientInterface) {
        const char* name = s.bRequest == 0x01   ? "SET_CUR"
                           : s.bRequest == 0x81 ? "GET_CUR"
                           : s.bRequest == 0x82 ? "GET_MIN"
                           : s.bRequest == 0x83 ? "GET_MAX"
                           : s.bRequest == 0x84 ? "GET_RES"
                                                : nullptr;
        // Other class requests get no name here and fall through to the raw numbers at the end.
        if (name) {
            snprintf(buf, sizeof buf, "%s unit 0x%04X control 0x%04X", name, s.wIndex, s.wValue);
            return buf;
        }
    } else if (s.kind() == kTypeVendor) {
        snprintf(buf, sizeof buf, "vendor 0x%02X %s", s.bRequest, s.isIn() ? "IN" : "OUT");
        return buf;
    }
    snprintf(buf, sizeof buf, "request 0x%02X/0x%02X", s.bmRequestType, s.bRequest);
    return buf;
}

std::string RequestRecord::describe() const {
    char buf[160];
    snprintf(buf, sizeof buf, " [%02x %02x %04x %04x %u] -> %s", setup.bmRequestType, setup.bRequest,
             setup.wValue, setup.wIndex, setup.wLength, usb::statusName(status));
    std::string out = requestName(setup) + buf;
    // Shows at most 24 bytes of data, to keep a record to one readable line.
    if (!data.empty())
        out += (setup.isIn() ? ", answered " : ", sent ") + usb::hexBytes(data.data(), data.size(), 24);
    if (delayMs) out += ", " + std::to_string(delayMs) + " ms late";
    out += ", attempt " + std::to_string(attempt);
    if (scripted) out += " (scripted)";
    if (origin == usb::Origin::Host) out += " (host stack)";
    return out;
}

// Overwrites the attempt number the record came with. One request that stalls twice, succeeds and
// stalls again gets attempts 1, 2, 3 and 1. Other requests in between don't break the run, as each
// setup packet has its own count.
void RequestLog::add(RequestRecord record) {
    uint64_t k = key(record.setup);
    auto it = m_failedInARow.find(k);
    record.attempt = (it == m_failedInARow.end() ? 0 : it->second) + 1;
    if (record.status == usb::Status::Ok)
        m_failedInARow.erase(k);
    else
        m_failedInARow[k] = record.attempt;
    // Must stay last, since the move empties the record whose setup and status are read above.
    m_records.push_back(std::move(record));
}

// Drops the failure counts too, so the next try of any request is attempt 1 again.
void RequestLog::clear() {
    m_records.clear();
    m_failedInARow.clear();
}

std::string describeRequests(const std::vector<RequestRecord>& records) {
    std::string out;
    for (auto& r : records) out += r.describe() + "\n";
    return out;
}

std::string RequestLog::describe() const {
    return describeRequests(m_records);
}

}  // namespace sim
