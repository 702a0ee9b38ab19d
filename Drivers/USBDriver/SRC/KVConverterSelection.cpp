// Which converters a stream uses: the bulk input mode of the device and the
// bulk decoder and encoder (kept here for the bulk transport), the
// isochronous output encoder and the output mixer (installed in the driver
// data for the output mixing), and the input post-processor. Every device
// difference is a row of the tables below.
//
// Threads: the configuration, the bulk stream start and the control requests
// that change routing or the digital-out selector, all on the requesting
// thread under the service's user-dispatch lock and with no real-time pass
// depending on the choice in between (a choice is one pointer store).
#include <IOKit/IOLib.h>
#include <KVIOTrace.h>

#include "DriverData.h"
#include "InputPostprocessors.h"
#include "KVDevice.h"
#include "KVDeviceFamily.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "OutputMixers.h"
#include "PCMConverters.h"

namespace {

using Service = KVKernelDeviceTEMBRAORVEX;

// ---- bulk input mode

constexpr uint8_t kVendorInputSelect = 0x49;
// Set for up to 16 inputs and cleared for more, except on the device matched by kPravelRow, where
// it stays set at any count.
constexpr uint8_t kInputSelect16Channels = 0x20;
// Goes into every value written back, whatever the read returned. After a failed read, 24 inputs
// write 0x10 and 16 or fewer write 0x30.
constexpr uint8_t kInputSelectAlwaysSet = 0x10;
constexpr int kInputSelectAttempts = 5;
// Both the highest input count served by this mode and the value returned for it, so it must agree
// with the mode column of kDecoders.
constexpr uint32_t kSixteenChannelMode = 16;
constexpr uint32_t kThirtyTwoChannelMode = 32;

// The maker's 32-slot device: its own decoders and encoders, and its input
// select register stays in the 16-channel position.
constexpr KVDeviceRow kPravelRow = {0x5C17, kAnyRelease, {0xD064}};

// ---- bulk decoders and encoders: pointers to the converter table's
// entries, read when chosen (the set installed then).

struct DMAChoice {
    uint32_t channels;
    // Points at the table slot rather than holding its value, so a converter set installed later
    // takes effect at the next choice and not before.
    DMA_CONVERTER* entry;
};

// These rows carry no mode, because the device's register stays in the 16-channel position even
// for 32 inputs. chooseDMADecoder therefore does not compare mSelectedDMAInputChannels for them.
constexpr DMAChoice kPravelDecoders[] = {
    {32, &dmaDecode16To32At32Bit_PRAVEL},
    {16, &dmaDecode16To16At32Bit_PRAVEL},
    {8, &dmaDecode16To08At32Bit_PRAVEL},
};
constexpr DMAChoice kPravelEncoders[] = {
    {32, &dmaEncode32_PRAVEL},
    {16, &dmaEncode16_PRAVEL},
    {8, &dmaEncode08_PRAVEL},
};

// Decoders by input channel count: 2..16 need the 16-channel mode, 18..32
// the 32-channel one.
struct DMADecoderRow {
    uint32_t channels;
    // Must equal mSelectedDMAInputChannels when the row is chosen, otherwise chooseDMADecoder
    // refuses the count.
    uint32_t mode;
    DMA_CONVERTER* entry;
};
// Only even counts from 2 to 32 have a row. An odd count, zero or anything above 32 finds none and
// makes the choice fail.
constexpr DMADecoderRow kDecoders[] = {
    {2, 16, &dmaDecode16To02At32Bit},  {4, 16, &dmaDecode16To04At32Bit},  {6, 16, &dmaDecode16To06At32Bit},
    {8, 16, &dmaDecode16To08At32Bit},  {10, 16, &dmaDecode16To10At32Bit}, {12, 16, &dmaDecode16To12At32Bit},
    {14, 16, &dmaDecode16To14At32Bit}, {16, 16, &dmaDecode16To16At32Bit}, {18, 32, &dmaDecode32To18At32Bit},
    {20, 32, &dmaDecode32To20At32Bit}, {22, 32, &dmaDecode32To22At32Bit}, {24, 32, &dmaDecode32To24At32Bit},
    {26, 32, &dmaDecode32To26At32Bit}, {28, 32, &dmaDecode32To28At32Bit}, {30, 32, &dmaDecode32To30At32Bit},
    {32, 32, &dmaDecode32To32At32Bit},
};

// Output stops at 16 channels here, while input goes up to 32. chooseDMAEncoder may still replace
// the entry for 8 or 10 channels on particular devices.
constexpr DMAChoice kEncoders[] = {
    {2, &dmaEncode02},  {4, &dmaEncode04},  {6, &dmaEncode06},  {8, &dmaEncode08},
    {10, &dmaEncode10}, {12, &dmaEncode12}, {14, &dmaEncode14}, {16, &dmaEncode16},
};

// The ten-slot device sends one of its four stereo pairs of 8 channels, by
// the digital-out selector.
constexpr KVDeviceRow kTenSlotRow = {0x3A6E, kAnyRelease, {0x0111}};
// The position is the digital-out selector: 0 takes the 12 pair and 3 the 78 pair. The array
// length is also the selector's upper bound, so adding an entry widens the accepted range.
constexpr DMA_CONVERTER* kTenSlotEncoders[] = {&dmaEncode10_12, &dmaEncode10_34, &dmaEncode10_56,
                                               &dmaEncode10_78};
// The maker's devices whose 10 channels use the QK layout.
constexpr KVDeviceRow kQKRow = {0x5C17, kAnyRelease, {0xFF01, 0xFF4D}};

// Linear search for an exact channel count in any table whose rows have a channels member. The
// result points into the table itself, and nullptr is how callers recognise an unsupported count.
template <typename Row, size_t N>
const Row* byChannels(const Row (&rows)[N], uint32_t channels) {
    for (const Row& row : rows)
        if (row.channels == channels) return &row;
    return nullptr;
}

// ---- isochronous output encoders at 24 bits, tested in order

struct EncoderChoice {
    KVDeviceRow device;
    // Compared exactly with the stream's output count unless it is 0.
    uint32_t outputs;  // 0: any count
    PCM_FORMAT_CONVERTER_HOST_TO_USB encoder;
};

// One device can appear several times with different counts: 0x4B95/0x6000 gets one encoder for 1
// output and another for 2. With 4 outputs it matches no row and ends at the default pcmTo24LSB.
constexpr EncoderChoice kEncoders24[] = {
    {{0x4B95, kAnyRelease, {0x6000}}, 1, pcmTo24Orlund},
    {{0x47B9, kAnyRelease, {0x4040, 0x2040}}, 1, pcmTo24Orlund},
    {{0x4B95, kAnyRelease, {0x6000}}, 2, pcmTo24LSBChannelSwap},
    {{0x52E7, kAnyRelease, {0x1000, 0x3000}}, 0, pcmTo24TUSB2ch},
    {{0x3D58, kAnyRelease, {0x2003}}, 0, pcmTo24TUSBMSB},
};
// On high speed, the KT-340 family routes its four outputs by the output
// routing words.
constexpr KVDeviceRow kKT340OutRow = {0x4E82, kAnyRelease, {0x8020, 0x8034, 0x8035}};
// The 16-bit channel swap.
constexpr KVDeviceRow kChannelSwap16Row = {0x4B95, kAnyRelease, {0x6000}};

// Only the pairs 0/0, 1/0 and 1/1 have their own encoder. Any other pair, such as 0/1, gets the
// plain pcmTo24LSB, so the result is never null.
PCM_FORMAT_CONVERTER_HOST_TO_USB kt340Encoder(uint32_t route0, uint32_t route1) {
    if (route0 == 0 && route1 == 0) return pcmTo24LSB_KT340_00;
    if (route0 == 1 && route1 == 0) return pcmTo24LSB_KT340_10;
    if (route0 == 1 && route1 == 1) return pcmTo24LSB_KT340_11;
    return pcmTo24LSB;
}

// ---- input post-processors on high speed, the first matching row

struct PostprocessorRow {
    KVDeviceRow device;
    // When set, the row is passed over while mDigitalLock is nonzero, and the search goes on with
    // the rows after it.
    bool onlyWithoutDigitalLock;
    // Sets the choice; false leaves the one chosen before.
    bool (*choose)(const QsWqExtData& ext, int32_t deviceInputs, INPUT_POSTPROCESSOR& choice);
};

// Handles the same three routing pairs as kt340Encoder, but any other pair clears the
// post-processor instead of selecting a plain one.
bool chooseKT340(const QsWqExtData& ext, int32_t, INPUT_POSTPROCESSOR& choice) {
    const uint32_t a = ext.mRoutingIn0, b = ext.mRoutingIn1;
    if (a == 0 && b == 0)
        choice = postprocessKT340_00;
    else if (a == 1 && b == 0)
        choice = postprocessKT340_10;
    else if (a == 1 && b == 1)
        choice = postprocessKT340_11;
    else
        choice = nullptr;
    return true;
}

bool chooseBWT0(const QsWqExtData&, int32_t, INPUT_POSTPROCESSOR& choice) {
    choice = postprocessBWT0BugFix;
    IOLog("input post processor for BWT0 with no digital in\n");
    return true;
}

// Only 6 and 4 device inputs have a routine. For any other count the choice is not written, so the
// earlier post-processor stays in place.
bool chooseKT580(const QsWqExtData&, int32_t inputs, INPUT_POSTPROCESSOR& choice) {
    if (inputs == 6) {
        choice = postprocessKT580_6_BugFix;
        IOLog("input post processor for KT580 with no digital in and 6 inputs\n");
        return true;
    }
    if (inputs == 4) {
        choice = postprocessKT580_4_BugFix;
        IOLog("input post processor for KT580 with no digital in and 4 inputs\n");
        return true;
    }
    return false;
}

// Shares the four-input routine with chooseKT580; any other input count leaves the choice
// untouched.
bool chooseKH2300(const QsWqExtData&, int32_t inputs, INPUT_POSTPROCESSOR& choice) {
    if (inputs != 4) return false;
    choice = postprocessKT580_4_BugFix;
    IOLog("input post processor for KH2300 with no digital in and 4 inputs\n");
    return true;
}

// The first row works with or without digital lock, since its choice depends on routing alone. The
// other three apply only while there is no lock.
constexpr PostprocessorRow kPostprocessors[] = {
    {{0x4E82, kAnyRelease, {0x8020}}, false, chooseKT340},
    {{0x58F3, kAnyRelease, {0x207F}}, true, chooseBWT0},
    {{0x4E82, kAnyRelease, {0x8041}}, true, chooseKT580},
    {{0x4E82, kAnyRelease, {0x8048}}, true, chooseKH2300},
};

// The six-input KT-650: one routine per routing of its three input pairs,
// index 9a + 3b + c.
constexpr KVDeviceRow kKT650Row = {0x4E82, kAnyRelease, {0x8035}};
// Turns each digit group of the list macro into one function name followed by a comma, which fills
// the array below. The order of that list is therefore the index order.
#define ORVEX_KT650_ENTRY(digits) postprocessKT650_##digits,
constexpr INPUT_POSTPROCESSOR kKT650[] = {ORVEX_KT650_POSTPROCESSORS(ORVEX_KT650_ENTRY)};
#undef ORVEX_KT650_ENTRY
// Three pairs with three routings each give 3 * 3 * 3 = 27 entries. This checks the number of
// entries, not their order.
static_assert(sizeof(kKT650) / sizeof(kKT650[0]) == 27);

// ---- output mixers by the device's own output count

struct OutMixerRow {
    int32_t outputs;
    OUT_MIXER mixer;
    const char* log;
};
// The device's count must match exactly. With any other number of outputs, chooseOutMixer installs
// a null mixer.
constexpr OutMixerRow kOutMixers[] = {
    {6, outMixer6CH, "Set outMixer6CH\n"},
    {4, outMixer4CH, "Set outMixer4CH\n"},
    {2, outMixer2CH, "Set outMixer 2CH from KVDevice::chooseOutMixer\n"},
};

}  // namespace

// Reads the input select register, changes the channel bit and writes the byte back, so the other
// bits that were read survive. The request statuses are only logged; the returned mode follows
// from inputChannels alone.
uint32_t KVDevice::setWQDMAInputChannels(uint32_t inputChannels) {
    KVIOTrace trace("KVDevice::setWQDMAInputChannels", int(inputChannels));
    uint8_t reg = 0;  // a failed read leaves 0
    uint32_t length = 1;
    IOReturn status =
        m_cKernelDevice.deviceRequest(Service::kDeviceToHost, Service::kVendor, Service::kDevice,
                                      kVendorInputSelect, 0, 0, &reg, length, false, kInputSelectAttempts);
    IOLog("USB: %s 0x%X 0x%X\n", "READ INPUT SELECT returned", unsigned(status), unsigned(reg));
    const bool sixteen = inputChannels <= kSixteenChannelMode;
    // For the device in kPravelRow the register bit and the returned mode can differ: 32 inputs
    // set the 16-channel bit, yet the function returns 32.
    if (sixteen || kPravelRow.matches(getVIDPID()))
        reg |= kInputSelect16Channels;
    else
        reg &= uint8_t(~kInputSelect16Channels);
    reg |= kInputSelectAlwaysSet;
    IOLog("USB: %s 0x%X\n", "NEW INPUT SELECT is", unsigned(reg));
    // The register byte goes out sign-extended in wValue.
    const uint16_t value = uint16_t(int16_t(int8_t(reg)));
    // The write has no data stage, because the register byte travels in wValue. For example, 0x30
    // is sent as 0x0030, while 0xB0 is sent as 0xFFB0.
    length = 0;
    status = m_cKernelDevice.deviceRequest(Service::kHostToDevice, Service::kVendor, Service::kDevice,
                                           kVendorInputSelect, value, 0, nullptr, length, false,
                                           kInputSelectAttempts);
    IOLog("USB: %s 0x%X\n", "WRITE INPUT SELECT returned", unsigned(status));
    return sixteen ? kSixteenChannelMode : kThirtyTwoChannelMode;
}

bool KVDevice::chooseDMADecoder() {
    // Cleared first, so that every failing return below leaves no decoder from an earlier
    // configuration behind.
    mDMADecoder = nullptr;
    // Without a bulk input pipe there is nothing to decode, which counts as success with a null
    // decoder.
    if (!m_pcBulkInPipe) return true;
    const uint32_t channels = getCurrentSettings()->iInChannels;
    if (kPravelRow.matches(getVIDPID())) {
        IOLog("chooseDMADecoder for PROD_KORVANE_PRAVEL_v64_USB chan:%d\n", int(channels));
        const DMAChoice* choice = byChannels(kPravelDecoders, channels);
        if (!choice) {
            IOLog("chooseDMADecoder for PROD_KORVANE_PRAVEL_v64_USB chan:%d not supported\n", int(channels));
            return false;
        }
        mDMADecoder = *choice->entry;
        return true;
    }
    const DMADecoderRow* row = byChannels(kDecoders, channels);
    if (!row) {
        IOLog("USB: %s %d\n", "DMA INPUT invalid channel number", int(channels));
        return false;
    }
    // The count alone is not enough, since the decoder must also fit the mode the device was put
    // in. For example, 18 inputs need mode 32 and are refused while mSelectedDMAInputChannels is
    // 16.
    if (row->mode != mSelectedDMAInputChannels) {
        IOLog("USB: %s %d %d\n", "DMA INPUT invalid channel number/mSelectedDMAInputChannels", int(channels),
              int(mSelectedDMAInputChannels));
        return false;
    }
    mDMADecoder = *row->entry;
    return true;
}

// Works like chooseDMADecoder: null first, success without a pipe, failure for an unsupported
// count. Devices with a special layout get the general encoder first and have it replaced
// afterwards, so their count must be in kEncoders too.
bool KVDevice::chooseDMAEncoder() {
    mDMAEncoder = nullptr;
    if (!m_pcBulkOutPipe) return true;
    QsWqExtData* ext = getWqExtData();
    IOLog("USB: %s %d\n", "KVDevice::chooseDMAEncoder mDigitalOutSelector is ",
          int(ext->mDigitalOutSelector));
    const uint32_t channels = getCurrentSettings()->iOutChannels;
    const VIDPID id = getVIDPID();
    if (kPravelRow.matches(id)) {
        IOLog("chooseDMAEncoder for PROD_KORVANE_PRAVEL_v64_USB chan:%d\n", int(channels));
        const DMAChoice* choice = byChannels(kPravelEncoders, channels);
        if (!choice) {
            IOLog("chooseDMAEncoder for PROD_KORVANE_PRAVEL_v64_USB chan:%d not supported\n", int(channels));
            return false;
        }
        mDMAEncoder = *choice->entry;
        return true;
    }
    const DMAChoice* choice = byChannels(kEncoders, channels);
    if (!choice) {
        IOLog("USB: %s %d\n", "DMA OUTPUT invalid channel number", int(channels));
        return false;
    }
    mDMAEncoder = *choice->entry;
    if (channels == 8 && kTenSlotRow.matches(id)) {
        constexpr uint32_t pairs = sizeof(kTenSlotEncoders) / sizeof(kTenSlotEncoders[0]);
        // The selector indexes kTenSlotEncoders just below, so a value of 4 or more is reset to 0
        // first. The reset changes the shared driver data, hence the publish.
        if (ext->mDigitalOutSelector >= pairs) {
            ext->mDigitalOutSelector = 0;
            publishSettings();
        }
        mDMAEncoder = *kTenSlotEncoders[ext->mDigitalOutSelector];
    } else if (channels == 10 && kQKRow.matches(id)) {
        mDMAEncoder = dmaEncode10_QK;
    }
    return true;
}

// Picks the encoder by output resolution, then by device and channel count, and installs it in the
// driver data. Without mpDriverSM it returns early and the installed encoder stays as it was.
void KVDevice::chooseISOOutEncoder() {
    if (!mpDriverSM) return;
    const QsChannelSettings& s = *getCurrentSettings();
    const QsWqExtData& ext = *getWqExtData();
    const VIDPID id = getVIDPID();
    PCM_FORMAT_CONVERTER_HOST_TO_USB encoder = nullptr;
    switch (s.iOutResolution) {
        case 16:
            encoder =
                kChannelSwap16Row.matches(id) && s.iOutChannels == 2 ? pcmTo16LSBChannelSwap : pcmTo16LSB;
            break;
        case 20:
            encoder = pcmTo20LSB;
            break;
        case 24:
            if (isKorvaneBulkDevice()) {
                switch (s.iOutChannels) {
                    case 4:
                        encoder = pcmTo24Zentrope4CH;
                        break;
                    case 6:
                        encoder = pcmTo24Zentrope6CH;
                        break;
                    case 8:
                    case 16:
                        // At 24 bits these two counts install no isochronous encoder on such a
                        // device.
                        encoder = nullptr;
                        break;
                    default:
                        encoder = pcmTo24LSB;
                        break;
                }
                // Leaves the resolution switch, so neither the device table nor the routing
                // encoders are consulted for these devices.
                break;
            }
            for (const EncoderChoice& row : kEncoders24) {
                if (row.device.matches(id) && (row.outputs == 0 || row.outputs == s.iOutChannels)) {
                    encoder = row.encoder;
                    break;
                }
            }
            // A match in the table takes precedence over the routing encoders and the default.
            if (encoder) break;
            if (mbIsUSB2Device && kKT340OutRow.matches(id)) {
                IOLog("USB: %s %d %d\n", "REROUTING OutEncoder FOR AC3 KT340 ", int(ext.mRoutingOut0),
                      int(ext.mRoutingOut1));
                if (ext.mRoutingOut0 == 0 && ext.mRoutingOut1 == 0)
                    IOLog("USB: %s %d %d\n", "REROUTING OutEncoder FOR AC3 KT340 to pcmTo24LSB_KT340_00 ",
                          int(ext.mRoutingOut0), int(ext.mRoutingOut1));
                encoder = kt340Encoder(ext.mRoutingOut0, ext.mRoutingOut1);
                break;
            }
            IOLog("USB: %s\n", "DEFAULT CONVERTER");
            encoder = pcmTo24LSB;
            break;
        case 32:
            encoder = pcmTo32LSB;
            break;
        default:
            break;
    }
    IOLog("AC3 pPCM_FORMAT_CONVERTER_HOST_TO_USB in chooseISOOutEncoder call setConverters with %p \n",
          reinterpret_cast<void*>(encoder));
    // A null encoder is passed on as well, so an unlisted resolution replaces the previous encoder
    // instead of keeping it.
    if (m_pDriverData) m_pDriverData->setConverters(encoder);
}

// Takes the first row that fits the device and the lock state. Reaching the end without one, or
// not running at high speed, clears the post-processor.
void KVDevice::chooseInputPostprocessor() {
    const QsWqExtData& ext = *getWqExtData();
    IOLog("KVDevice::chooseInputPostprocessor(), lock=%d\n", int(ext.mDigitalLock));
    if (mbIsUSB2Device) {
        const VIDPID id = getVIDPID();
        for (const PostprocessorRow& row : kPostprocessors) {
            if (!row.device.matches(id) || (row.onlyWithoutDigitalLock && ext.mDigitalLock)) continue;
            // The result is ignored and the search ends here even when the row made no choice, so
            // the clearing below is skipped and the previous post-processor stays.
            row.choose(ext, mDeviceSpecific.mReadNumInputs, mInputPostProcessor);
            return;
        }
    }
    mInputPostProcessor = nullptr;
    IOLog("mInputPostProcessor = 0;\n");
}

void KVDevice::choose6InputPostprocessor() {
    if (!mbIsUSB2Device || !kKT650Row.matches(getVIDPID())) {
        mInputPostProcessor = nullptr;
        IOLog("choose6InputPostprocessor: mInputPostProcessor = 0 bad device\n");
        return;
    }
    const QsWqExtData& ext = *getWqExtData();
    // Only the low two bits of each routing word count, so 5 is treated as 1. That leaves 0 to 3,
    // and 3 has no routine, which the next check rejects.
    const uint32_t a = ext.mRoutingIn0 % 4, b = ext.mRoutingIn1 % 4, c = ext.mRoutingIn2 % 4;
    if (a > 2 || b > 2 || c > 2) {
        mInputPostProcessor = nullptr;
        IOLog("choose6InputPostprocessor: mInputPostProcessor = 0 Bitmap=%03d\n", int(a * 100 + b * 10 + c));
        return;
    }
    // With each digit at most 2 the index stays within 0 to 26. Routing 2, 1, 0 gives 18 + 3 + 0 =
    // 21.
    mInputPostProcessor = kKT650[a * 9 + b * 3 + c];
}

void KVDevice::chooseOutMixer() {
    OUT_MIXER mixer = nullptr;
    for (const OutMixerRow& row : kOutMixers) {
        if (row.outputs != mDeviceSpecific.mReadNumOutputs) continue;
        mixer = row.mixer;
        IOLog("%s", row.log);
        break;
    }
    // Called even when no row matched, so a mixer from an earlier configuration is replaced by
    // null.
    if (m_pDriverData) m_pDriverData->setOutMixer(mixer);
}
