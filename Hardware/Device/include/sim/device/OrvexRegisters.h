// The simulated Orvex's registers and the control requests that read and
// change them: the table of vendor requests the product takes (firmware
// version, input-select and mixer registers, codec writes, mixer values, deep
// sleep, replug; the PIC commands of the preamp identity), and the USB Audio Class requests of feature and
// selector units addressed to an interface.
//
// The product's descriptors describe no audio-control interface, so by
// default it has no units and stalls every unit request; a test that wants a
// device whose driver sends unit requests gives it units (OrvexOptions).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <sim/usb/Function.h>

namespace sim {

// A unit of the audio control, addressed by the wIndex of its requests
// (unit ID in the high byte, interface number in the low byte).
struct OrvexControlUnit {
    enum class Kind : uint8_t { Feature, Selector };
    Kind kind = Kind::Feature;
    uint16_t index = 0;
    // Feature unit: mute and volume on the master (channel 0) and channels 1..channels.
    uint8_t channels = 0;
    int16_t volumeMin = -0x7F00, volumeMax = 0, volumeStart = -0x1000;  // 1/256 dB steps
    // Selector unit: inputs 1..inputs, input 1 selected at start.
    uint8_t inputs = 0;

    static OrvexControlUnit feature(uint16_t index, uint8_t channels) {
        OrvexControlUnit u;
        u.index = index;
        u.channels = channels;
        return u;
    }
    static OrvexControlUnit selector(uint16_t index, uint8_t inputs) {
        OrvexControlUnit u;
        u.kind = Kind::Selector;
        u.index = index;
        u.inputs = inputs;
        return u;
    }
};

// What a unit holds now.
struct OrvexUnitState {
    std::map<uint8_t, uint8_t> mute;    // by channel, 0 the master
    std::map<uint8_t, int16_t> volume;  // by channel, 0 the master
    uint8_t selected = 1;               // selector units
};

// The registers the requests change; part of what a test sees of the device.
struct OrvexRegisterState {
    uint8_t inputSelect = 0;    // vendor 0x49 at wIndex 0; bit 2 (digital lock) is the device's own
    uint8_t mixerRegister = 0;  // vendor 0x49 at wIndex 1
    // Codec register writes (vendor 0x41): codec -> register -> value, and every write in order.
    std::map<uint8_t, std::map<uint8_t, uint16_t>> codecRegisters;
    std::vector<std::tuple<uint8_t, uint8_t, uint16_t>> codecWrites;
    std::vector<std::pair<uint16_t, uint16_t>> mixerValues;  // vendor 0x54: (knob, bitmap)
    unsigned deepSleepRequests = 0;                          // vendor 0x44
    unsigned replugRequests = 0;                             // vendor 0x52
    // The preamp's PIC (OrvexFirmware::pic): commands taken (vendor 0x01) and answers read (0x81).
    std::vector<uint8_t> picCommands;
    unsigned picReads = 0;
    std::map<uint16_t, OrvexUnitState> units;  // by wIndex
};

// The reply of vendor request 0x56: build, major, minor, channel pairs; and
// whether a PIC sits behind vendor requests 0x01 and 0x81 (the Qualdo preamp's).
struct OrvexFirmware {
    uint8_t build = 0, major = 0, minor = 0, outputPairs = 0, inputPairs = 0;
    bool pic = false;
};

// Units as they are at power-on.
std::map<uint16_t, OrvexUnitState> initialUnits(const std::vector<OrvexControlUnit>& units);

// A vendor request addressed to the device; a request outside the table stalls.
usb::ControlReply orvexVendorRequest(const usb::SetupPacket& setup, const uint8_t* out,
                                     const OrvexFirmware& firmware, OrvexRegisterState& registers);
// A class request addressed to an interface: the units' controls; stalls for
// a unit the device does not have or a control it lacks.
usb::ControlReply orvexUnitRequest(const usb::SetupPacket& setup, const uint8_t* out,
                                   const std::vector<OrvexControlUnit>& units, OrvexRegisterState& registers);

}  // namespace sim
