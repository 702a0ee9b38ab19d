// The device's vendor commands on the default pipe: clock source, USB 1.1
// mode, digital-output mode and selector, the WQ input-select register, codec
// registers, the CPLD byte of one other device, deep sleep and replug, and the
// start-up commands of other firms' devices.
//
// Threads: the caller's (a connection's request under the service's
// user-dispatch lock, the configuration, or the power thread for the deep
// sleep). None takes a lock; each blocks its caller for its requests and
// pauses on the machine clock.
#include <IOKit/IOLib.h>
#include <KVIOTrace.h>

#include "KVDevice.h"
#include "KVDeviceFamily.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "QS_StateChange.h"

namespace {

using Service = KVKernelDeviceTEMBRAORVEX;

// Vendor requests (type vendor, recipient device).
constexpr uint8_t kVendorCodec = 0x41;  // codec write; transmitter read and write
// Sent with wValue and wIndex both 0 and no data stage, as is the replug request, so the request
// number alone carries the command.
constexpr uint8_t kVendorDeepSleep = 0x44;
constexpr uint8_t kVendorRegister = 0x49;  // wIndex 0 input select, 1 mixer or CPLD, 2 digital-out selector
constexpr uint8_t kVendorReplug = 0x52;
constexpr uint8_t kVendorPicSet = 0x01;
constexpr uint8_t kVendorPicGet = 0x81;
constexpr uint8_t kVendorStartupStatus = 0x85;

// These three go out as wIndex of kVendorRegister; the new contents travel in wValue, and the
// input-select register is read back as one data byte.
constexpr uint16_t kRegisterInputSelect = 0;
constexpr uint16_t kRegisterCpld = 1;
constexpr uint16_t kRegisterDigitalOutSelector = 2;

// wIndex of a codec write: writeWolfsonRegister tells codec 0 from the rest and sends 1, 2 and
// higher codec numbers to the same index.
constexpr uint16_t kCodecIndexFirst = 0x0102;  // codec 0
constexpr uint16_t kCodecIndexOther = 0x0106;  // any other codec
constexpr uint16_t kTransmitterIndex = 0x0101;
constexpr uint16_t kTransmitterFirstRegister = 0x0D;
// Length of the block read in writeDigitalOutMode, whose array index is the register number minus
// 0x0D: read[3] is register 0x10.
constexpr uint32_t kTransmitterRegisters = 5;  // 0x0D..0x11

constexpr uint16_t kPicValue = 0x00F0;
constexpr uint16_t kPicSetIndex = 0x01F0;
constexpr int kPicAttempts = 5;

// Bits of the input-select register.
constexpr uint8_t kUSB11Bit = 0x01;
constexpr uint8_t kInternalClockBit = 0x02;  // set: clock source 0
// Reported by the device. The driver keeps this bit as it was read whenever it writes the register
// back.
constexpr uint8_t kDigitalLockBit = 0x04;
constexpr uint8_t kMixerModeBits = 0x18;

// Class GET_CUR of the sampling frequency control.
constexpr uint8_t kGetCur = 0x81;
// Carries the three-byte rate to the endpoints in initHalvornKrelt2 and the one-byte input
// selection in initHalvornKrelt.
constexpr uint8_t kSetCur = 0x01;
constexpr uint16_t kSamplingFrequencyControl = 0x0100;
// The standard SET_INTERFACE request: wValue is the alternate setting and wIndex the interface
// number.
constexpr uint8_t kSetInterface = 11;

// Returned by writeWolfsonRegister instead of a request status when it sends nothing because a
// stream is running.
constexpr uint32_t kRefused = 0xFFFFFFFF;
constexpr uint32_t kLockPasses = 20;

// The row count is deduced from the array, so a table can grow without touching its callers. The
// first matching row decides, and the order of rows has no effect.
template <size_t N>
bool listed(const KVDeviceRow (&rows)[N], const VIDPID& id) {
    for (const KVDeviceRow& row : rows)
        if (row.matches(id)) return true;
    return false;
}

// ---- device tables

// Devices whose input-select register is not touched at all.
constexpr KVDeviceRow kNoInputSelectRows[] = {
    {0x4E82, kAnyRelease, {0x800E, 0x8021, 0x8034}},
    {0x74E5, kAnyRelease, {0x0020, 0x0021}},
};
// Devices outside the WQ family that have the register all the same.
constexpr KVDeviceRow kInputSelectRows[] = {
    {0x5C17, kAnyRelease, {0x6A02, 0xF1A0}},
};
// Bit 0 of the register carries the USB 1.1 mode.
constexpr KVDeviceRow kUSB11Rows[] = {
    {0x4E82, kAnyRelease, {0x800F, 0x8020, 0x8017, 0x8030, 0x8025, 0x8035, 0x8041, 0x8048}},
    {0x7C42, kAnyRelease, {0x0018, 0x0019}},
    {0x5C17, kAnyRelease, {0x5B01, 0x0014, 0xA192, 0xC150}},
    {0x58F3, kAnyRelease, {0x207F}},
};
// Bits 3 and 4 of the register follow the mixer register.
constexpr KVDeviceRow kMixerModeRows[] = {
    {0x4E82, kAnyRelease, {0x8040, 0x8041, 0x8046, 0x8048}},
};
// The digital lock is measured at 44100 Hz first.
constexpr KVDeviceRow kLockFrom44100Rows[] = {
    {0x5C17, kAnyRelease, {0x6A02, 0xF1A0}},
};
// A locked 192000 Hz is taken without asking the interfaces.
constexpr KVDeviceRow kLock192kRows[] = {
    {0x5C17, kAnyRelease, {0xD064, 0xA192}},
    {0x5C17, 0x0100, {0x6A02}},
    {0x4E82, kAnyRelease, {0x8041, 0x8048}},
};
// Devices with the digital transmitter of writeDigitalOutMode.
constexpr KVDeviceRow kTransmitterRows[] = {
    {0x4E82, kAnyRelease, {0x800F, 0x8020, 0x8017, 0x8030, 0x8025, 0x8035, 0x8041, 0x8048}},
    {0x58F3, kAnyRelease, {0x207F}},
    {0x5C17, kAnyRelease, {0x0014}},
};
// The one WQ device that writes its digital-out mode without suspending.
constexpr KVDeviceRow kDigitalOutDirectRows[] = {
    {0x5C17, 0x0200, {0x6A02}},
};
// Devices with a two-way digital-output selector.
constexpr KVDeviceRow kDigitalOutSelectorRows[] = {
    {0x4E82, kAnyRelease, {0x8017, 0x8030, 0x8025}},
};
// Single-device tables that gate whole functions: a device outside the table leaves the function
// before any request is sent. The first one covers the four-way output selector and the CPLD byte.
constexpr KVDeviceRow kPomekRows[] = {{0x3A6E, kAnyRelease, {0x0111}}};
constexpr KVDeviceRow kQualdoRows[] = {{0x62C4, kAnyRelease, {0x0100}}};
constexpr KVDeviceRow kKreltRows[] = {{0x52E7, kAnyRelease, {0x1000}}};
constexpr KVDeviceRow kKrelt2Rows[] = {{0x52E7, kAnyRelease, {0x3000}}};

// Channel settings a device takes from a locked digital input.
struct LockedChannelsRow {
    // A row applies once a digital lock frequency is known. The rate picks one of three bands, and
    // the band indexes both count arrays.
    KVDeviceRow device;
    uint32_t upTo[2];     // rates: the channel counts of the first bound, then of the second
    uint32_t inputs[3];   // 0: the input count is left alone
    uint32_t outputs[3];  // for rates up to upTo[0], up to upTo[1], above
};
// With 0xD064 a lock at 44100 gives 32 channels each way, 88200 gives 16 and 176400 gives 8. With
// 0xC150 both bounds are 96000, so the middle band is never chosen: 88200 gives 6 outputs and
// 192000 gives 4, and the input count stays as it was.
constexpr LockedChannelsRow kLockedChannelsRows[] = {
    {{0x5C17, kAnyRelease, {0xC150}}, {96000, 96000}, {0, 0, 0}, {6, 6, 4}},
    {{0x5C17, kAnyRelease, {0xD064}}, {48000, 96000}, {32, 16, 8}, {32, 16, 8}},
};

}  // namespace

// True when a stream is running, is not suspended, and the device cannot take requests meanwhile.
// The register writers test this themselves, so a setter that wants its write to go out has to
// suspend the stream first.
bool KVDevice::refusedWhileStreaming() const {
    return streamRunsUnsuspended() && !canHandleRequestsWhileStreaming();
}

// Puts the calling thread to sleep, so it must be called where blocking is allowed.
void KVDevice::doDelay(uint32_t ms) {
    IOSleep(ms);
}

// ---- clock source, USB 1.1 mode, digital output

uint32_t KVDevice::setClockSource(int source) {
    QsWqExtData* ext = getWqExtData();
    // An unchanged source returns here, before the settings are published or the stream is
    // interrupted.
    if (ext->mClockSource == uint32_t(source)) return ext->mClockSource;
    KVIOTrace trace("KVDevice::setClockSource", source);
    trace.trace("ClockSource changed !");
    ext->mClockSource = uint32_t(source);
    // Validation comes before publishing and before the hardware update, because both must see the
    // corrected value and not the raw argument.
    ext->validate();
    publishSettings();
    if (isZentropeCompatible()) {
        const bool suspended = suspendStreaming();
        // This reads the new source from the settings, writes it to the register and then stores
        // what the register reports. The value returned below can therefore differ from the one
        // asked for if the device did not take it.
        updateWqInputSelector(nullptr);
        if (suspended) resumeStreaming();
    } else if (listed(kKrelt2Rows, getVIDPID())) {
        // The source is expressed here through alternate settings, so the whole interface set-up
        // is run again. It reads mClockSource, which is why the field is stored beforehand.
        const bool suspended = suspendStreaming();
        initHalvornKrelt2();
        if (suspended) resumeStreaming();
    }
    return ext->mClockSource;
}

// Stores and publishes the mode on any device, and returns the value held afterwards, which
// validation or the register read-back may have changed.
uint32_t KVDevice::setUSB1Mode(int mode) {
    QsWqExtData* ext = getWqExtData();
    if (ext->mUSB1Mode != uint32_t(mode)) {
        KVIOTrace trace("KVDevice::setUSB1Mode", mode);
        trace.trace("USB1 mode changed !");
        ext->mUSB1Mode = uint32_t(mode);
        // Checked like the other two-valued settings before anything reads it.
        ext->validate();
        publishSettings();
        // On a USB 2 connection the setting is kept without touching the register now. A later
        // updateWqInputSelector writes it along with the clock source if the device is in the USB
        // 1.1 table.
        if (isZentropeCompatible() && !mbIsUSB2Device) {
            trace.trace("usb1 is active -> change mode");
            const bool suspended = suspendStreaming();
            updateWqInputSelector(nullptr);
            if (suspended) resumeStreaming();
        }
    }
    return ext->mUSB1Mode;
}

uint32_t KVDevice::setDigitalOutMode(int mode) {
    QsWqExtData* ext = getWqExtData();
    if (ext->mDigitalOutMode != uint32_t(mode)) {
        KVIOTrace trace("KVDevice::setDigitalOutMode", mode);
        trace.trace("digital out mode changed");
        ext->mDigitalOutMode = uint32_t(mode);
        // The mode must be corrected before writeDigitalOutMode reads it back from the settings,
        // since that function has register values for modes 0 and 1 only.
        ext->validate();
        publishSettings();
        if (isZentropeCompatible()) {
            if (listed(kDigitalOutDirectRows, getVIDPID())) {
                writeDigitalOutMode();
            } else {
                const bool suspended = suspendStreaming();
                writeDigitalOutMode();
                if (suspended) resumeStreaming();
            }
        }
    }
    return ext->mDigitalOutMode;
}

// Reads the five transmitter registers, works out their values from the mode and the current rate,
// and writes back those that differ. Running it again with nothing changed costs one read and no
// writes.
void KVDevice::writeDigitalOutMode() {
    KVIOTrace trace("KVDevice::writeDigitalOutMode", this);
    if (refusedWhileStreaming()) {
        trace.trace("****** can't do this while streaming");
        return;
    }
    if (!listed(kTransmitterRows, getVIDPID())) return;

    uint8_t read[kTransmitterRegisters] = {};
    uint32_t length = kTransmitterRegisters;
    // The first register number sits in the high byte of wValue, so 0x0D goes out as 0x0D00, and
    // the five bytes come back in register order.
    const IOReturn status = m_cKernelDevice.deviceRequest(
        Service::kDeviceToHost, Service::kVendor, Service::kDevice, kVendorCodec,
        uint16_t(kTransmitterFirstRegister << 8), kTransmitterIndex, read, length, false, 2);
    // The old values are needed both for the comparison and for the upper half of register 0x10,
    // so a failed read ends the update with nothing written.
    if (status != kIOReturnSuccess) {
        IOLog("USB: %s 0x%X\n", "****** reading AKM registers returned status ", unsigned(status));
        return;
    }
    IOLog("USB: %s 0x%X 0x%X 0x%X 0x%X 0x%X\n", "AKM TXregs: ", unsigned(read[0]), unsigned(read[1]),
          unsigned(read[2]), unsigned(read[3]), unsigned(read[4]));

    const uint32_t rate = getCurrentSettings()->iFrequency;
    uint8_t r0D, r0F, r10, r11;
    // The two modes place the rate differently: mode 1 spreads it over registers 0x0D and 0x11,
    // while mode 0 puts it in the low four bits of 0x10 and uses fixed values elsewhere.
    switch (getWqExtData()->mDigitalOutMode) {
        case 1:  // AES/EBU
            switch (rate) {
                case 32000:
                    r0D = 0xC1;
                    break;
                case 44100:
                    r0D = 0x41;
                    break;
                case 48000:
                    r0D = 0x81;
                    break;
                case 88200:
                case 96000:
                case 176400:
                case 192000:
                    r0D = 0x01;
                    break;
                // For a rate not listed, the byte just read is kept, so the comparison below finds
                // no change and register 0x0D is not written.
                default:
                    r0D = read[0];
                    break;
            }
            r0F = 0x2C;
            r10 = 0x00;
            switch (rate) {
                case 32000:
                case 44100:
                case 48000:
                    r11 = 0x00;
                    break;
                case 88200:
                    r11 = 0x50;
                    break;
                case 96000:
                    r11 = 0x10;
                    break;
                case 176400:
                    r11 = 0x58;
                    break;
                case 192000:
                    r11 = 0x18;
                    break;
                default:
                    r11 = uint8_t(rate);
                    break;
            }
            break;
        case 0: {  // S/PDIF
            r0D = 0x04;
            r0F = 0x00;
            uint8_t low;
            switch (rate) {
                case 32000:
                    low = 3;
                    break;
                case 48000:
                    low = 2;
                    break;
                case 88200:
                    low = 8;
                    break;
                case 96000:
                    low = 10;
                    break;
                case 176400:
                    low = 12;
                    break;
                case 192000:
                    low = 14;
                    break;
                // 44100 comes here as well, along with any rate not listed.
                default:
                    low = 0;
                    break;
            }
            // The upper four bits stay as the device had them. With 0x35 read at 96000 the result
            // is 0x30 + 10 = 0x3A; low is at most 14, so the sum cannot carry into the upper half.
            r10 = uint8_t((read[3] & 0xF0) + low);
            r11 = 0x0B;
            break;
        }
        // Leaves before the writes, so an unexpected mode changes no register.
        default:
            IOLog("USB: %s\n", "****** unknown digital out mode");
            return;
    }
    IOLog("USB: %s 0x%X 0x%X\n", "akmTX_0D,akmTX_10", unsigned(r0D), unsigned(r10));

    // Register and value share wValue: 0x3A for register 0x10 goes out as 0x103A. The status is
    // only traced, so a failed write does not hold back the ones after it.
    auto write = [&](uint8_t reg, uint8_t old, uint8_t value, const char* text) {
        uint32_t none = 0;
        const IOReturn r = m_cKernelDevice.deviceRequest(
            Service::kHostToDevice, Service::kVendor, Service::kDevice, kVendorCodec,
            uint16_t(reg << 8 | value), kTransmitterIndex, nullptr, none, false, 2);
        trace.trace(text, int(old), int(value), int(r));
    };
    // Register 0x0E has no computed value because its target is 0 in both modes; it is written
    // when it was found nonzero.
    if (r0D != read[0]) write(0x0D, read[0], r0D, "register 0x0D changed old,new,req");
    if (read[1] != 0) write(0x0E, read[1], 0, "register 0x0E changed old,new,req");
    if (r0F != read[2]) write(0x0F, read[2], r0F, "register 0x0F changed old,new,req");
    if (r10 != read[3]) write(0x10, read[3], r10, "register 0x10 changed old,new,req");
    if (r11 != read[4]) write(0x11, read[4], r11, "register 0x11 changed old,new,req");
}

// The accepted range depends on the device: 0 to 3 for the first table, 0 or 1 for the second. A
// selector out of range, or a device in neither table, leaves the stored value unchanged.
void KVDevice::setDigitalOutSelector(unsigned selector) {
    QsWqExtData* ext = getWqExtData();
    if (ext->mDigitalOutSelector == selector) return;
    const VIDPID id = getVIDPID();
    if (listed(kPomekRows, id)) {
        if (selector < 4) {
            ext->mDigitalOutSelector = selector;
            publishSettings();
            // On this device the choice is applied by selecting the encoder again, with no request
            // to the selector register. The new value is stored first.
            chooseDMAEncoder();
        }
        return;
    }
    if (!listed(kDigitalOutSelectorRows, id) || selector >= 2) return;
    KVIOTrace trace("KVDevice::setDigitalOutSelector", int(selector));
    ext->mDigitalOutSelector = selector;
    trace.trace("digital out select changed");
    ext->validate();
    publishSettings();
    if (isZentropeCompatible()) {
        const bool suspended = suspendStreaming();
        writeDigitalOutSelector();
        if (suspended) resumeStreaming();
    }
}

// Sends the stored selector, so setDigitalOutSelector has to update the settings before calling
// it. A running stream or a device without the selector ends it without a request.
void KVDevice::writeDigitalOutSelector() {
    KVIOTrace trace("KVDevice::writeDigitalOutSelector", this);
    if (refusedWhileStreaming()) {
        trace.trace("****** can't do this while streaming");
        return;
    }
    if (!listed(kDigitalOutSelectorRows, getVIDPID())) return;
    uint32_t length = 0;
    const IOReturn status =
        m_cKernelDevice.deviceRequest(Service::kHostToDevice, Service::kVendor, Service::kDevice,
                                      kVendorRegister, uint16_t(getWqExtData()->mDigitalOutSelector),
                                      kRegisterDigitalOutSelector, nullptr, length, false, 2);
    if (status != kIOReturnSuccess)
        IOLog("USB: %s 0x%X\n", "****** write DigitalOutSelector returned status ", unsigned(status));
}

// ---- the WQ input-select register

uint32_t KVDevice::readSamplingFrequency(IOReturn& status) {
    // The rate arrives as three bytes, lowest first: 0x44, 0xAC, 0x00 gives 0xAC44, which is
    // 44100. The buffer starts at zero, so bytes that a short reply leaves out count as 0.
    uint8_t bytes[4] = {};
    uint32_t length = 3;
    status = m_cKernelDevice.deviceRequest(Service::kDeviceToHost, Service::kClass, Service::kEndpoint,
                                           kGetCur, kSamplingFrequencyControl, 0, bytes, length, false, 2);
    // A failed request yields 0 rather than a stale rate; callers tell the cases apart through
    // status.
    const uint32_t rate = status == kIOReturnSuccess
                              ? uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16
                              : 0;
    IOLog("USB: %s %d 0x%X\n", "GetFrequency returned fre/status", int(rate), unsigned(status));
    return rate;
}

// Asks the device for the rate it has locked to and takes it over as the current frequency. A
// reading of 192000 needs confirmation by table or by alternate setting; otherwise it is polled
// again, and in the end the configured frequency stands in as the lock frequency.
void KVDevice::measureDigitalLockFrequency() {
    QsWqExtData* ext = getWqExtData();
    QsChannelSettings* settings = getCurrentSettings();
    const VIDPID id = getVIDPID();
    if (listed(kLockFrom44100Rows, id)) m_cKernelDevice.setFrequency(m_pcInPipeIsoc, m_pcBulkInPipe, 44100);
    // Tells whether 192000 is possible with the present channel counts and resolutions. One
    // direction is enough, and a missing interface counts as no match.
    auto alternateFor192k = [&]() {
        const VIDPID device = getVIDPID();
        if (m_pcInInterface &&
            m_pcInInterface->findAlternateSetting(192000, uint8_t(settings->iInChannels),
                                                  uint8_t(settings->iInResolution), device))
            return true;
        return m_pcOutInterface &&
               m_pcOutInterface->findAlternateSetting(192000, uint8_t(settings->iOutChannels),
                                                      uint8_t(settings->iOutResolution), device) != nullptr;
    };
    for (uint32_t pass = 0; pass < kLockPasses; ++pass) {
        IOReturn status;
        const uint32_t rate = readSamplingFrequency(status);
        // Provisional until the reading is accepted: the failure branch and the end of the loop
        // both overwrite it with the configured frequency.
        ext->mDigitalLockFrequency = rate;
        IOLog("cWqExt.mDigitalLockFrequency: %d\n", int(rate));
        if (status != kIOReturnSuccess) {
            ext->mDigitalLockFrequency = settings->iFrequency;
            return;
        }
        // Any other rate is accepted on the first good reading, so the further passes serve only a
        // 192000 that nothing supports.
        if (rate != 192000 || listed(kLock192kRows, id) || alternateFor192k()) {
            settings->iFrequency = rate;
            return;
        }
        IOSleep(10);
    }
    // Reached after 20 such readings, at least 200 ms of pauses. settings->iFrequency has not been
    // changed by then, so both fields end up equal.
    ext->mDigitalLockFrequency = settings->iFrequency;
}

// Brings the input-select register in line with the stored settings, reads the outcome back into
// them, and then settles the sample rate, either from the digital lock or by setting the device to
// the configured one. It can block for well over 100 ms. False means that the device has no such
// register, that a stream is in the way, or that the final rate read failed.
bool KVDevice::updateWqInputSelector(unsigned* registerOut) {
    KVIOTrace trace("KVDevice::updateWqInputSelector", this);
    IOLog("enter KVDevice::updateWqInputSelector\n");
    // Cleared ahead of the early returns, so the caller never sees an uninitialized value.
    if (registerOut) *registerOut = 0;
    const VIDPID id = getVIDPID();
    // Counts as success, since there is nothing to update; no request goes out.
    if (listed(kNoInputSelectRows, id)) return true;
    IOLog("USB: %s %d\n", "m_bDeviceHardwareFailure status is ", int(m_bDeviceHardwareFailure));
    if (!isZentropeCompatible() && !listed(kInputSelectRows, id)) return false;
    IOSleep(5);
    if (refusedWhileStreaming()) {
        trace.trace("****** can't do this while streaming");
        return false;
    }

    auto read = [&](uint8_t& reg) {
        uint32_t length = 1;
        return m_cKernelDevice.deviceRequest(Service::kDeviceToHost, Service::kVendor, Service::kDevice,
                                             kVendorRegister, 0, kRegisterInputSelect, &reg, length, false,
                                             2);
    };
    // A register byte of 0x82 leaves as wValue 0xFF82, while 0x02 leaves as 0x0002.
    auto write = [&](uint8_t reg) {
        uint32_t length = 0;
        // The byte goes out sign-extended in wValue.
        const uint16_t value = uint16_t(int16_t(int8_t(reg)));
        return m_cKernelDevice.deviceRequest(Service::kHostToDevice, Service::kVendor, Service::kDevice,
                                             kVendorRegister, value, kRegisterInputSelect, nullptr, length,
                                             false, 2);
    };

    QsWqExtData* ext = getWqExtData();
    const bool usb11 = listed(kUSB11Rows, id);
    uint8_t reg = 0;
    // Status of the last request on the register: the bits are taken only from a good one.
    IOReturn status = read(reg);
    IOLog("USB: %s 0x%X 0x%X\n", "READ INPUT SELECT 1 returned", unsigned(status), unsigned(reg));
    // A reported lock is checked once more after 20 ms, and the second reading replaces the first,
    // so a lock that vanishes in between is not acted on.
    if (status == kIOReturnSuccess && (reg & kDigitalLockBit)) {
        IOSleep(20);
        status = read(reg);
        IOLog("USB: %s 0x%X 0x%X\n", "SECOND READ INPUT SELECT 1 returned", unsigned(status), unsigned(reg));
    }
    if (status == kIOReturnSuccess && listed(kMixerModeRows, id)) {
        // Merges two bits from the mixer register and keeps the other six: 0x06 with mixer bits
        // 0x18 becomes 0x1E. The read after the write makes reg the device's own view for the
        // steps below.
        reg = uint8_t((reg & ~kMixerModeBits) | (uint8_t(KT580Registers[2]) & kMixerModeBits));
        status = write(reg);
        if (status == kIOReturnSuccess) status = read(reg);
        QsChannelSettings* settings = getCurrentSettings();
        settings->iInChannels = uint32_t(mDeviceSpecific.mReadNumInputs);
        settings->iOutChannels = uint32_t(mDeviceSpecific.mReadNumOutputs);
        publishSettings();
    }
    if (status == kIOReturnSuccess) {
        // The bit is the inverse of the setting: source 0 sets it, any other source clears it. A
        // register of 0x04 with source 0 becomes 0x06, and with USB 1.1 mode 1 on a device that
        // has that bit, 0x07.
        uint8_t next =
            ext->mClockSource == 0 ? uint8_t(reg | kInternalClockBit) : uint8_t(reg & ~kInternalClockBit);
        if (usb11) next = ext->mUSB1Mode == 1 ? uint8_t(next | kUSB11Bit) : uint8_t(next & ~kUSB11Bit);
        // Skipping an identical write also spares the 40 ms pause and the extra reads.
        if (next != reg) {
            status = write(next);
            IOLog("USB: %s 0x%X 0x%X\n", "WRITE INPUT SELECT returned", unsigned(status), unsigned(next));
            if (status == kIOReturnSuccess) {
                // Keeps reg valid in case the rate read below fails and the register is not read
                // again.
                reg = next;
                IOSleep(40);
            }
            IOReturn rateStatus;
            readSamplingFrequency(rateStatus);
            // The rate itself is not used here. A good answer leads to a fresh read of the
            // register; after a failed one, status still describes the write.
            if (rateStatus == kIOReturnSuccess) {
                status = read(reg);
                IOLog("USB: %s 0x%X 0x%X\n", "READ INPUT SELECT 2 returned", unsigned(status), unsigned(reg));
            }
            readSamplingFrequency(rateStatus);
        }
    }

    uint8_t result = 0;
    // If the last register request failed, the settings keep their former values and the caller
    // gets 0 as the register.
    if (status == kIOReturnSuccess) {
        // The settings follow the register from here on, not the other way round. This is how a
        // change the device did not accept shows up in the value setClockSource or setUSB1Mode
        // returns.
        ext->mClockSource = (reg & kInternalClockBit) ? 0 : 1;
        if (usb11) ext->mUSB1Mode = reg & kUSB11Bit;
        ext->mDigitalLock = (reg & kDigitalLockBit) ? 1 : 0;
        trace.trace("mDigitalLock is", int(ext->mDigitalLock));
        // The lock bit is ignored on a device without a digital input, so no lock frequency is
        // measured for it.
        if (isZentropeCompatible() && wqHasNoDigital()) {
            trace.trace("wqHasNoDigital is true -> disable digital lock detection");
            ext->mDigitalLock = 0;
        } else if (ext->mDigitalLock) {
            measureDigitalLockFrequency();
        }
        result = reg;
        publishSettings();
        publishDigitalLock();
    }
    if (registerOut) *registerOut = result;
    IOLog("USB: %s 0x%X 0x%X\n", "READ INPUT SELECT 3 returned", unsigned(status), unsigned(result));

    IOReturn rateStatus;
    const uint32_t measured = readSamplingFrequency(rateStatus);
    // With a lock frequency known, the digital input dictates the rate. The function returns
    // inside this branch, so the correction towards the configured frequency below cannot work
    // against it.
    if (rateStatus == kIOReturnSuccess && ext->mDigitalLockFrequency != 0) {
        for (const LockedChannelsRow& row : kLockedChannelsRows) {
            if (!row.device.matches(id)) continue;
            QsChannelSettings* settings = getCurrentSettings();
            const uint32_t rate = ext->mDigitalLockFrequency;
            // Bounds are inclusive: for limits of 48000 and 96000, a rate of 48000 is band 0,
            // 88200 is band 1 and 176400 is band 2.
            const int band = rate <= row.upTo[0] ? 0 : rate <= row.upTo[1] ? 1 : 2;
            settings->iFrequency = rate;
            // Zero in the table means that the count is not dictated by the lock, so the present
            // one stays.
            if (row.inputs[band]) settings->iInChannels = row.inputs[band];
            if (row.outputs[band]) settings->iOutChannels = row.outputs[band];
            publishSettings();
        }
        return true;
    }
    const uint32_t expected = getCurrentSettings()->iFrequency;
    // A failed read leaves measured at 0, which also differs from a nonzero configured rate, so
    // the frequency is set again in that case too.
    if (measured != expected) {
        IOSleep(50);
        IOLog("***** Device Frequency mismatch expected:%d current:%d \n", int(expected), int(measured));
        m_cKernelDevice.setFrequency(m_pcInPipeIsoc, m_pcBulkInPipe, int(expected));
        // The output side gets the same rate only on devices that need it set there as well.
        if (setFreqOnOutPipe()) m_cKernelDevice.setFrequency(m_pcOutPipeIsoc, m_pcBulkOutPipe, int(expected));
    }
    // Reflects the rate read above, not the outcome of setting the frequency.
    return rateStatus == kIOReturnSuccess;
}

// ---- codec registers and the CPLD byte

uint32_t KVDevice::writeWolfsonRegister(uint16_t codec, uint16_t reg, uint16_t value) {
    KVIOTrace trace("KVDevice::writeWolfsonRegister", int(reg));
    // A refused write returns before the notification, so clients hear only of writes that were
    // actually attempted.
    if (refusedWhileStreaming()) {
        IOLog("writeWolfsonRegister: m_bStreamingStarted=%d, m_bStreamingSuspended=%d\n",
              int(m_bStreamingStarted), int(m_bStreamingSuspended));
        trace.trace("****** can't do this while streaming");
        return kRefused;
    }
    uint32_t length = 0;
    // The register number occupies the bits from 9 up and the value the nine below: register 5
    // with 0x1FF gives 0x0A00 + 0x1FF = 0x0BFF. A value above 0x1FF would spill into the register
    // number.
    const IOReturn status = m_cKernelDevice.deviceRequest(
        Service::kHostToDevice, Service::kVendor, Service::kDevice, kVendorCodec,
        uint16_t(reg * 512u + value), codec == 0 ? kCodecIndexFirst : kCodecIndexOther, nullptr, length,
        false, 2);
    // Clients get the two parts with a wider split, register in the upper 16 bits and value in the
    // lower: register 5 with 0x1FF is 0x000501FF. The message goes out whatever the status was.
    const uint32_t param2 = uint32_t(reg) * 65536u + value;
    IOLog("Notifying Clients for register %d, value %d, codec %d (param2=%08x)\n", int(reg), int(value),
          int(codec), unsigned(param2));
    m_cKernelDevice.messageToClients(STC_ChangeWolfson, 0, codec, param2);
    return status;
}

void KVDevice::setPomekCpldByte(uint8_t byte) {
    // A call that finds the busy flag set is dropped, and its byte is not remembered for later.
    if (!listed(kPomekRows, getVIDPID()) || mbPomekCpldBusy) return;
    mbPomekCpldBusy = 1;
    // Only bits 3 and 4 are the caller's.
    const uint8_t value = uint8_t(byte | 0xE7);
    // The comparison comes after the fixed bits are forced to 1, so 0x08 and 0x09 both become 0xEF
    // and the second of them neither stops the stream nor sends a request.
    if (value != mPomekCpldByte) {
        mPomekCpldByte = value;
        IOLog("USB: %s 0x%X\n", "WRITE POMEK CPLD BYTE:", unsigned(value));
        const bool running = streamRunsUnsuspended();
        // The stream is stopped here, not suspended, and this function does not start it again.
        // The state is noted beforehand because it decides whether clients are told afterwards.
        if (running) bulkAudioStop(true);
        uint32_t length = 0;
        m_cKernelDevice.deviceRequest(Service::kHostToDevice, Service::kVendor, Service::kDevice,
                                      kVendorRegister, value, kRegisterCpld, nullptr, length, false, 5);
        // The clients restart the stream they lost.
        if (running) stcNotifyStreaming(STC_STREAM_BROKEN, 0);
    }
    mbPomekCpldBusy = 0;
}

// ---- deep sleep and replug

bool KVDevice::sendDeepSleep() {
    if (!isZentropeCompatible()) return false;
    uint32_t length = 0;
    const IOReturn status =
        m_cKernelDevice.deviceRequest(Service::kHostToDevice, Service::kVendor, Service::kDevice,
                                      kVendorDeepSleep, 0, 0, nullptr, length, false, 5);
    IOLog("USB: %s 0x%X\n", "KVDevice::sendDeepSleep returned", unsigned(status));
    return status == kIOReturnSuccess;
}

bool KVDevice::sendReplugCommand() {
    if (!isZentropeCompatible()) return false;
    IOLog("KVDevice::sendReplugCommand called\n");
    uint32_t length = 0;
    const IOReturn status =
        m_cKernelDevice.deviceRequest(Service::kHostToDevice, Service::kVendor, Service::kDevice,
                                      kVendorReplug, 0, 0, nullptr, length, false, 5);
    IOLog("USB: %s 0x%X\n", "KVDevice::sendReplugCommand returned", unsigned(status));
    return status == kIOReturnSuccess;
}

// ---- other firms' devices

bool KVDevice::sendSetPicCommand(uint8_t command) {
    if (!listed(kQualdoRows, getVIDPID())) {
        IOLog("USB: %s\n", "--- no qualdo");
        return false;
    }
    // The command travels as a single data byte, from a local copy that stays valid until the
    // request has returned.
    uint8_t byte = command;
    uint32_t length = 1;
    const IOReturn status =
        m_cKernelDevice.deviceRequest(Service::kHostToDevice, Service::kVendor, Service::kDevice,
                                      kVendorPicSet, kPicValue, kPicSetIndex, &byte, length, false, 1);
    IOLog("USB: %s 0x%X 0x%X\n",
          status == kIOReturnSuccess ? "--- set pic command success" : "--- set pic command failed",
          unsigned(command), unsigned(status));
    return status == kIOReturnSuccess;
}

bool KVDevice::sendGetPicCommand(uint8_t command) {
    if (!listed(kQualdoRows, getVIDPID())) {
        IOLog("USB: %s\n", "--- no qualdo");
        return false;
    }
    // The command merely preloads the buffer and is not sent to the device; a successful reply
    // overwrites it, and the byte is then logged.
    uint8_t byte = command;
    uint32_t length = 1;
    const IOReturn status =
        m_cKernelDevice.deviceRequest(Service::kDeviceToHost, Service::kVendor, Service::kDevice,
                                      kVendorPicGet, kPicValue, 0, &byte, length, false, 1);
    IOLog("USB: %s 0x%X 0x%X\n",
          status == kIOReturnSuccess ? "--- get pic command success" : "--- get pic command failed",
          unsigned(byte), unsigned(status));
    return status == kIOReturnSuccess;
}

// Tries the set request up to five times with 20 ms between attempts. A device outside the table
// fails each attempt too, so calling this for one costs about 100 ms before it returns false.
bool KVDevice::sendPicCommand(uint8_t command) {
    for (int attempt = 0; attempt < kPicAttempts; ++attempt) {
        if (!sendSetPicCommand(command)) {
            IOLog("USB: %s\n", "--- pic command error");
            IOSleep(20);
            continue;
        }
        IOSleep(20);
        // The read-back is there for the log; success is decided by the set request alone.
        sendGetPicCommand(command);
        IOSleep(10);
        IOLog("USB: %s\n", "...pic command success");
        return true;
    }
    IOLog("USB: %s\n", "...pic command failure");
    return false;
}

void KVDevice::startupHalvornKrelt2() {
    if (!listed(kKrelt2Rows, getVIDPID())) return;
    KVIOTrace trace("KVDevice::startupHalvornKrelt2", this);
    // Waits for the device to report state 2, for at most 100 passes of 300 ms, roughly 30 seconds
    // plus the requests. The termination flag is tested before each pass so that an unplugged
    // device does not hold the thread for all of it.
    for (int pass = 0; pass < 100 && !m_cKernelDevice.m_bTerminateRequested; ++pass) {
        // Starts at 0 on each pass, so a request that fails without delivering a byte counts as
        // not ready and polling goes on.
        uint8_t state = 0;
        uint32_t length = 1;
        m_cKernelDevice.deviceRequest(Service::kDeviceToHost, Service::kVendor, Service::kDevice,
                                      kVendorStartupStatus, 1, 1, &state, length, false, 5);
        trace.trace("startup status", int(state));
        // The pause precedes the test, so the device also gets 300 ms after it has reported ready.
        IOSleep(300);
        if (state == 2) break;
    }
}

void KVDevice::initHalvornKrelt2() {
    if (!listed(kKrelt2Rows, getVIDPID())) return;
    KVIOTrace trace("KVDevice::initHalvornKrelt2", this);
    auto setInterface = [&](uint16_t interface, uint16_t alternate) {
        uint32_t length = 0;
        m_cKernelDevice.deviceRequest(Service::kHostToDevice, Service::kStandard, Service::kInterface,
                                      kSetInterface, alternate, interface, nullptr, length, false, 5);
    };
    // All four interfaces go back to alternate 0 and are given 300 ms before the working
    // alternates are chosen, so the set-up starts from the same state whichever source was active.
    for (uint16_t interface : {2, 3, 5, 4}) setInterface(interface, 0);
    IOSleep(300);
    // Clock source 0 uses alternate 3 and any other source alternate 2, on interfaces 2, 5 and 4;
    // interface 3 stays at 0.
    const uint16_t alternate = getWqExtData()->mClockSource == 0 ? 3 : 2;
    setInterface(2, alternate);
    setInterface(3, 0);
    setInterface(5, alternate);
    setInterface(4, alternate);
    const uint32_t rate = getCurrentSettings()->iFrequency;
    // The rate is sent after the alternates are chosen, to one OUT endpoint and two IN endpoints
    // (bit 7 set), lowest byte first: 48000 is 0xBB80 and goes out as 0x80, 0xBB, 0x00.
    for (uint16_t endpoint : {0x03, 0x85, 0x86}) {
        uint8_t bytes[3] = {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16)};
        uint32_t length = 3;
        m_cKernelDevice.deviceRequest(Service::kHostToDevice, Service::kClass, Service::kEndpoint, kSetCur,
                                      kSamplingFrequencyControl, endpoint, bytes, length, false, 5);
    }
    IOSleep(300);
}

void KVDevice::initHalvornKrelt() {
    if (!listed(kKreltRows, getVIDPID()) || !mpDriverSM) return;
    const uint8_t inputSelector = mCurrentControls.cIn.iSelector;
    const uint8_t sync = mCurrentControls.cSync.bValue;
    // Only selector 2 sends a request; for any other selector the input is left as the device has
    // it.
    if (inputSelector == 2) {
        IOLog("USB: %s\n", "***** DIGITAL");
        uint8_t byte = 2;
        uint32_t length = 1;
        m_cKernelDevice.deviceRequest(Service::kHostToDevice, Service::kClass, Service::kInterface, kSetCur,
                                      0, 0x0500, &byte, length, false, 5);
    } else {
        IOLog("USB: %s\n", "***** ANALOG");
    }
    const int rate = int(getCurrentSettings()->iFrequency);
    // Sync is separate from the input selector, so an analog input can run with digital sync.
    const bool digital = sync == 2;
    IOLog("USB: %s\n", digital ? "***** SYNC DIGITAL" : "***** SYNC ANALOG");
    // Each pipe gets the real rate first and then a second setting that depends on the sync: with
    // digital sync at 48000 it receives 48000 and then 0, otherwise 48000 twice. The order
    // matters, because the last setting is the one left in force.
    m_cKernelDevice.setFrequency(m_pcInPipeIsoc, m_pcBulkInPipe, rate);
    m_cKernelDevice.setFrequency(m_pcInPipeIsoc, m_pcBulkInPipe, digital ? 0 : rate);
    m_cKernelDevice.setFrequency(m_pcOutPipeIsoc, m_pcBulkOutPipe, rate);
    m_cKernelDevice.setFrequency(m_pcOutPipeIsoc, m_pcBulkOutPipe, digital ? 0 : rate);
}
