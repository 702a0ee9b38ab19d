/*
 * Answers a device's vendor and audio-class control requests from register state that the caller
 * owns. orvexVendorRequest finds the handler in a table by request, direction and wIndex;
 * orvexUnitRequest finds the unit that wIndex addresses and hands over to the feature or selector
 * code. initialUnits builds the state those units start from. A request that matches nothing gets
 * a stall. There is no locking here, so the caller must not run two requests on the same state at
 * once.
 */
#include "sim/device/OrvexRegisters.h"

#include <algorithm>

namespace sim {

using usb::ControlReply;
using usb::SetupPacket;
using usb::Status;

namespace {

ControlReply stall() {
    ControlReply r;
    r.status = Status::Stall;
    return r;
}

// Cuts the answer to what the host asked for; a shorter answer is left as a short reply. The 8
// version bytes asked for with wLength 2 come back as build and major only.
ControlReply answer(std::vector<uint8_t> bytes, uint16_t wLength) {
    ControlReply r;
    if (bytes.size() > wLength) bytes.resize(wLength);
    r.data = std::move(bytes);
    return r;
}

// A host write to the input-select register cannot change this bit: writing 0x0003 over 0x04
// leaves 0x07, and writing 0x0004 over 0x00 leaves 0x00.
constexpr uint8_t kDigitalLockBit = 0x04;

// ---- the vendor request table: what each request the product takes does

using VendorHandler = ControlReply (*)(const SetupPacket&, const uint8_t* out, const OrvexFirmware&,
                                       OrvexRegisterState&);

// Request, direction and wIndex pick a row together, which lets 0x49 stand in the table three
// times.
struct VendorRow {
    uint8_t bRequest;
    bool in;
    int32_t wIndex;  // -1: any
    const char* what;
    VendorHandler handle;
};

// Lies outside the 16-bit range of wIndex, so it can't be mistaken for a real index; this is why
// the field is a signed 32-bit number.
constexpr int32_t kAnyIndex = -1;
constexpr uint16_t kPicValue = 0x00F0;
constexpr int32_t kPicCommandIndex = 0x01F0;

// Searched from the top, and the first match wins: a row for any index would hide later rows with
// the same request and direction. The search doesn't look at wValue, wLength or the data pointer,
// so a handler that depends on them must check them itself.
const VendorRow kVendorRows[] = {
    {0x56, true, 0, "firmware version and channel pairs",
     [](const SetupPacket& s, const uint8_t*, const OrvexFirmware& f, OrvexRegisterState&) {
         if (s.wValue) return stall();
         return answer({f.build, f.major, f.minor, f.outputPairs, f.inputPairs, 0, 0, 0}, s.wLength);
     }},
    {0x49, true, 0, "input-select register",
     [](const SetupPacket& s, const uint8_t*, const OrvexFirmware&, OrvexRegisterState& r) {
         return answer({r.inputSelect}, s.wLength);
     }},
    {0x49, true, 1, "mixer register",
     [](const SetupPacket& s, const uint8_t*, const OrvexFirmware&, OrvexRegisterState& r) {
         return answer({r.mixerRegister}, s.wLength);
     }},
    {0x49, false, 0, "input-select register",
     [](const SetupPacket& s, const uint8_t*, const OrvexFirmware&, OrvexRegisterState& r) {
         // The register is the low byte; bit 2 (digital lock) is the device's own.
         r.inputSelect = uint8_t((s.wValue & ~kDigitalLockBit & 0xFF) | (r.inputSelect & kDigitalLockBit));
         return ControlReply{};
     }},
    {0x54, false, kAnyIndex, "mixer values (knob in wValue, bitmap in wIndex)",
     [](const SetupPacket& s, const uint8_t*, const OrvexFirmware&, OrvexRegisterState& r) {
         // Appends rather than replaces, so repeated writes to one knob all stay, in order.
         r.mixerValues.emplace_back(s.wValue, s.wIndex);
         return ControlReply{};
     }},
    {0x41, false, 0x0102, "codec 0 register: register << 9 | value",
     [](const SetupPacket& s, const uint8_t*, const OrvexFirmware&, OrvexRegisterState& r) {
         // The top 7 bits of wValue are the register and the low 9 the value: 0x0A17 writes 0x017
         // to register 5. codecRegisters holds the latest value, codecWrites every write in order.
         r.codecRegisters[0][uint8_t(s.wValue >> 9)] = s.wValue & 0x1FF;
         r.codecWrites.emplace_back(0, uint8_t(s.wValue >> 9), uint16_t(s.wValue & 0x1FF));
         return ControlReply{};
     }},
    {0x41, false, 0x0106, "codec 1 register: register << 9 | value",
     [](const SetupPacket& s, const uint8_t*, const OrvexFirmware&, OrvexRegisterState& r) {
         r.codecRegisters[1][uint8_t(s.wValue >> 9)] = s.wValue & 0x1FF;
         r.codecWrites.emplace_back(1, uint8_t(s.wValue >> 9), uint16_t(s.wValue & 0x1FF));
         return ControlReply{};
     }},
    {0x44, false, kAnyIndex, "deep sleep",
     [](const SetupPacket&, const uint8_t*, const OrvexFirmware&, OrvexRegisterState& r) {
         // Only counts the request; no other register changes.
         ++r.deepSleepRequests;
         return ControlReply{};
     }},
    {0x52, false, kAnyIndex, "replug",
     [](const SetupPacket&, const uint8_t*, const OrvexFirmware&, OrvexRegisterState& r) {
         ++r.replugRequests;
         return ControlReply{};
     }},
    {0x01, false, kPicCommandIndex, "PIC command (one byte)",
     [](const SetupPacket& s, const uint8_t* out, const OrvexFirmware& f, OrvexRegisterState& r) {
         // The length and pointer checks must come before out[0] is read. Just the first byte is
         // kept, even if more were sent.
         if (!f.pic || s.wValue != kPicValue || s.wLength < 1 || !out) return stall();
         r.picCommands.push_back(out[0]);
         return ControlReply{};
     }},
    {0x81, true, 0, "PIC answer: the last command it took",
     [](const SetupPacket& s, const uint8_t*, const OrvexFirmware& f, OrvexRegisterState& r) {
         if (!f.pic || s.wValue != kPicValue) return stall();
         ++r.picReads;
         // Reading doesn't use up the command: the same byte comes back until another is sent, and
         // 0 before the first.
         return answer({r.picCommands.empty() ? uint8_t(0) : r.picCommands.back()}, s.wLength);
     }},
};

// ---- audio-class unit requests

constexpr uint8_t kSetCur = 0x01, kGetCur = 0x81, kGetMin = 0x82, kGetMax = 0x83, kGetRes = 0x84;
constexpr uint8_t kMuteControl = 1, kVolumeControl = 2;

ControlReply featureRequest(const SetupPacket& s, const uint8_t* out, const OrvexControlUnit& unit,
                            OrvexUnitState& state) {
    // The high byte of wValue selects the control, the low byte the channel. Channel 0 is the
    // master, so unit.channels itself is still a valid number.
    const uint8_t control = uint8_t(s.wValue >> 8), channel = uint8_t(s.wValue);
    if (channel > unit.channels) return stall();
    const bool set = !s.isIn();
    if (control == kMuteControl) {
        if (set) {
            if (s.bRequest != kSetCur || s.wLength < 1 || !out) return stall();
            state.mute[channel] = out[0] ? 1 : 0;
            return {};
        }
        if (s.bRequest != kGetCur) return stall();
        return answer({state.mute[channel]}, s.wLength);
    }
    if (control != kVolumeControl) return stall();
    if (set) {
        if (s.bRequest != kSetCur || s.wLength < 2 || !out) return stall();
        // Little-endian and signed, in steps of 1/256 dB: bytes 00 F6 make 0xF600, which is -2560
        // or -10 dB.
        const int16_t value = int16_t(uint16_t(out[0] | out[1] << 8));
        // A volume out of range is taken and limited, not stalled, so GET_CUR may return another
        // value than was set.
        state.volume[channel] = std::clamp(value, unit.volumeMin, unit.volumeMax);
        return {};
    }
    int16_t value;
    switch (s.bRequest) {
        case kGetCur:
            value = state.volume[channel];
            break;
        case kGetMin:
            value = unit.volumeMin;
            break;
        case kGetMax:
            value = unit.volumeMax;
            break;
        case kGetRes:
            // A resolution of 1 dB in the same 1/256 dB units.
            value = 0x0100;
            break;
        default:
            return stall();
    }
    const uint16_t v = uint16_t(value);
    return answer({uint8_t(v), uint8_t(v >> 8)}, s.wLength);
}

// Inputs count from 1, so 0 and numbers above unit.inputs are refused before the selection
// changes.
ControlReply selectorRequest(const SetupPacket& s, const uint8_t* out, const OrvexControlUnit& unit,
                             OrvexUnitState& state) {
    if (s.wValue != 0) return stall();
    if (!s.isIn()) {
        if (s.bRequest != kSetCur || s.wLength < 1 || !out || out[0] < 1 || out[0] > unit.inputs)
            return stall();
        state.selected = out[0];
        return {};
    }
    switch (s.bRequest) {
        case kGetCur:
            return answer({state.selected}, s.wLength);
        case kGetMin:
            return answer({1}, s.wLength);
        case kGetMax:
            return answer({unit.inputs}, s.wLength);
        default:
            return stall();
    }
}

}  // namespace

std::map<uint16_t, OrvexUnitState> initialUnits(const std::vector<OrvexControlUnit>& units) {
    std::map<uint16_t, OrvexUnitState> states;
    for (const OrvexControlUnit& u : units) {
        OrvexUnitState& s = states[u.index];
        for (uint8_t channel = 0; channel <= u.channels; ++channel) {
            s.mute[channel] = 0;
            // std::clamp needs volumeMin to be no greater than volumeMax; a start value outside
            // them begins at the nearer limit.
            s.volume[channel] = std::clamp(u.volumeStart, u.volumeMin, u.volumeMax);
        }
    }
    return states;
}

// Checks the recipient but not the request type, so the caller must have sorted out the vendor
// requests already.
ControlReply orvexVendorRequest(const SetupPacket& s, const uint8_t* out, const OrvexFirmware& firmware,
                                OrvexRegisterState& registers) {
    if (s.recipient() != usb::kRecipientDevice) return stall();
    for (const VendorRow& row : kVendorRows)
        if (row.bRequest == s.bRequest && row.in == s.isIn() &&
            (row.wIndex == kAnyIndex || row.wIndex == s.wIndex))
            return row.handle(s, out, firmware, registers);
    return stall();
}

ControlReply orvexUnitRequest(const SetupPacket& s, const uint8_t* out,
                              const std::vector<OrvexControlUnit>& units, OrvexRegisterState& registers) {
    if (s.recipient() != usb::kRecipientInterface) return stall();
    for (const OrvexControlUnit& unit : units) {
        // The whole 16-bit wIndex has to match, not just the unit number in its high byte.
        if (unit.index != s.wIndex) continue;
        // A unit that has no state yet gets a default one here, without the start volumes that
        // initialUnits sets.
        OrvexUnitState& state = registers.units[unit.index];
        return unit.kind == OrvexControlUnit::Kind::Feature ? featureRequest(s, out, unit, state)
                                                            : selectorRequest(s, out, unit, state);
    }
    return stall();
}

}  // namespace sim
