// The WQ transport's input parsers, one per device family, and the level
// meters of the streaming code. The parsers run in USB completion context,
// one at a time (the reads of one pipe complete in order), and are the only
// producer of the MIDI block's input rings. A parser passes on only bytes
// that came: a short or empty packet never adds the zeros of its cleared
// buffer.
#include <IOKit/IOLib.h>
#include <mach/mach_time.h>

#include "KVDevice.h"
#include "MidiUserClientTEMBRAORVEX.h"
#include "QS_StateChange.h"
#include "WQ.h"

namespace {

uint32_t minOf(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// Both register parsers read records of 4 bytes, the layout of a USB MIDI
// event: a header byte, then 3 MIDI bytes. A control change on channel 1
// (header 0x0B, status 0xB0: the 16-bit marker 0xB00B) to controllers 102 to
// 117 is one of the device's registers; any other event with a header carries
// MIDI; a zero header is an empty record.
constexpr uint16_t kRegisterMarker = 0xB00B;
constexpr uint8_t kFirstRegister = 102, kLastRegister = 117, kFirstLevelRegister = 107;
constexpr uint32_t kRecord = 4;

bool isRegisterRecord(const uint8_t* r) {
    return uint16_t(r[0] | r[1] << 8) == kRegisterMarker && r[2] >= kFirstRegister && r[2] <= kLastRegister;
}

// KT-580 channel modes: (inputs, outputs) and what is logged.
struct ChannelModeRow {
    int inputs, outputs;
    const char* text;
};
constexpr ChannelModeRow kKT580Modes[] = {
    {2, 2, "Go to 2x2 mode\n"},
    {4, 6, "Go to 4x6 mode\n"},
    {6, 4, "Go to 6x4 mode\n"},
};

// A release followed by a press within this much host time shows the
// control panel on 0x4E82:0x8048.
constexpr uint64_t kControlPanelWindowNs = 2112000000ull;
constexpr KVDeviceRow kKH2300WindowRow = {0x4E82, kAnyRelease, {0x8048}};

}  // namespace

uint32_t WQ::storeInput(int port, const uint8_t* bytes, uint32_t n) {
    if (!m_pMidiSM || !client() || n == 0) return 0;
    return m_pMidiSM->mIn[port].putFrame(bytes, n, mInWriteIndex[port]);
}

void WQ::raiseLevel(int channel, uint8_t value) {
    if (channel < 0 || channel >= int(sizeof mLevelInfo.mInputLevel)) return;
    if (int8_t(value) > int8_t(mLevelInfo.mInputLevel[channel])) mLevelInfo.mInputLevel[channel] = value;
}

void WQ::inACR_DV9(WQ* wq, const uint8_t* bytes, uint32_t received) {
    if (!wq || !bytes || !wq->m_pMidiSM || !wq->client()) return;
    // The last byte of a packet is the device's control-port byte.
    const uint32_t midiBytes = wq->mPacketLength > 1 ? uint32_t(wq->mPacketLength - 1) : 0;
    if (wq->storeInput(0, bytes, minOf(received, midiBytes))) wq->triggerClient();
}

void WQ::inACR_M4_M4_C1(WQ* wq, const uint8_t* bytes, uint32_t received) {
    if (!wq || !bytes || !wq->m_pMidiSM || !wq->client()) return;
    uint32_t stored = wq->storeInput(0, bytes, minOf(received, 4));
    if (received > 4) stored += wq->storeInput(1, bytes + 4, minOf(received - 4, 4));
    if (stored) wq->triggerClient();
}

void WQ::inACR_M4_C1(WQ* wq, const uint8_t* bytes, uint32_t received) {
    if (!wq || !bytes || !wq->m_pMidiSM || !wq->client()) return;
    if (wq->storeInput(0, bytes, minOf(received, 4))) wq->triggerClient();
}

void WQ::inACR_M1_C1(WQ* wq, const uint8_t* bytes, uint32_t received) {
    if (!wq || !bytes || !wq->m_pMidiSM || !wq->client() || received < 1) return;
    if (bytes[0] != kFiller && wq->storeInput(0, bytes, 1)) wq->triggerClient();
}

void WQ::inACR_Reg(WQ* wq, const uint8_t* bytes, uint32_t received) {
    if (!wq || !bytes || !wq->m_pMidiSM) return;
    if (!wq->client()) {
        IOLog("mpMidiUserClient NULL!\n");
        return;
    }
    const uint32_t length = wq->mPacketLength > 0 ? uint32_t(wq->mPacketLength) : 0;
    if (wq->storeInput(0, bytes, minOf(received, length)))
        wq->triggerClient();
    else
        IOLog("No MIDI bytes received!\n");
}

void WQ::inACR_KT580(WQ* wq, const uint8_t* bytes, uint32_t received) {
    if (!wq || !bytes || !wq->mpDevice) return;
    KVDevice& device = *wq->mpDevice;
    const uint32_t length = minOf(received, wq->mPacketLength > 0 ? uint32_t(wq->mPacketLength) : 0);
    uint8_t midi[512 / kRecord * 3];
    uint32_t midiCount = 0;
    for (uint32_t at = 0; at + kRecord <= length; at += kRecord) {
        const uint8_t* r = bytes + at;
        if (!isRegisterRecord(r)) {
            if (r[0] != 0 && midiCount + 3 <= sizeof midi)
                for (int i = 1; i <= 3; ++i) midi[midiCount++] = r[i];
            continue;
        }
        const uint8_t reg = r[2], value = r[3];
        switch (reg) {
            case 102:
            case 103: {
                uint16_t& word = device.KT580Registers[reg - 102];
                if (word != value) {
                    word = value;
                    device.stcNotify(STC_MIXERVALUESCHANGED, 0);
                }
                break;
            }
            case 104:  // the control-panel button
                if (value) device.stcNotify(STC_LAUNCHCONTROLPANEL, 0);
                break;
            case 105:  // the channel mode the user chose on the device
                if (value < sizeof kKT580Modes / sizeof kKT580Modes[0] && device.mKT580Mode != value) {
                    const ChannelModeRow& mode = kKT580Modes[value];
                    IOLog("%s", mode.text);
                    device.mbUserConfigurationChanged = 1;
                    device.mKT580Mode = value;
                    device.setReadChannels(mode.inputs, mode.outputs);
                    device.stcNotify(STC_REGISTERSCHANGED, 0);
                }
                break;
            case 106:
                if (value) device.stcNotify(36, 0);
                break;
            default:  // 107 to 117: level peaks
                wq->raiseLevel(reg - kFirstLevelRegister, value);
                break;
        }
    }
    if (midiCount && wq->storeInput(0, midi, midiCount)) wq->triggerClient();
}

void WQ::inACR_KH2300(WQ* wq, const uint8_t* bytes, uint32_t received) {
    if (!wq || !bytes || !wq->mpDevice) return;
    KVDevice& device = *wq->mpDevice;
    const uint32_t length = minOf(received, wq->mPacketLength > 0 ? uint32_t(wq->mPacketLength) : 0);
    for (uint32_t at = 0; at + kRecord <= length; at += kRecord) {
        const uint8_t* r = bytes + at;
        if (!isRegisterRecord(r)) continue;  // this family carries no MIDI
        const uint8_t reg = r[2], value = r[3];
        switch (reg) {
            case 102:
            case 103: {
                uint16_t& word = device.KT580Registers[reg - 102];
                if (word != value) {
                    word = value;
                    device.stcNotify(STC_MIXERVALUESCHANGED, 0);
                }
                break;
            }
            case 104: {  // the control-panel button: 0 released, else pressed
                const uint64_t now = mach_absolute_time();
                if (value == 0) {
                    wq->mbControlPanelRequest = true;
                    wq->mControlPanelRequestTime = now;
                    break;
                }
                if (!kKH2300WindowRow.matches(device.getVIDPID())) {
                    device.stcNotify(STC_LAUNCHCONTROLPANEL, 0);
                    break;
                }
                uint64_t sinceRelease = 0;
                absolutetime_to_nanoseconds(now - wq->mControlPanelRequestTime, &sinceRelease);
                if (wq->mbControlPanelRequest && sinceRelease <= kControlPanelWindowNs)
                    device.stcNotify(STC_LAUNCHCONTROLPANEL, 0);
                else
                    IOLog("Don't activate control Panel, too late!\n");
                wq->mbControlPanelRequest = false;
                break;
            }
            case 105:
            case 106:
                break;
            default:
                wq->raiseLevel(reg - kFirstLevelRegister, value);
                break;
        }
    }
}

// ---- level meters -----------------------------------------------------------

namespace {

template <int N>
void raiseLevels(uint8_t* levels, const int32_t* frame) {
    if (!levels || !frame) return;
    for (int i = 0; i < N; ++i) {
        // The top byte as a signed value, its magnitude in 8 bits: -128 stays
        // -128 and never raises a level.
        const uint8_t top = uint8_t(uint32_t(frame[i]) >> 24);
        const int8_t magnitude = int8_t(top & 0x80 ? uint8_t(0u - top) : top);
        if (magnitude > int8_t(levels[i])) levels[i] = uint8_t(magnitude);
    }
}

struct LevelRow {
    KVDeviceRow device;
    bool highSpeedOnly;
    LevelProcessor output;
    // Input meters by the device's input count; 0 inputs: any count.
    struct {
        int inputs;
        LevelProcessor processor;
    } input[2];
};

const LevelRow kLevelRows[] = {
    {{0x68D1, kAnyRelease, {0x100A}}, false, LevelProcessor2CH, {{0, LevelProcessor2CH}, {-1, nullptr}}},
    {{0x3A6E, kAnyRelease, {0x0111}},
     true,
     LevelProcessor8CH,
     {{16, LevelProcessor16CH}, {18, LevelProcessor18CH}}},
    {{0x4E82, kAnyRelease, {0x8041}}, true, nullptr, {{4, LevelProcessor4CH}, {6, LevelProcessor6CH}}},
    {{0x4E82, kAnyRelease, {0x8046}}, true, nullptr, {{6, LevelProcessor6CH}, {-1, nullptr}}},
    {{0x4E82, kAnyRelease, {0x8048}}, true, nullptr, {{4, LevelProcessor4CH}, {-1, nullptr}}},
};

}  // namespace

void LevelProcessor2CH(uint8_t* levels, const int32_t* frame) {
    raiseLevels<2>(levels, frame);
}
void LevelProcessor4CH(uint8_t* levels, const int32_t* frame) {
    raiseLevels<4>(levels, frame);
}
void LevelProcessor6CH(uint8_t* levels, const int32_t* frame) {
    raiseLevels<6>(levels, frame);
}
void LevelProcessor8CH(uint8_t* levels, const int32_t* frame) {
    raiseLevels<8>(levels, frame);
}
void LevelProcessor16CH(uint8_t* levels, const int32_t* frame) {
    raiseLevels<16>(levels, frame);
}
void LevelProcessor18CH(uint8_t* levels, const int32_t* frame) {
    raiseLevels<18>(levels, frame);
}

LevelProcessors levelProcessorsFor(const VIDPID& device, bool highSpeed, int inputs) {
    LevelProcessors chosen;
    for (const LevelRow& row : kLevelRows) {
        if (!row.device.matches(device) || (row.highSpeedOnly && !highSpeed)) continue;
        chosen.output = row.output;
        for (const auto& in : row.input)
            if (in.processor && (in.inputs == 0 || in.inputs == inputs)) chosen.input = in.processor;
    }
    return chosen;
}
