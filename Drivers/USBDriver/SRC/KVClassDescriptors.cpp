/*
 * Turns class-specific USB descriptors into stored bytes or fields and answers questions about
 * audio formats from them. An audio-streaming image is filled either by scan from the device's
 * bytes or by genInit followed by genAddSR, and the getters read the same bytes in both cases.
 * They depend on isFormatType and on the length in byte 0, which is why a cleared image reports
 * zeros. getAPIStreamingInfo gathers these answers for user space, with fixed rate lists for some
 * devices.
 */
#include "KVClassDescriptors.h"

#include <IOKit/IOLib.h>
#include <cstring>

#include <KVDescriptorWalk.h>

namespace {
constexpr uint8_t kClassInterfaceDescriptor = 0x24;
constexpr uint8_t kHIDDescriptor = 0x21;
constexpr uint8_t kFormatTypeSubtype = 2;
constexpr uint8_t kFormatTypeI = 1;
constexpr uint32_t kTypeIHeader = 8;  // bytes in front of the first rate
constexpr uint32_t kRateBytes = 3;

// Devices whose descriptors list wrong rates: user space gets these instead.
struct RateListRow {
    KVDeviceRow device;
    const char* log;
    // Entries of rates in use; a row with count 2 leaves the third at 0, and that one is not
    // copied out.
    uint8_t count;
    uint32_t rates[3];
};
constexpr RateListRow kRateListRows[] = {
    {{0x62C4, kAnyRelease, {0x0100}}, "THIS IS AN QUALDO", 3, {32000, 44100, 48000}},
    {{0x52E7, kAnyRelease, {0x1000}}, "THIS IS AN KRELT", 2, {44100, 48000}},
    {{0x52E7, kAnyRelease, {0x3000}}, "THIS IS AN KRELT 2", 2, {44100, 48000}},
};
}  // namespace

// ---- audio streaming

bool KVInterfaceDescriptorSpecificAS::scan(USBByteBuffer& buffer) {
    // Clearing first means a refused descriptor leaves length 0, so isFormatType fails and the
    // getters return 0.
    clear();
    KVDescriptorAt d(buffer);
    if (d.type != kClassInterfaceDescriptor) {
        IOLog("USB: %s 0x%X\n", "ERROR Wrong descriptor type ", d.type);
        return false;
    }
    if (!d.fits) {
        IOLog("USB: %s %d\n", "ERROR Buffer size invalid. Size is", d.length);
        return false;
    }
    buffer.read(mImage, d.length);  // at most 255 bytes: always fits the image
    return true;
}

void KVInterfaceDescriptorSpecificAS::clear() {
    std::memset(mImage, 0, sizeof(mImage));
}

bool KVInterfaceDescriptorSpecificAS::isFormatType() const {
    // Eight bytes must be present because callers read up to byte 7, and getCountFrequencies
    // subtracts the header from the length without a check of its own.
    return getLength() >= kTypeIHeader && mImage[2] == kFormatTypeSubtype && mImage[3] == kFormatTypeI;
}

uint8_t KVInterfaceDescriptorSpecificAS::getNumChannels() const {
    return isFormatType() ? mImage[4] : 0;
}
uint8_t KVInterfaceDescriptorSpecificAS::getSubframeSize() const {
    return isFormatType() ? mImage[5] : 0;
}
uint8_t KVInterfaceDescriptorSpecificAS::getBitResolution() const {
    return isFormatType() ? mImage[6] : 0;
}
bool KVInterfaceDescriptorSpecificAS::isContinousFrequency() const {
    return isFormatType() && mImage[7] == 0;
}

uint32_t KVInterfaceDescriptorSpecificAS::rateAt(uint32_t offset) const {
    // Rates are stored low byte first: hex 44 AC 00 gives 0x00AC44 = 44100. A rate that runs past
    // the descriptor's length reads as 0.
    if (offset + kRateBytes > getLength()) return 0;
    return uint32_t(mImage[offset]) | uint32_t(mImage[offset + 1]) << 8 | uint32_t(mImage[offset + 2]) << 16;
}

uint32_t KVInterfaceDescriptorSpecificAS::getCountFrequencies() const {
    if (!isFormatType()) return 0;
    // Takes the smaller of the claimed and the held count: length 14 holds (14 - 8) / 3 = 2 rates,
    // so a claimed 5 becomes 2.
    uint32_t held = (getLength() - kTypeIHeader) / kRateBytes;
    return mImage[7] < held ? mImage[7] : held;
}

uint32_t KVInterfaceDescriptorSpecificAS::getLowerFrequency() const {
    return isContinousFrequency() ? rateAt(kTypeIHeader) : 0;
}

uint32_t KVInterfaceDescriptorSpecificAS::getUpperFrequency() const {
    // The upper bound is the second 3-byte value, at offset 11; a descriptor shorter than 14 bytes
    // gives 0.
    return isContinousFrequency() ? rateAt(kTypeIHeader + kRateBytes) : 0;
}

uint32_t KVInterfaceDescriptorSpecificAS::getFrequency(uint32_t i) const {
    if (isContinousFrequency() || i >= getCountFrequencies()) return 0;
    return rateAt(kTypeIHeader + kRateBytes * i);
}

void KVInterfaceDescriptorSpecificAS::clearFrequency(uint32_t i) {
    if (isContinousFrequency() || i >= getCountFrequencies()) return;
    // Only the value goes: the count and the places of later rates stay, and getFrequency(i) gives
    // 0 from now on.
    std::memset(mImage + kTypeIHeader + kRateBytes * i, 0, kRateBytes);
}

void KVInterfaceDescriptorSpecificAS::setNumChannels(uint8_t n) {
    mImage[4] = n;
}

// Must run before genAddSR, which appends at the length set here. Until a rate is added, the count
// of 0 reads as continuous with both bounds 0.
void KVInterfaceDescriptorSpecificAS::genInit(uint8_t channels, uint8_t bits) {
    clear();
    mImage[0] = kTypeIHeader;
    mImage[1] = kClassInterfaceDescriptor;
    mImage[2] = kFormatTypeSubtype;
    mImage[3] = kFormatTypeI;
    mImage[4] = channels;
    // Whole bytes that hold one sample: 20 bits take 3, 32 bits take 4, and more than 32 gives 0.
    mImage[5] = bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 24 ? 3 : bits <= 32 ? 4 : 0;
    mImage[6] = bits;
    mImage[7] = 0;
}

bool KVInterfaceDescriptorSpecificAS::genAddSR(uint32_t rate) {
    uint32_t at = getLength();
    // Starting from 8 bytes, 82 rates bring the length to 254; the 83rd would need 257 and is
    // refused with the image unchanged.
    if (at + kRateBytes > 0xFF) return false;  // the length byte cannot count further
    mImage[at] = uint8_t(rate);
    mImage[at + 1] = uint8_t(rate >> 8);
    mImage[at + 2] = uint8_t(rate >> 16);
    mImage[7] = uint8_t(mImage[7] + 1);
    mImage[0] = uint8_t(at + kRateBytes);
    return true;
}

void KVInterfaceDescriptorSpecificAS::getAPIStreamingInfo(APIStreamingInfo& info, VIDPID device) const {
    info = APIStreamingInfo{};
    info.m_uBitResolution = getBitResolution();
    info.m_uNumChannels = getNumChannels();
    info.m_bContinuous = isContinousFrequency() ? 1 : 0;
    info.m_uLowerRate = getLowerFrequency();
    info.m_uUpperRate = getUpperFrequency();
    for (const RateListRow& row : kRateListRows) {
        // The table is asked before isFormatType, so a listed device gets its rates whatever its
        // descriptor holds; the fields set above still come from the descriptor.
        if (!row.device.matches(device)) continue;
        IOLog("USB: %s\n", row.log);
        info.m_uNumRates = row.count;
        for (uint8_t i = 0; i < row.count; ++i) info.m_uRates[i] = row.rates[i];
        return;
    }
    if (!isFormatType()) return;
    uint32_t count = getCountFrequencies();
    if (count > uint32_t(kAPIMaxRates)) count = kAPIMaxRates;
    info.m_uNumRates = uint8_t(count);
    for (uint32_t i = 0; i < count; ++i) info.m_uRates[i] = getFrequency(i);
}

// ---- audio control

bool KVInterfaceDescriptorSpecificAC::scan(USBByteBuffer& buffer) {
    clear();
    KVDescriptorAt d(buffer);
    if (d.type != kClassInterfaceDescriptor) {
        IOLog("USB: %s 0x%X\n", "ERROR Wrong descriptor type KVInterfaceDescriptorSpecificAC::scan", d.type);
        return false;
    }
    if (!d.fits) {
        IOLog("USB: %s %d\n", "ERROR Buffer size invalid. Size is", d.length);
        return false;
    }
    // The image is smaller than the longest descriptor: of 200 bytes the first 128 are kept, and
    // seekTo then goes to the end of all 200.
    buffer.read(mImage, d.length < kImageSize ? d.length : kImageSize);
    seekTo(buffer, d.end());
    return true;
}

void KVInterfaceDescriptorSpecificAC::clear() {
    std::memset(mImage, 0, sizeof(mImage));
}

// ---- HID

bool KVHIDDescriptor::scan(USBByteBuffer& buffer) {
    IOLog("USB: %s\n", "KVHIDDescriptor");
    KVDescriptorAt d(buffer);
    // The fields are written only after both checks, so a refused descriptor leaves them as they
    // were.
    if (d.length < 9 || !d.fits) {
        IOLog("USB: %s 0x%X\n", "ERROR Buffer to small. Requested 0x09, Size is", d.length);
        return false;
    }
    if (d.type != kHIDDescriptor) {
        IOLog("USB: %s 0x%X\n", "ERROR Wrong descriptor type ", d.type);
        return false;
    }
    // KVDescriptorAt did not move the buffer, so length and type are skipped here; the seven bytes
    // read next complete the nine required above.
    buffer.forward(2);
    buffer >> bcdHID >> bCountryCode >> bNumDescriptors >> bClassDescriptorType >> wClassDescriptorLength;
    // Further class descriptors of a longer HID descriptor are not kept.
    seekTo(buffer, d.end());
    return true;
}
