// The service's USB configuration: the configuration descriptors read at
// start, the configuration a client asks for (the USB configuration, its
// interfaces and pipes for the current stream format, the converters) and
// its undoing.
//
// Threads: usbLoadConfigurations runs on the start thread under the device
// lock; the configuration requests run on the requesting client's thread
// under the user-dispatch lock, with streaming stopped; terminate and sleep
// unconfigure as well.
#include <IOKit/IOLib.h>
#include <IOKit/usb/IOUSBDevice.h>
#include <IOKit/usb/IOUSBInterface.h>

#include <cstring>

#include <DriverData.h>
#include <DriverSM.h>
#include <KVDevice.h>
#include <KVDeviceFamily.h>
#include <KVIOTrace.h>
#include <PCMConverters.h>
#include <USBByteBuffer.h>
#include <USBMidiDevice.h>

#include "KVKernelDeviceTEMBRAORVEX.h"

namespace {

constexpr uint32_t kConfigurationReadSize = kDriverSMDescriptorAreaSize;  // 4096
constexpr uint8_t kAssumedConfiguration = 99;  // never a configuration value: always set again
// Counts the reset-and-retry rounds after the first attempt, so SetConfiguration is called at most
// six times.
constexpr int kSetConfigurationResets = 5;
constexpr uint32_t kStateChangeConfigurationDone = 14;
constexpr uint32_t kPauseMs = 50;

// For log lines only: on a 64-bit kernel the cast keeps just the low 32 bits of the pointer.
unsigned hexOf(const void* p) {
    return unsigned(reinterpret_cast<uintptr_t>(p));
}

template <size_t N>
bool listed(const KVDeviceRow (&rows)[N], const VIDPID& id) {
    for (const KVDeviceRow& row : rows)
        if (row.matches(id)) return true;
    return false;
}

// ---- device families of the configuration (the product is only in the
// Zentrope family, whose rules are the predicates' own)

// Devices whose second configuration is never read.
constexpr KVDeviceRow kOneConfigurationRows[] = {
    {0x5C17, kAnyRelease, {0xA192, 0x2416, 0x1016, 0xC150}},
    {0x4A63, kAnyRelease, {0x0008}},
    {0x4E82, kAnyRelease, {0x8041, 0x8040, 0x8046, 0x8048}},
};
// A SET_INTERFACE to the device after SetConfiguration.
constexpr KVDeviceRow kSetInterfaceAfterConfigurationRow = {0x5C17, kAnyRelease, {0x6A02, 0xF1A0}};
// Interfaces searched as vendor-specific.
constexpr KVDeviceRow kVendorClassSearchRow = {0x4E82, kAnyRelease, {0x8041, 0x8040, 0x8046, 0x8048}};
// Names the same device as kResetNowRow, but serves another rule: this row changes the interface
// search in matchInterface, the other one the reset in unconfigureDevice.
constexpr KVDeviceRow kHalvornKreltRow = {0x52E7, kAnyRelease, {0x1000}};
// 50 ms pauses around the matches and before the isochronous output and MIDI set-up.
constexpr KVDeviceRow kPausingRow = {0x5A81, kAnyRelease, {0x0104}};
// Reset rules at unconfigure.
constexpr KVDeviceRow kResetNowRow = {0x52E7, kAnyRelease, {0x1000}};
// Stronger than the other reset rules: the device is reset at the end of unconfigureDevice even
// when resetRequest was cleared on the way.
constexpr KVDeviceRow kAlwaysResetRow = {0x3A6E, kAnyRelease, {0x0061}};
// These rows hold back only the last, requested reset. Product 0x1000 of vendor 0x52E7 is also in
// kResetNowRow, so it is still reset earlier in the same call.
constexpr KVDeviceRow kNeverResetRows[] = {
    {0x5A81, kAnyRelease, {0x0104}},
    {0x52E7, kAnyRelease, {0x1000, 0x3000}},
};
constexpr KVDeviceRow kFirmwareKeepsConfigurationRow = {0x5C17, kAnyRelease, {0x6A02}};
// Compared with mFirmwareVersion as a plain number; this version and higher ones drop the
// requested reset.
constexpr uint32_t kFirmwareKeepsConfiguration = 0x01050100;

// ---- isochronous PCM converters

// Devices whose converters differ from the plain ones: `channels` 0 means
// any count.
struct DecoderRow {
    // A row applies when the device, the sample size and the channel count all fit. It then
    // replaces the plain converter of that direction.
    KVDeviceRow device;
    uint32_t channels;
    uint32_t bits;
    PCM_FORMAT_CONVERTER_USB_TO_HOST decoder;
};
struct EncoderRow {
    KVDeviceRow device;
    uint32_t channels;
    uint32_t bits;
    PCM_FORMAT_CONVERTER_HOST_TO_USB encoder;
};

// Searched from the top, and the first fitting row wins. Device 0x4B95:0x6000 with 2 channels at
// 24 bits gets pcmFrom24LSBChannelSwap, with 1 channel pcmFrom24Orlund, and with 4 channels no
// row, so it keeps pcmFrom24LSB.
constexpr DecoderRow kDecoderRows[] = {
    {{0x4B95, kAnyRelease, {0x6000}}, 2, 16, pcmFrom16LSBChannelSwap},
    {{0x4B95, kAnyRelease, {0x6000}}, 2, 24, pcmFrom24LSBChannelSwap},
    {{0x47B9, kAnyRelease, {0x4040}}, 4, 16, pcmFrom16LSBChannelSwapRV4},
    {{0x47B9, kAnyRelease, {0x4040}}, 4, 24, pcmFrom24LSBChannelSwapRV4},
    {{0x4B95, kAnyRelease, {0x6000}}, 1, 24, pcmFrom24Orlund},
    {{0x47B9, kAnyRelease, {0x4040, 0x2040}}, 1, 24, pcmFrom24Orlund},
    {{0x52E7, kAnyRelease, {0x1000, 0x3000}}, 0, 24, pcmFrom24TUSB2ch},
    {{0x3D58, kAnyRelease, {0x2003}}, 0, 24, pcmFrom24TUSBMSB},
};

// Not a mirror of the decoder table: 0x47B9:0x4040 has 4-channel rows for input only, so its
// 4-channel output keeps the plain encoder.
constexpr EncoderRow kEncoderRows[] = {
    {{0x4B95, kAnyRelease, {0x6000}}, 2, 16, pcmTo16LSBChannelSwap},
    {{0x4B95, kAnyRelease, {0x6000}}, 2, 24, pcmTo24LSBChannelSwap},
    {{0x4B95, kAnyRelease, {0x6000}}, 1, 24, pcmTo24Orlund},
    {{0x47B9, kAnyRelease, {0x4040, 0x2040}}, 1, 24, pcmTo24Orlund},
    {{0x52E7, kAnyRelease, {0x1000, 0x3000}}, 0, 24, pcmTo24TUSB2ch},
    {{0x3D58, kAnyRelease, {0x2003}}, 0, 24, pcmTo24TUSBMSB},
};

// Returns the first row that fits, or null when the plain converter is to stay. One template
// serves both tables, because the row types share the members device, channels and bits.
template <typename Row, size_t N>
const Row* converterRow(const Row (&rows)[N], const VIDPID& id, uint32_t channels, uint32_t bits) {
    for (const Row& row : rows)
        if (row.device.matches(id) && row.bits == bits && (row.channels == 0 || row.channels == channels))
            return &row;
    return nullptr;
}

// Null in either member means that no converter is set for that direction.
struct Converters {
    PCM_FORMAT_CONVERTER_USB_TO_HOST decoder = nullptr;
    PCM_FORMAT_CONVERTER_HOST_TO_USB encoder = nullptr;
};

// Picks a converter per direction in two steps: a plain one by sample size, then a device-specific
// one from the tables. Sizes other than 16, 20, 24 and 32 bits leave the pointer null.
Converters chooseConverters(const KVDevice& device, const QsChannelSettings& s, KVIOTrace& trace) {
    IOLog("configureDevice iInRes=%d, iOutRes=%d, iInCh=%d, iOutCh=%d\n", int(s.iInResolution),
          int(s.iOutResolution), int(s.iInChannels), int(s.iOutChannels));
    uint32_t inBits = s.iInResolution, outBits = s.iOutResolution;
    // A direction without channels borrows the sample size of the other one, so it still gets a
    // converter. With 0 input channels and 24-bit output, inBits becomes 24 and the decoder is
    // chosen for 24 bits.
    if (s.iInChannels == 0) inBits = outBits;
    if (s.iOutChannels == 0) outBits = inBits;
    const VIDPID id = device.getVIDPID();
    const bool bulk = device.isKorvaneBulkDevice();
    Converters c;

    switch (inBits) {
        case 16:
            c.decoder = pcmFrom16LSB;
            break;
        case 20:
            c.decoder = pcmFrom20LSB;
            break;
        case 24:
            // Bulk devices get no decoder at 24 bits, and the tables below are not searched for
            // them, so the null stands.
            c.decoder = bulk ? nullptr : pcmFrom24LSB;
            break;
        case 32:
            c.decoder = pcmFrom32LSB;
            break;
        default:
            break;
    }
    switch (outBits) {
        case 16:
            c.encoder = pcmTo16LSB;
            break;
        case 20:
            c.encoder = pcmTo20LSB;
            break;
        case 24:
            if (bulk) {
                // Only bulk output at 24 bits depends on the channel count: 4 and 6 have encoders
                // of their own, 8 and 16 get none, and other counts use the plain 24-bit one.
                switch (s.iOutChannels) {
                    case 4:
                        c.encoder = pcmTo24Zentrope4CH;
                        break;
                    case 6:
                        c.encoder = pcmTo24Zentrope6CH;
                        break;
                    case 8:
                    case 16:
                        c.encoder = nullptr;
                        break;
                    default:
                        c.encoder = pcmTo24LSB;
                        break;
                }
                IOLog("AC3 pPCM_FORMAT_CONVERTER_HOST_TO_USB in configureDevice\n");
            } else {
                trace.trace("DEFAULT CONVERTER");
                c.encoder = pcmTo24LSB;
            }
            break;
        case 32:
            c.encoder = pcmTo32LSB;
            break;
        default:
            break;
    }
    // The tables are searched after the switches, so a fitting row overrides the plain choice.
    // inBits and outBits already hold the borrowed sizes, and these are what the rows are compared
    // with.
    if (!bulk) {
        if (const DecoderRow* row = converterRow(kDecoderRows, id, s.iInChannels, inBits))
            c.decoder = row->decoder;
        if (const EncoderRow* row = converterRow(kEncoderRows, id, s.iOutChannels, outBits))
            c.encoder = row->encoder;
    }
    return c;
}

// Sleeps for 50 ms on the devices of kPausingRow and returns at once for others. It blocks the
// calling thread, so it must not be used where sleeping is not allowed.
void pauseFor(const KVDevice& device) {
    if (kPausingRow.matches(device.getVIDPID())) IOSleep(kPauseMs);
}

}  // namespace

// ---- configuration descriptors

bool KVKernelDeviceTEMBRAORVEX::usbLoadConfigurations() {
    // Reads each configuration descriptor into a kernel buffer and hands it to
    // scanConfigurationDescriptors. It returns false when there is no device, no memory, an
    // unreadable first configuration or a failed scan. A later configuration that cannot be read
    // only shortens the list, provided that all went well before it.
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::usbLoadConfigurations", this);
    if (!m_pUSBDevice || !m_pDevice) return false;
    KVDevice& device = *m_pDevice;
    DriverSM* sm = device.mpDriverSM;
    // The count is the device object's; the driver block shows it.
    uint8_t& count = device.mDevDesc.bNumConfigurations;
    // Copies the count into the device record and publishes it. It has to be called after each
    // change of count, or the driver block shows the old number.
    auto publishCount = [&device, &count] {
        device.mDeviceRecord.m_uNumConfigurations = count;
        device.publishIdentity();
    };

    // Lowering the count to 1 before the loop is what keeps the second configuration from being
    // read.
    if (listed(kOneConfigurationRows, device.getVIDPID())) {
        trace.trace("disable config #2 for ZTR192 & KT580");
        count = 1;
    }
    publishCount();
    // A device with no configurations counts as success, with nothing read.
    if (count == 0) return true;

    // Read and parsed in kernel memory; the driver block's scratch area shows
    // each descriptor read.
    uint8_t* scratch = static_cast<uint8_t*>(IOMalloc(kConfigurationReadSize));
    if (!scratch) return false;

    bool result = true;
    // A configuration that does not fit the list is never read.
    for (uint32_t n = 1; n <= count && n <= uint32_t(KVSimpleArray::kCapacity); ++n) {
        trace.trace("GetConfigurationDescriptor", int(n));
        // Bytes the device does not send read as zero, never as an earlier reply.
        std::memset(scratch, 0, kConfigurationReadSize);
        IOReturn status =
            m_pUSBDevice->GetConfigurationDescriptor(uint8_t(n), scratch, kConfigurationReadSize);
        // Copied after failed reads too, so the block then shows the zeroed buffer or whatever
        // part of it arrived, not the previous descriptor.
        if (sm) std::memcpy(sm->mDescriptorScratch, scratch, kConfigurationReadSize);
        if (status == kIOReturnSuccess) {
            // Bytes 2 and 3 of a configuration descriptor hold its total length, low byte first:
            // 20 01 gives 0x0120, or 288 bytes.
            uint32_t length = uint32_t(scratch[2]) | uint32_t(scratch[3]) << 8;
            // The device states this length itself, so it is capped at the buffer size to keep the
            // parser inside scratch.
            if (length > kConfigurationReadSize) length = kConfigurationReadSize;
            trace.trace("uDescriptorLength length is", int(length));
            USBByteBuffer buffer(scratch, length);
            if (!device.scanConfigurationDescriptors(buffer)) {
                trace.trace("scan failed");
                // The loop goes on with the next configuration, but the failure sticks: the method
                // returns false, and a later read error no longer shortens the count.
                result = false;
            }
        } else if (n == 1) {
            trace.tracex("m_pUSBDevice->GetConfigurationDescriptor failed with status", int(status));
            result = false;
        } else {
            IOLog("GetConfigurationDescriptor %d failed with status%08X\n", int(n), unsigned(status));
            // With three configurations and a failure at n = 2, count becomes 1, is published
            // again, and the method still returns true. After an earlier scan failure the count is
            // left alone and the loop goes on.
            if (result) {
                // What was read so far stays valid.
                count = uint8_t(n - 1);
                publishCount();
                IOLog("...XMOS bug: continue with %d configurations\n", int(n - 1));
                break;
            }
        }
    }
    IOFree(scratch, kConfigurationReadSize);
    return result;
}

// ---- configuring

IOReturn KVKernelDeviceTEMBRAORVEX::reqConfigureDevice() {
    // Handles a client's request to configure: it undoes the present configuration, builds the new
    // one from the current settings, and then offers the MIDI interface to other drivers. It
    // refuses in firmware update mode, during termination and without the driver block.
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::reqConfigureDevice", this);
    if (m_pDevice && m_pDevice->mbFirmwareUpdateMode) {
        IOLog("abort configure - firmware update mode\n");
        return kIOReturnError;
    }
    if (m_bTerminateRequested) {
        IOLog("USB: %s\n", "...return because m_bTerminateRequested");
        return kIOReturnError;
    }
    if (!m_pDevice || !m_pDevice->mpDriverSM) {
        trace.trace("no shared memory");
        return kIOReturnNoMemory;
    }
    // A reference and not a copy, so the log lines further down show the settings as they stand at
    // that moment, after unconfigureDevice and configureDevice have run.
    const QsChannelSettings& s = *m_pDevice->getCurrentSettings();
    IOLog("enter reqConfigureDevice iInRes=%d, iOutRes=%d, iInCh=%d, iOutCh=%d\n", int(s.iInResolution),
          int(s.iOutResolution), int(s.iInChannels), int(s.iOutChannels));
    // Done for each request, even when the settings are the same, so configureDevice starts
    // without pipes and interfaces of the previous configuration.
    unconfigureDevice(true);
    IOLog("enter reqConfigureDevice aft. unconf iInRes=%d, iOutRes=%d, iInCh=%d, iOutCh=%d\n",
          int(s.iInResolution), int(s.iOutResolution), int(s.iInChannels), int(s.iOutChannels));

    if (!configureDevice()) {
        trace.trace("configureDevice failed");
        IOLog("configureDevice failed\n");
        return kIOReturnError;
    }
    // What is open now stays recorded, so that terminate closes it.
    m_pDevice->setConfigured(true);
    // Termination may have been requested while configureDevice was busy with the device. The MIDI
    // interface is then not registered, so no new driver is attracted to a service that is going
    // away.
    if (m_bTerminateRequested) {
        IOLog("USB: %s\n", "...return because m_bTerminateRequested (2nd)");
        return kIOReturnError;
    }
    registerMidiInterface();
    IOLog("configured fr:%d in:%d/%d out %d/%d\n", int(s.iFrequency), int(s.iInChannels),
          int(s.iInResolution), int(s.iOutChannels), int(s.iOutResolution));
    return kIOReturnSuccess;
}

// Works in a fixed order: find the interfaces for the stream format, set the USB configuration,
// bind the interfaces, assign the pipe roles, open the pipes, choose the converters. Each step
// uses what the one before it found. A failure from the interface step onwards does not return at
// once; it is gathered in result, and everything is undone together at the end.
bool KVKernelDeviceTEMBRAORVEX::configureDevice() {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::configureDevice", this);
    if (!m_pUSBDevice || !m_pDevice) {
        trace.trace("no m_pUSBDevice");
        return false;
    }
    KVDevice& d = *m_pDevice;
    if (d.mbFirmwareUpdateMode) {
        IOLog("abort configureDevice - firmware update mode\n");
        return false;
    }
    const VIDPID id = d.getVIDPID();

    // Comes first because the checks that follow read the interface roles and the format match.
    if (!d.findInterfacesInConfig()) {
        trace.trace("findInterfacesInConfig(pcControl,pcIn,pcOut,pcHID); returned false");
        return false;
    }
    if (!d.m_pcInInterface && !d.m_pcOutInterface) {
        trace.trace("No in and no out interface -> exiting.");
        return false;
    }
    // Settings that describe no stream the device offers open nothing.
    if (!d.formatMatched()) {
        // Nothing has been opened at this point, so onUnconfigure is enough and no interface or
        // pipe needs closing.
        trace.trace("no interface offers the stream format");
        d.onUnconfigure();
        m_uConfigStatus = kIOReturnError;
        return false;
    }

    QsChannelSettings* settings = d.getCurrentSettings();
    trace.trace("CurrentConfig index", int(settings->iConfiguration));
    trace.trace("CurrentConfig frequ", int(settings->iFrequency));
    KVConfigurationDescriptor* config = d.getConfigurationDescriptor(int(settings->iConfiguration));
    if (!config) {
        trace.trace("no configuration selected");
        return false;
    }
    d.m_pcConfiguration = config;

    uint8_t current = kAssumedConfiguration;
    IOReturn status = kIOReturnSuccess;
    // isZentropeCompatible devices are not asked, so current keeps the value 99 and
    // SetConfiguration follows. For others, a device already in configuration 1 when 1 is wanted
    // skips it, while a failed GetConfiguration leads to it.
    if (!d.isZentropeCompatible()) status = m_pUSBDevice->GetConfiguration(&current);
    if (status != kIOReturnSuccess || current != config->bConfigurationValue) {
        trace.trace("CONFIGURATION NOT SET OR DIFFERENT");
        IOLog("USB: %s 0x%X\n", "ConfigureDevice: SetConfiguration Number", config->bConfigurationValue);
        status = m_pUSBDevice->SetConfiguration(this, config->bConfigurationValue, false);
        // Each round resets the device and then tries again, leaving the loop as soon as
        // SetConfiguration succeeds. A reset that fails ends the whole attempt.
        for (int attempt = 1; status != kIOReturnSuccess && attempt <= kSetConfigurationResets; ++attempt) {
            IOLog("USB: SetConfiguration failed with code:%08X - try reset %d\n", unsigned(status), attempt);
            if (!resetDevice()) {
                IOLog("ResetDevice failed with error 0x%08X\n", unsigned(status));
                return false;
            }
            status = m_pUSBDevice->SetConfiguration(this, config->bConfigurationValue, false);
            IOLog("SetConfiguration %d returned status 0x%08X\n", attempt, unsigned(status));
        }
        if (status != kIOReturnSuccess) {
            trace.trace("m_pUSBDevice->SetConfiguration failed");
            return false;
        }
    }
    trace.trace("m_pUSBDevice->SetConfiguration success");
    // In a standard SET_INTERFACE (request 11) the value is the alternate setting and the index
    // the interface, so this selects alternate 0 of interface 2. The outcome is not checked and
    // does not affect result.
    if (kSetInterfaceAfterConfigurationRow.matches(id)) {
        uint32_t length = 0;
        deviceRequest(kHostToDevice, kStandard, kDevice, 11, 0, 2, nullptr, length, false, 3);
    }

    // Interfaces, all of them tried.
    bool result = true;
    trace.trace("before match control");
    // The call stands to the left of && so that it is made even when result is already false; the
    // other order would skip the remaining interfaces. A role that the device does not have counts
    // as success.
    result = matchInterface(d.m_pcControlInterface, true) && result;
    trace.trace("after match control");
    trace.trace("before match out");
    result = matchInterface(d.m_pcOutInterface, true) && result;
    trace.trace("after match out");
    pauseFor(d);
    trace.trace("before match in");
    result = matchInterface(d.m_pcInInterface, true) && result;
    trace.trace("after match in");
    pauseFor(d);
    trace.trace("before match HID");
    // The HID interface is matched with open set to false, unlike control, input and output.
    result = matchInterface(d.m_pcHIDInterface, false) && result;
    trace.trace("after match HID");
    trace.trace("before match MIDI");
    // The MIDI interface is opened here only for devices with regular MIDI. unconfigureDevice
    // tests the same predicate before it closes the role.
    result = matchInterface(d.m_pcMidiInterface, d.isZentropeCompatibleWithRegularMidi()) && result;
    trace.trace("after match MIDI");

    // Pipe roles.
    const bool bulk = d.isKorvaneBulkDevice();
    KVInterfaceDescriptor* out = d.m_pcOutInterface;
    KVInterfaceDescriptor* in = d.m_pcInInterface;
    if (out) {
        IOLog("Set m_pcOutPipeIsoc for interface %p (%d)\n", static_cast<void*>(out), out->bInterfaceNumber);
        d.m_pcOutPipeIsoc = out->getIsocOutPipe();
        if (d.m_pcOutPipeIsoc)
            IOLog("Set m_pcOutPipeIsoc for interface %p (%d-%d)\n", static_cast<void*>(out),
                  out->bInterfaceNumber, d.m_pcOutPipeIsoc->m_uAddressByte);
    }
    if (in) {
        d.m_pcInPipeIsoc = in->getIsocInPipe();
        if (d.m_pcInPipeIsoc)
            IOLog("Set m_pcInPipeIsoc for interface %p (%d-%d)\n", static_cast<void*>(in),
                  in->bInterfaceNumber, d.m_pcInPipeIsoc->m_uAddressByte);
        // The bulk input role takes the interrupt input pipe when the interface has no bulk one;
        // it can still be null after that.
        if (bulk) d.m_pcBulkInPipe = in->getBulkInPipe() ? in->getBulkInPipe() : in->getInterruptInPipe();
    }
    if (out && bulk) {
        // Takes the pipe with endpoint address 5, which is an OUT address because bit 7 is clear.
        // When it is missing, or its interval is 4, the interrupt output pipe is used instead.
        KVPipeDescriptor* pipe = out->getPipeByAddress(5);
        if (!pipe || pipe->m_uInterval == 4) {
            trace.trace("CHOOSE INTERRUPT OUTPIPE FOR ZENTROPE 3216");
            pipe = out->getInterruptOutPipe();
        }
        d.m_pcBulkOutPipe = pipe;
    }
    // Bulk devices do not stream over the isochronous roles set just above, so those are cleared
    // before the pipes are opened. The keep-alive role goes to the first isochronous output pipe
    // with an address from 1 to 4, or stays null.
    if (bulk) {
        d.m_pcInPipeIsoc = nullptr;
        d.m_pcOutPipeIsoc = nullptr;
        d.m_pcOutPipeIsocKeepAlive = nullptr;
        for (int i = 0; out && i < out->mPipes.getCount() && !d.m_pcOutPipeIsocKeepAlive; ++i) {
            KVPipeDescriptor* pipe = out->getPipeByIndex(i);
            if (pipe->isIsocOutPipe() && pipe->m_uAddressByte >= 1 && pipe->m_uAddressByte <= 4)
                d.m_pcOutPipeIsocKeepAlive = pipe;
        }
        IOLog("m_pDevice->m_pcOutPipeIsocKeepAlive is:%p\n", static_cast<void*>(d.m_pcOutPipeIsocKeepAlive));
    }
    // Here audio comes in over the bulk pipe, and the isochronous input pipe gets the feedback
    // role instead. Clearing m_pcInPipeIsoc keeps the same pipe from being opened under both
    // roles.
    if (d.isKorvaneBulkInIsocOutDevice()) {
        d.m_pcInPipeIsoc = nullptr;
        d.m_pcInPipeFeedback = in ? in->getIsocInPipe() : nullptr;
        d.m_pcBulkInPipe = in ? in->getBulkInPipe() : nullptr;
    }

    // Pipes, every one AND-ed in.
    if (d.m_pcInPipeIsoc) {
        trace.trace("init in pipe");
        result = d.m_pcInPipeIsoc->initPipe() && result;
        // checkBandwidthForPipe is called even when initPipe failed, since it stands to the left
        // of &&.
        result = d.checkBandwidthForPipe(d.m_pcInPipeIsoc, 0) && result;
    }
    trace.trace("Configure status is", int(result));
    if (d.m_pcInPipeFeedback) {
        trace.trace("init m_pcInPipeFeedback pipe");
        bool ok = d.m_pcInPipeFeedback->initPipe();
        // The feedback pipe asks for its bandwidth directly through setBandwidth, and only when
        // initPipe succeeded.
        if (ok) ok = setBandwidth(d.m_pcInPipeFeedback, d.m_pcInPipeFeedback->mRequestedPacketSize);
        result = ok && result;
    }
    trace.trace("Configure status is", int(result));
    if (d.m_pcBulkInPipe) {
        trace.trace("init m_pcBulkInPipe pipe");
        result = d.m_pcBulkInPipe->initPipe() && result;
    }
    trace.trace("Configure status is", int(result));
    if (d.m_pcBulkOutPipe) {
        trace.trace("init m_pcBulkOutPipe pipe");
        result = d.m_pcBulkOutPipe->initPipe() && result;
    }
    trace.trace("Configure status is", int(result));
    pauseFor(d);
    if (d.m_pcOutPipeIsoc) {
        trace.trace("init out pipe");
        result = d.m_pcOutPipeIsoc->initPipe() && result;
        result = d.checkBandwidthForPipe(d.m_pcOutPipeIsoc, 0) && result;
    }
    trace.trace("Configure status is", int(result));
    if (d.m_pcOutPipeIsocKeepAlive) {
        IOLog("init m_pcOutPipeIsocKeepAlive\n");
        result = d.m_pcOutPipeIsocKeepAlive->initPipe() && result;
    }
    trace.trace("Configure status is", int(result));
    pauseFor(d);
    // These calls also stand to the left of &&, so the MIDI and mWQ pipes are tried even after an
    // earlier failure.
    if (d.mpMidiDevice) result = d.mpMidiDevice->initPipes() && result;
    result = d.mWQ.initPipes() && result;
    // At least one pipe that can carry audio must exist. Feedback and keep-alive pipes do not
    // count, so a device left with only those is refused.
    if (!d.m_pcInPipeIsoc && !d.m_pcOutPipeIsoc && !d.m_pcBulkInPipe && !d.m_pcBulkOutPipe) {
        trace.trace("NEITHER IN NOR OUT PIPE WAS CONFIGURED");
        result = false;
    }

    // Registered only while there is no notifier yet, so configuring again does not add a second
    // one. This happens even when result is false.
    if (!m_pInterestNotifier)
        m_pInterestNotifier =
            m_pUSBDevice->registerInterest(gIOGeneralInterest, &generalInterestHandler, this);

    Converters converters;
    if (result) converters = chooseConverters(d, *settings, trace);
    // After a failure both converters are still null, so this call also removes the encoder of the
    // previous configuration. The decoder takes another way, through configurationDone below.
    if (d.m_pDriverData) d.m_pDriverData->setConverters(converters.encoder);

    if (result) {
        d.configurationDone(false, converters.decoder);
        m_uConfigStatus = kIOReturnSuccess;
        // Sent last, when the pipes, converters and status are in place, so a client that reacts
        // to it finds the new configuration complete.
        messageToClients(kStateChangeConfigurationDone, 0, 0, 0);
    } else {
        // Undo what is open so far.
        d.setConfigured(true);
        // The flag set just above makes sure that this call gets past its test for an unconfigured
        // device, even if no interface was bound.
        unconfigureDevice(true);
        m_uConfigStatus = kIOReturnError;
    }
    return result;
}

// Undoes configureDevice from the inside out: streaming first, then pipes, then interfaces, then
// the device object's own state, with device resets as the rules ask. resetRequest is only a wish;
// the device rules below can drop it or reset regardless of it. A call on a device that is neither
// configured nor bound does nothing beyond stopping a running stream.
void KVKernelDeviceTEMBRAORVEX::unconfigureDevice(bool resetRequest) {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::unconfigureDevice", int(resetRequest));
    trace.trace("...resetrequest is", int(resetRequest));
    if (!m_pDevice) {
        trace.trace("NO DEVICE");
        return;
    }
    KVDevice& d = *m_pDevice;
    // Streaming has to end before its pipes go. The 100 ms give transfers still under way time to
    // finish.
    if (d.m_bStreamingStarted) {
        d.stopStreaming(true);
        IOSleep(100);
    }
    // The kernel's own flag, and what is really bound: whatever the flag
    // says, nothing opened may outlive the configuration (each open
    // interface holds a reference on this service).
    if (!d.isConfigured() && !d.hasUSBBindings()) {
        trace.trace("device is not configured");
        return;
    }
    d.setConfigured(false);
    const VIDPID id = d.getVIDPID();
    const bool zentrope = d.isZentropeCompatible();

    // An open MIDI interface cancels the requested reset, except on isZentropeCompatible devices,
    // which are reset further down in any case. The test must come before the interfaces are
    // closed, while getInterface can still tell.
    if (d.m_pcMidiInterface && d.m_pcMidiInterface->getInterface()) {
        trace.trace("STOP MIDI INTERFACE");
        if (!zentrope) resetRequest = false;
    }

    // All pipes are closed before the interfaces they belong to.
    d.mWQ.closePipes();
    {
        KVDevice::BulkQueuesHeld held(d);  // no bulk request is being made on a pipe it closes
        for (KVPipeDescriptor* pipe :
             {d.m_pcInPipeFeedback, d.m_pcHIDInPipe, d.m_pcBulkInPipe, d.m_pcBulkOutPipe, d.m_pcInPipeIsoc,
              d.m_pcOutPipeIsoc, d.m_pcOutPipeIsocKeepAlive})
            if (pipe) pipe->closePipe();
    }
    if (d.mpMidiDevice) d.mpMidiDevice->closePipes();

    // The maker's devices keep their alternate settings; a reset follows.
    const bool resetAlternate = !zentrope;
    // The same predicate decided in configureDevice whether this interface was opened.
    if (d.isZentropeCompatibleWithRegularMidi() && d.m_pcMidiInterface)
        d.m_pcMidiInterface->close(resetAlternate);
    for (KVInterfaceDescriptor* interface :
         {d.m_pcControlInterface, d.m_pcInInterface, d.m_pcOutInterface, d.m_pcHIDInterface})
        if (interface) interface->close(resetAlternate);
    // The MIDI role may hold a binding no other role closes (its interface
    // failed to open for audio): give it up too, or it passes for open later.
    if (d.m_pcMidiInterface && d.m_pcMidiInterface->getInterface())
        d.m_pcMidiInterface->close(resetAlternate);
    // And anything else still bound that no role names any more.
    d.closeAllUSBBindings(resetAlternate);

    // Drops only the requested reset. Product 0x6A02 of vendor 0x5C17 with mFirmwareVersion
    // 0x01050100 keeps its configuration, while the same product with 0x010500FF is still reset if
    // asked.
    if (kFirmwareKeepsConfigurationRow.matches(id) && d.mFirmwareVersion >= kFirmwareKeepsConfiguration)
        resetRequest = false;
    // These devices are reset whatever the caller asked, and before onUnconfigure runs. Clearing
    // resetRequest keeps the last step from resetting them a second time.
    if (zentrope || kResetNowRow.matches(id)) {
        resetDevice();
        resetRequest = false;
    }

    d.onUnconfigure();

    // The final decision. A device in kAlwaysResetRow is reset even with resetRequest false;
    // others only if the request survived the rules above and no row of kNeverResetRows names
    // them.
    if (kAlwaysResetRow.matches(id))
        resetDevice();
    else if (resetRequest && !listed(kNeverResetRows, id))
        resetDevice();
}

// Finds the USB interface that belongs to a descriptor and binds the two. The descriptor is passed
// by reference because a failed search or binding sets the caller's role to null, so that
// configureDevice looks for no pipes on an interface it did not get.
bool KVKernelDeviceTEMBRAORVEX::matchInterface(KVInterfaceDescriptor*& descriptor, bool open) {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::matchInterface", descriptor);
    if (!m_pUSBDevice || !m_pDevice) {
        trace.trace("no usb device");
        return false;
    }
    // A role without an interface is normal, for example on a device without MIDI, and must not
    // make the configuration fail.
    if (!descriptor) {
        trace.trace("no interface");
        return true;
    }
    // Two roles can share one descriptor, and the first call has then already bound it.
    if (descriptor->getInterface()) {
        trace.trace("Interface is already open");
        return true;
    }
    const KVDevice& d = *m_pDevice;
    // The last member is the alternate setting. The search starts with 0, whatever alternate the
    // descriptor has.
    IOUSBFindInterfaceRequest request{descriptor->bInterfaceClass, descriptor->bInterfaceSubClass,
                                      descriptor->bInterfaceProtocol, 0};
    // 0xFF is the USB class code for vendor-specific; the descriptor's subclass and protocol stay
    // in the search.
    if (kVendorClassSearchRow.matches(d.getVIDPID())) request.bInterfaceClass = 0xFF;
    if (kHalvornKreltRow.matches(d.getVIDPID()) || (d.isZentropeCompatible() && !d.isZTR192Compatible())) {
        trace.trace("alter search for Halvorn and AudioZentrope");
        // Replaces all four criteria, including the class set just above. The zeros are real
        // values to match and not wildcards, so only vendor-specific interfaces with subclass,
        // protocol and alternate 0 are found.
        request = {0xFF, 0, 0, 0};
    }
    trace.trace("Interface is", descriptor->bInterfaceNumber);
    trace.trace("Alternate is", descriptor->bAlternateSetting);

    // Makes at most two passes. A descriptor with alternate 3 is searched first with alternate 0
    // and, if no interface has its number, once more with 3; a descriptor with alternate 0 gets a
    // single pass.
    for (bool retried = false;;) {
        for (IOUSBInterface* interface = m_pUSBDevice->FindNextInterface(nullptr, &request); interface;
             interface = m_pUSBDevice->FindNextInterface(interface, &request)) {
            trace.trace("current Interface is", interface->GetInterfaceNumber());
            trace.trace("current Alternate is", interface->GetAlternateSetting());
            // The request cannot name an interface number, so it is compared here. Several
            // interfaces may share the same class.
            if (interface->GetInterfaceNumber() != descriptor->bInterfaceNumber) {
                trace.trace("NO MATCH -> search next");
                continue;
            }
            trace.trace("MATCH");
            if (descriptor->setInterface(this, interface, open)) return true;
            trace.trace("pInterface->setInterface failed");
            // The first interface with the right number decides: if it cannot be bound, the search
            // ends and the role is lost for this configuration.
            descriptor = nullptr;
            return false;
        }
        trace.trace("NO MATCH");
        if (retried || request.bAlternateSetting != 0 || descriptor->bAlternateSetting == 0) break;
        retried = true;
        trace.trace("...try with desired alternate");
        request.bAlternateSetting = descriptor->bAlternateSetting;
    }
    trace.trace("match failed");
    descriptor = nullptr;
    return false;
}

// Publishes the bound MIDI interface in the I/O Registry so that another driver can match it. It
// does nothing when no MIDI interface is bound, or on isZentropeCompatible devices with raw or
// regular MIDI.
void KVKernelDeviceTEMBRAORVEX::registerMidiInterface() {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::registerMidiInterface", this);
    if (!m_pUSBDevice || !m_pDevice) return;
    const KVDevice& d = *m_pDevice;
    if (d.isZentropeCompatible() &&
        (d.isZentropeCompatibleWithRawMidi() || d.isZentropeCompatibleWithRegularMidi())) {
        trace.trace("..not for zentrope compatibles");
        return;
    }
    IOUSBInterface* interface = d.m_pcMidiInterface ? d.m_pcMidiInterface->getInterface() : nullptr;
    if (!interface) return;
    IOLog("USB: %s\n", "-----------------------------------");
    IOLog("USB: %s 0x%X\n", "REGISTER MIDI", hexOf(interface));
    // The extra reference keeps the USB device object alive while the registration runs, and is
    // given back right after it.
    m_pUSBDevice->retain();
    // With kIOServiceSynchronous the call returns only after matching is done, so
    // reqConfigureDevice may block here while a MIDI driver starts.
    interface->registerService(kIOServiceSynchronous);
    m_pUSBDevice->release();
    IOLog("USB: %s\n", "-----------------------------------");
}
