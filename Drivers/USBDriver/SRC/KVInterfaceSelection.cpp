// Which interfaces and alternate settings of the selected configuration carry
// the stream format the client asked for, and the reverse when the device is
// unconfigured. Runs on the thread of the configuration request, under the
// service's user-dispatch lock, while streaming is stopped.
#include <IOKit/IOLib.h>

#include <cstdint>

#include <KVIOTrace.h>

#include "KVDevice.h"
#include "USBMidiDevice.h"

namespace {

// Keeps the low 32 bits of a pointer for %X in the log. On a 64-bit kernel the upper half is lost,
// so the value serves for comparing log lines and not as an address.
unsigned hexOf(const void* p) {
    return unsigned(reinterpret_cast<uintptr_t>(p));
}

// ---- MIDI interface

// Devices without a MIDI-streaming or vendor interface whose MIDI runs on
// interface 0, alternate setting 1. Not listed: one device of vendor 0x65F8
// whose product ID is not known here.
constexpr KVDeviceRow kMidiOnInterface0Rows[] = {
    {0x4E82, kAnyRelease, {0x800E, 0x8021, 0x800F, 0x8020, 0x8017, 0x8030, 0x8025, 0x8034, 0x8035, 0x801E}},
    {0x6B39, kAnyRelease, {0x0079, 0x0026, 0x0071, 0x002C, 0x0075, 0x0074, 0x0078, 0x0040}},
    {0x7C42, kAnyRelease, {0x001A, 0x0018, 0x0019}},
    {0x5C17, kAnyRelease, {0x5B01, 0x0014}},
    {0x74E5, kAnyRelease, {0x0020, 0x0021}},
    {0x3D58, kAnyRelease, {0x4002}},
    {0x58F3, kAnyRelease, {0x0010}},
};

// Two interfaces whose MIDI is announced on the interface behind the control one.
constexpr KVDeviceRow kTriskelRow = {0x7C42, kAnyRelease, {0x0001, 0x0002}};

// ---- request rules: what each device is asked for, whatever the client wanted

enum class RuleKind : uint8_t {
    WhenZero,  // at high speed only, and only a requested count of 0 is replaced
    Replace,   // both counts replaced (a count of -1 stays), 24 bits both ways
};

// First index into RequestRule::counts, chosen by mbIsUSB2Device.
constexpr int kFull = 0, kHigh = 1;

struct RequestRule {
    KVDeviceRow device;
    RuleKind kind;
    // -1 leaves the request's count as it is, while 0 is a real value: product 0x0040 of vendor
    // 0x6B39 is always given 0 inputs by its rule.
    int8_t counts[2][2];            // [kFull, kHigh][inputs, outputs]
    // The default of 0 switches this limit off.
    uint32_t fewerOutputsFrom = 0;  // from this rate on, `fewerOutputs` outputs
    int8_t fewerOutputs = 0;
};

// These macros expand to the two initialisers kind and counts, so a row may continue with
// fewerOutputsFrom and fewerOutputs behind them. The full-speed pair is -1 / -1 here, which leaves
// a full-speed request unchanged.
#define WHEN_ZERO(in, out) \
    RuleKind::WhenZero, {  \
        {-1, -1}, {        \
            in, out        \
        }                  \
    }
#define BOTH(in, out)    \
    RuleKind::Replace, { \
        {in, out}, {     \
            in, out      \
        }                \
    }
// The arguments name the high-speed pair first, but it is stored second, because kFull is index 0.
#define HS_ELSE(hin, hout, in, out) \
    RuleKind::Replace, {            \
        {in, out}, {                \
            hin, hout               \
        }                           \
    }

// Not listed: one device of vendor 0x65F8 (high speed 4 / 4, else 2 / 2),
// whose product ID is not known here. 0x4E82:0x801E names no output count at
// high speed; the request's stays.
constexpr RequestRule kRequestRules[] = {
    {{0x57D6, kAnyRelease, {0x100A}}, WHEN_ZERO(2, 10)},
    {{0x57D6, kAnyRelease, {0x1006}}, WHEN_ZERO(6, 6)},
    {{0x6D2A, kAnyRelease, {0x0103}}, WHEN_ZERO(6, 6)},
    {{0x5C17, kAnyRelease, {0xAFFE}}, WHEN_ZERO(6, 6)},
    {{0x57D6, kAnyRelease, {0x1005}}, WHEN_ZERO(4, 4)},
    {{0x6D2A, kAnyRelease, {0x0102}}, WHEN_ZERO(4, 4)},
    {{0x57D6, kAnyRelease, {0x1009, 0x1019, 0x1037}}, WHEN_ZERO(6, 4)},
    {{0x5C17, kAnyRelease, {0x0003}}, WHEN_ZERO(16, 8)},
    {{0x3A6E, kAnyRelease, {0x0111}}, WHEN_ZERO(16, 8)},
    {{0x5C17, kAnyRelease, {0xDA01, 0xD064}}, WHEN_ZERO(16, 16)},
    {{0x5C17, kAnyRelease, {0xFF01}}, WHEN_ZERO(8, 10)},
    {{0x5C17, kAnyRelease, {0xFF4D, 0xFFDD}}, WHEN_ZERO(10, 10)},
    {{0x5C17, kAnyRelease, {0xFFAD}}, WHEN_ZERO(16, 2)},
    {{0x5C17, kAnyRelease, {0xFFD2, 0xFFDB}}, WHEN_ZERO(8, 8)},
    {{0x39B4, kAnyRelease, {0x005C}}, BOTH(2, 2)},
    {{0x5C17, 0x0200, {0x6A02}}, BOTH(2, 2)},
    {{0x5C17, kAnyRelease, {0x1016}}, BOTH(2, 2)},
    {{0x4E82, kAnyRelease, {0x800E, 0x8021}}, BOTH(2, 2)},
    {{0x74E5, kAnyRelease, {0x0020, 0x0021}}, BOTH(2, 2)},
    {{0x7C42, kAnyRelease, {0x001A}}, BOTH(2, 2)},
    {{0x5C17, kAnyRelease, {0x0014}}, BOTH(32, 4)},
    {{0x5C17, kAnyRelease, {0xA192}}, BOTH(6, 4)},
    {{0x5C17, kAnyRelease, {0xC150}}, BOTH(6, 6), 176400, 4},
    {{0x5C17, kAnyRelease, {0x2416}}, BOTH(24, 16)},
    {{0x4A63, kAnyRelease, {0x0008}}, BOTH(4, 4)},
    {{0x3D58, kAnyRelease, {0x4002}}, BOTH(4, 4)},
    {{0x58F3, kAnyRelease, {0x0010, 0x207F}}, BOTH(4, 4)},
    {{0x6B39, kAnyRelease, {0x0075}}, BOTH(4, 4)},
    {{0x4E82, kAnyRelease, {0x8034}}, BOTH(2, 4)},
    {{0x4E82, kAnyRelease, {0x8035}}, BOTH(6, 4)},
    {{0x4E82, kAnyRelease, {0x800F, 0x8020}}, HS_ELSE(4, 4, 2, 2)},
    {{0x6B39, kAnyRelease, {0x0070, 0x0071, 0x0074, 0x0078}}, HS_ELSE(4, 4, 2, 2)},
    {{0x6B39, kAnyRelease, {0x002C}}, HS_ELSE(12, 4, 2, 2)},
    {{0x6B39, kAnyRelease, {0x0026}}, HS_ELSE(2, 4, 2, 2)},
    {{0x5C17, kAnyRelease, {0x5B01}}, HS_ELSE(6, 4, 2, 2)},
    {{0x7C42, kAnyRelease, {0x0018}}, HS_ELSE(6, 4, 2, 2)},
    {{0x6B39, kAnyRelease, {0x0040}}, BOTH(0, 4)},
    {{0x4E82, kAnyRelease, {0x8017, 0x8030, 0x8025}}, HS_ELSE(16, 4, 2, 2)},
    {{0x4E82, kAnyRelease, {0x801E}}, HS_ELSE(16, -1, 2, 2)},
    {{0x7C42, kAnyRelease, {0x0019}}, HS_ELSE(10, 4, 2, 2)},
};

#undef WHEN_ZERO
#undef BOTH
#undef HS_ELSE

// Devices that always stream 2 / 2 at 24 bits, whatever they reported.
constexpr KVDeviceRow kStereoOnlyRow = {0x4E82, kAnyRelease, {0x8040, 0x8041, 0x8046, 0x8048}};

// ---- when nothing matched: one more search with fixed values, then the
// fallback grid from its maxima down

struct RetryRule {
    KVDeviceRow device;
    // The one format tried after the request has failed, with `bits` used for both directions.
    int8_t inputs, outputs;
    uint8_t bits;
    uint32_t rate;  // 0: the request's
    // Where the fallback grid starts. It goes down in steps of 2, so an even maximum is needed for
    // it to reach 0.
    int8_t maxInputs, maxOutputs;
};

// A row has two effects: it adds the extra search and it replaces the default maxima of the grid.
// For product 0x0081 of vendor 0x3A6E that is 2 in / 4 out at 16 bits and the requested rate, then
// a grid from 8 / 8.
constexpr RetryRule kRetryRules[] = {
    {{0x3A6E, kAnyRelease, {0x0081}}, 2, 4, 16, 0, 8, 8},
    {{0x3A6E, kAnyRelease, {0x0111}}, 16, 8, 24, 44100, 16, 8},
    {{0x5C17, kAnyRelease, {0xDA01}}, 16, 16, 24, 44100, 16, 16},
    {{0x5C17, kAnyRelease, {0xFF01}}, 8, 10, 24, 44100, 8, 10},
    {{0x5C17, kAnyRelease, {0xFF4D, 0xFFDD}}, 10, 10, 24, 44100, 10, 10},
    {{0x5C17, kAnyRelease, {0xFFAD}}, 16, 2, 24, 48000, 16, 2},
    {{0x5C17, kAnyRelease, {0xFFD2}}, 8, 8, 24, 48000, 8, 8},
    {{0x5C17, kAnyRelease, {0xFFDB}}, 8, 8, 24, 44100, 8, 8},
    {{0x39B4, kAnyRelease, {0x005C}}, 2, 2, 24, 44100, 2, 2},
    {{0x5C17, kAnyRelease, {0xCF00}}, 2, 2, 24, 44100, 2, 2},
    {{0x5C17, kAnyRelease, {0x0003}}, 16, 8, 24, 44100, 16, 8},
    {{0x5C17, kAnyRelease, {0xAFFE}}, 6, 6, 24, 44100, 6, 6},
    {{0x5C17, kAnyRelease, {0xD064}}, 16, 16, 24, 88200, 16, 16},
    {{0x57D6, kAnyRelease, {0x100A}}, 2, 10, 24, 44100, 2, 10},
    {{0x57D6, kAnyRelease, {0x1006}}, 6, 6, 24, 44100, 6, 6},
    {{0x6D2A, kAnyRelease, {0x0103}}, 6, 6, 24, 44100, 6, 6},
    {{0x57D6, kAnyRelease, {0x1005}}, 4, 4, 24, 44100, 4, 4},
    {{0x6D2A, kAnyRelease, {0x0102}}, 4, 4, 24, 44100, 4, 4},
    {{0x57D6, kAnyRelease, {0x1009, 0x1019, 0x1037}}, 6, 4, 24, 44100, 6, 4},
};

// Start of the grid in both directions for devices without a retry row.
constexpr int kDefaultFallbackMaximum = 8;

// The maker's devices whose input is always interface 1, alternate setting 1.
constexpr KVDeviceRow kForcedInputRow = {
    0x6B39, kAnyRelease, {0x0070, 0x0079, 0x0026, 0x0071, 0x002C, 0x0075, 0x0074, 0x0078, 0x0040}};

// ---- the relaxation of tryFindInterfaces

constexpr uint32_t kRelaxRates[] = {44100, 48000, 32000, 88200, 96000};
// tryFindInterfaces splits its step index with a literal 4, the length of this table. Adding or
// removing a resolution means changing the division and the remainder there as well.
constexpr int kRelaxBits[] = {16, 20, 24, 32};
// Five rates times four resolutions, 20 steps.
constexpr int kRelaxSteps =
    int(sizeof(kRelaxRates) / sizeof(kRelaxRates[0])) * int(sizeof(kRelaxBits) / sizeof(int));

// The search casts both values to one byte, so 258 channels would pass as 2. Counts of 0 and below
// are sorted out by the callers before this test.
bool fitsFormat(int channels, int bits) {
    return channels <= 0xFF && bits >= 0 && bits <= 0xFF;
}

bool is(const VIDPID& id, uint16_t vendor, uint16_t product) {
    return id.mVendorID == vendor && id.mProductID == product;
}

template <size_t N>
bool listed(const KVDeviceRow (&rows)[N], const VIDPID& id) {
    for (const KVDeviceRow& row : rows)
        if (row.matches(id)) return true;
    return false;
}

// The first matching row decides, so the order of a table matters as soon as a device could match
// two rows.
template <typename Row, size_t N>
const Row* firstRow(const Row (&table)[N], const VIDPID& id) {
    for (const Row& row : table)
        if (row.device.matches(id)) return &row;
    return nullptr;
}

// A missing configuration, interface or setting gives null in each case, so the result can be
// stored without a test of its own.
KVInterfaceDescriptor* alternateOf(KVConfigurationDescriptor* config, uint8_t interface, uint8_t setting) {
    KVInterfaceDescriptor* main = config ? config->getInterface(interface) : nullptr;
    return main ? main->getAlternateSetting(setting) : nullptr;
}

}  // namespace

// m_pcInInterface and m_pcOutInterface change their meaning on the way: during the search they
// hold the main interfaces to search from, at the end the settings that were selected. False is
// returned only when the device has no usable configuration. A search that finds no format still
// returns true, with m_bFormatMatched at 0.
bool KVDevice::findInterfacesInConfig() {
    KVIOTrace trace("KVDevice::findInterfacesInConfig", this);
    const VIDPID id = getVIDPID();
    QsChannelSettings* settings = getCurrentSettings();
    m_bFormatMatched = 0;

    IOLog("USB: %s %d\n", "CurrentConfig", int(settings->iConfiguration));
    KVConfigurationDescriptor* config = getConfigurationDescriptor(int(settings->iConfiguration));
    if (!config) {
        // A stored index the device does not have falls back to configuration 0, and the corrected
        // index is published even if that one is missing too.
        config = getConfigurationDescriptor(0);
        settings->iConfiguration = 0;
        publishSettings();
        if (!config) return false;
    }

    // MIDI
    m_pcMidiInterface = config->findMidiInterface();
    if (m_pcMidiInterface && kTriskelRow.matches(id)) {
        IOLog("USB: %s %d\n", "TRISKEL select Midi Interface (Control)", m_pcMidiInterface->bInterfaceNumber);
        // The interface announced is one too high: if interface 3 was found, interface 2 is taken.
        uint8_t number = uint8_t(m_pcMidiInterface->bInterfaceNumber - 1);
        m_pcMidiInterface = config->getInterface(number);
        IOLog("USB: %s %d\n", "TRISKEL select Midi Interface", number);
    }
    // Tested anew, as the lookup above may have replaced the pointer by null. In that case the
    // vendor search gets its turn.
    if (m_pcMidiInterface) {
        IOLog("USB: %s\n", "Found True MIDI interface");
    } else {
        m_pcMidiInterface = config->findVendorInterface();
        // Last resort, for the devices known to need it: neither a MIDI nor a vendor interface was
        // found. The result may still be null.
        if (!m_pcMidiInterface && (isKorvaneBulkDevice() || listed(kMidiOnInterface0Rows, id)))
            m_pcMidiInterface = alternateOf(config, 0, 1);
        IOLog("USB: %s\n", m_pcMidiInterface ? "Found Vendor(MIDI) interface" : "NO Vendor(MIDI) interface");
    }

    m_pcControlInterface = config->findAudioControlInterface();
    IOLog("USB: %s\n", m_pcControlInterface ? "Found Audio Control interface" : "NO Audio Control interface");
    m_pcHIDInterface = config->findHIDInterface();
    IOLog("USB: %s\n", m_pcHIDInterface ? "Found HID interface" : "NO HID interface");

    // Search bases: the main interfaces whose alternates are searched.
    m_pcInInterface = nullptr;
    // Both must be null before the device rules run, because the general searches below fill in
    // only what is still empty. A setting left from an earlier configuration would be taken for a
    // search base.
    m_pcOutInterface = nullptr;
    // Uses the client's own channel count, since the request rules have not been applied at this
    // point.
    if (kTriskelRow.matches(id) && settings->iInChannels == 4) m_pcInInterface = config->getInterface(10);
    if (isKorvaneBulkDevice() || isKorvaneBulkInIsocOutDevice()) {
        IOLog("USB: %s\n", "assign interfaces for Stompel compatibles");
        // Fixed positions, output first. If one of them does not exist, the general search below
        // still looks for that direction.
        m_pcOutInterface = config->getInterface(0);
        m_pcInInterface = config->getInterface(1);
    }
    if (is(id, 0x52E7, 0x3000)) {
        IOLog("USB: %s\n", "assign interfaces for KRELT2");
        m_pcOutInterface = config->getInterface(2);
        // The input group's selection: 2 picks the digital input.
        const bool digital = mpDriverSM && mCurrentControls.cIn.iSelector == 2;
        // Without mpDriverSM the controls are not consulted and the analog input on interface 4 is
        // taken.
        IOLog("USB: %s\n", digital ? "KRELT2: digital in Interface 5 endpoint 6"
                                   : "KRELT2: analog in Interface 4 endpoint 5");
        m_pcInInterface = config->getInterface(digital ? 5 : 4);
        // Overrides the control interface that the search above came up with.
        m_pcControlInterface = config->getInterface(1);
    }
    // Fixes the output alone; the input base is still found by the general search.
    if (is(id, 0x57D6, 0x1030) && !m_pcOutInterface) {
        IOLog("USB: %s\n", "assign out interface for PROD_PIMBRO_TROVE_2036");
        m_pcOutInterface = config->getInterface(1);
    }
    if (!m_pcInInterface) {
        m_pcInInterface = config->findAudioStreamingInInterface();
        IOLog("USB: %s\n",
              m_pcInInterface ? "Found Audio Streaming In interface" : "NO Audio Streaming In interface");
    }
    if (!m_pcOutInterface) {
        m_pcOutInterface = config->findAudioStreamingOutInterface();
        IOLog("USB: %s\n",
              m_pcOutInterface ? "Found Audio Streaming Out interface" : "NO Audio Streaming Out interface");
    }

    // The request, after the device's own rules.
    uint32_t rate = settings->iFrequency;
    int inputs = int(settings->iInChannels), inBits = int(settings->iInResolution);
    int outputs = int(settings->iOutChannels), outBits = int(settings->iOutResolution);
    IOLog("USB: %s %d\n", "findInterfacesInConfig iFrequency ", int(rate));

    if (const RequestRule* rule = firstRow(kRequestRules, id)) {
        // The table row holds both speeds, and this picks the pair for the speed the device runs
        // at.
        const int8_t* counts = rule->counts[mbIsUSB2Device ? kHigh : kFull];
        if (rule->kind == RuleKind::WhenZero) {
            // Product 0x100A of vendor 0x57D6 at high speed, asked for 0 in / 2 out, becomes 2 in
            // / 2 out: the zero is filled from the rule's 2 / 10 and the other count stays.
            if (inputs == 0 && counts[0] >= 0) inputs = counts[0];
            if (outputs == 0 && counts[1] >= 0) outputs = counts[1];
        } else {
            if (counts[0] >= 0) inputs = counts[0];
            if (counts[1] >= 0) outputs = counts[1];
            // Comes after the general output count so that it can lower it. Product 0xC150 of
            // vendor 0x5C17 gets 6 outputs at 96000 but 4 at 176400 and above.
            if (rule->fewerOutputsFrom && rate >= rule->fewerOutputsFrom) outputs = rule->fewerOutputs;
            inBits = outBits = 24;
        }
    }
    // Reported counts overrule the table. One of them above zero is enough for both to be taken,
    // so a report of 0 in / 4 out switches the input off.
    if (mDeviceSpecific.mReadNumInputs > 0 || mDeviceSpecific.mReadNumOutputs > 0) {
        IOLog("USB: %s 0x%X 0x%X\n", "mReadNumInputs mReadNumOutputs",
              unsigned(mDeviceSpecific.mReadNumInputs), unsigned(mDeviceSpecific.mReadNumOutputs));
        inputs = mDeviceSpecific.mReadNumInputs;
        outputs = mDeviceSpecific.mReadNumOutputs;
        inBits = outBits = 24;
    }
    // Placed last because it has to win over the rule table and the reported counts.
    if (kStereoOnlyRow.matches(id)) {
        inputs = outputs = 2;
        inBits = outBits = 24;
    }
    // The settings hold the adjusted request during the search; they are published only after the
    // result has replaced it.
    settings->iInChannels = uint32_t(inputs);
    settings->iOutChannels = uint32_t(outputs);
    settings->iInResolution = uint32_t(inBits);
    settings->iOutResolution = uint32_t(outBits);

    KVInterfaceDescriptor* in = nullptr;
    KVInterfaceDescriptor* out = nullptr;
    IOLog("USB: %s 0x%X 0x%X\n", "tryFindInterfaces IF", hexOf(in), hexOf(out));
    IOLog("USB: %s 0x%X 0x%X 0x%X 0x%X 0x%X\n", "tryFindInterfaces CH", unsigned(rate), unsigned(inputs),
          unsigned(outputs), unsigned(inBits), unsigned(outBits));
    // tryFindInterfaces overwrites its arguments while it relaxes them. After a failure rate holds
    // the last one tried, 96000, so the retry needs this copy.
    const uint32_t requestedRate = rate;
    bool found = tryFindInterfaces(in, out, rate, inputs, outputs, inBits, outBits);

    const RetryRule* retry = firstRow(kRetryRules, id);
    // The relaxation inside tryFindInterfaces keeps to the counts it is given or to stereo. This
    // second call brings in other counts.
    if (!found && retry) {
        inputs = retry->inputs;
        outputs = retry->outputs;
        inBits = outBits = retry->bits;
        rate = retry->rate ? retry->rate : requestedRate;
        found = tryFindInterfaces(in, out, rate, inputs, outputs, inBits, outBits);
    }
    const int maxInputs = retry ? retry->maxInputs : kDefaultFallbackMaximum;
    const int maxOutputs = retry ? retry->maxOutputs : kDefaultFallbackMaximum;
    // Goes down over the outputs first: 8/8, 8/6, 8/4, 8/2, 8/0, then 6/8 and so on with the
    // default maxima. The first combination found ends both loops.
    for (int n = maxInputs; !found && n >= 0; n -= 2) {
        for (int m = maxOutputs; !found && m >= 0; m -= 2) {
            // No channels in either direction is nothing to stream, so it is not tried.
            if (n == 0 && m == 0) continue;
            // Rate, counts and resolutions are set again in each round because the failed call
            // before has changed them. Each round therefore begins at 44100 and 16 bits, and the
            // call itself goes through the other rates and resolutions.
            rate = 44100;
            inputs = n;
            outputs = m;
            inBits = outBits = 16;
            found = tryFindInterfaces(in, out, rate, inputs, outputs, inBits, outBits);
        }
    }

    IOLog("USB: %s %d %d\n", "...bFound is / Freq", int(found), int(rate));
    m_bFormatMatched = found ? 1 : 0;
    // The client gets the format the search ended on, which can differ from what it asked for.
    // m_bFormatMatched tells whether that format was really found.
    settings->iFrequency = rate;
    settings->iInChannels = uint32_t(inputs);
    settings->iOutChannels = uint32_t(outputs);
    settings->iInResolution = uint32_t(inBits);
    settings->iOutResolution = uint32_t(outBits);
    publishSettings();

    // Replaces whatever the search selected for the input, also when it selected nothing. The
    // format published above is not changed by it.
    if (kForcedInputRow.matches(id)) {
        IOLog("USB: %s\n", "reassign interfaces for some Stompel compatibles");
        in = alternateOf(config, 1, 1);
    }
    if (in)
        IOLog("USB: %s 0x%X 0x%X\n", "pcFoundIn Num/Alternate", in->bInterfaceNumber, in->bAlternateSetting);
    if (out)
        IOLog("USB: %s 0x%X 0x%X\n", "pcFoundOut Num/Alternate", out->bInterfaceNumber,
              out->bAlternateSetting);

    // Stored before assignPipes is called, which receives this device and no other word of the
    // selection.
    m_pcInInterface = in;
    m_pcOutInterface = out;
    mWQ.assignPipes(this);
    IOLog("findInterfacesInConfig: m_pcMidiInterface=%p mpMidiDevice=%p\n",
          static_cast<void*>(m_pcMidiInterface), static_cast<void*>(mpMidiDevice));
    // m_pcMidiInterface may be null at this point and is handed on as it is.
    if (mpMidiDevice) mpMidiDevice->assignPipes(m_pcMidiInterface);
    return true;
}

// Looks for one rate that serves both directions, loosening the format until a pass succeeds.
// There are at most 22 passes: the request, stereo, and 20 pairs of rate and resolution. The
// arguments return the format reached. The search bases must be in m_pcInInterface and
// m_pcOutInterface before the call.
bool KVDevice::tryFindInterfaces(KVInterfaceDescriptor*& in, KVInterfaceDescriptor*& out, uint32_t& rate,
                                 int& inputs, int& outputs, int& inBits, int& outBits) {
    KVIOTrace trace("KVDevice::tryFindInterfaces", this);
    IOLog("ENTER tryFindInterfaces interfaces frq:%d ins:%d outs:%d inbits:%d outbits:%d\n", int(rate),
          inputs, outputs, inBits, outBits);
    // Kept because the stereo pass overwrites the counts, and the passes after it need the
    // original ones.
    const int requestedInputs = inputs, requestedOutputs = outputs;
    const VIDPID id = getVIDPID();
    KVInterfaceDescriptor* const inBase = m_pcInInterface;
    KVInterfaceDescriptor* const outBase = m_pcOutInterface;

    // Pass 0 is the request, pass 1 the stereo 16-bit format, then every
    // rate at every resolution with the requested counts.
    for (int pass = 0;; ++pass) {
        trace.trace("seek alternate interfaces...Freq", int(rate));
        trace.trace("                         ...inC/outC/inRes/outRes ", inputs, outputs, inBits, outBits);
        in = out = nullptr;
        // The request comes from the driver block: counts and resolutions a
        // format cannot hold match nothing instead of their low byte.
        if (inBase && inputs > 0 && fitsFormat(inputs, inBits))
            in = inBase->findAlternateSetting(rate, uint8_t(inputs), uint8_t(inBits), id);
        // A count of 0 skips the search and leaves the pointer null; the test below then treats
        // the direction as not wanted.
        if (outBase && outputs > 0 && fitsFormat(outputs, outBits))
            out = outBase->findAlternateSetting(rate, uint8_t(outputs), uint8_t(outBits), id);

        // With both bases present both directions must be found, unless the count of one is 0: 2
        // in / 0 out succeeds on the input alone. A missing base takes its direction out of the
        // test, and with no base at all the pass succeeds with both pointers null. 0 / 0 with both
        // bases fails the pass, since neither pointer is set.
        const bool success = (inBase && in && !outBase) || (!inBase && outBase && out) ||
                             (inBase && in && outBase && out) || (!inBase && !outBase) ||
                             (inputs == 0 && outBase && out) || (outputs == 0 && inBase && in);
        if (success) break;
        in = out = nullptr;

        // Stereo comes before other rates are tried with the wanted counts. A request for 6 in / 4
        // out at 96000 and 24 bits can therefore end as 2 / 2 at 44100 and 16 bits, although the
        // device may offer 6 / 4 at 48000.
        if (pass == 0) {
            rate = 44100;
            inputs = outputs = 2;
            inBits = outBits = 16;
            continue;
        }
        const int next = pass - 1;  // index of the next rate/resolution pair
        // After the pass for the last pair next is 20, and the search gives up. The counts, rate
        // and resolutions stay at the values tried last, so callers must set them again.
        if (next >= kRelaxSteps) {
            IOLog("USB: %s\n", "...abort tryFindInterface(...)\n");
            IOLog("EXIT tryFindInterfaces FAILED\n");
            return false;
        }
        inputs = requestedInputs;
        outputs = requestedOutputs;
        // The resolution changes fastest: step 6 gives rate index 1 and resolution index 2, which
        // is 48000 at 24 bits.
        rate = kRelaxRates[next / 4];
        inBits = outBits = kRelaxBits[next % 4];
    }

    trace.trace("...found\n");
    if (in) {
        IOLog("USB: %s 0x%X 0x%X\n", "XX...IN num/alt", in->bInterfaceNumber, in->bAlternateSetting);
        IOLog("frequ %d, chan in %d, res %d\n", int(rate), inputs, inBits);
    } else if (!inBase && inputs != 0) {
        IOLog("USB: %s\n", "NO IN");
        inputs = inBits = 0;
    }
    if (out) {
        IOLog("USB: %s 0x%X 0x%X\n", "XX...OUT num/alt", out->bInterfaceNumber, out->bAlternateSetting);
        IOLog("chan out %d, res %d\n", outputs, outBits);
    } else if (!outBase && outputs != 0) {
        IOLog("USB: %s\n", "NO OUT");
        outputs = outBits = 0;
    }
    IOLog("EXIT tryFindInterfaces SUCCESS\n");
    return true;
}

void KVDevice::onUnconfigure() {
    KVIOTrace trace("KVDevice::onUnconfigure", this);
    IOLog("USB: %s\n", "...check for pending hid calls");
    mWQ.unconfigure();
    m_pcConfiguration = nullptr;
    m_pcControlInterface = m_pcInInterface = m_pcOutInterface = m_pcHIDInterface = m_pcMidiInterface =
        nullptr;
    {
        BulkQueuesHeld held(*this);
        m_pcBulkInPipe = m_pcBulkOutPipe = nullptr;
    }
    m_pcInPipeIsoc = m_pcInPipeFeedback = nullptr;
    m_pcOutPipeIsoc = m_pcOutPipeIsocKeepAlive = m_pcHIDInPipe = nullptr;
}
