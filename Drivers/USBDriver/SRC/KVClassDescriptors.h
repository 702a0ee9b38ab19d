// Class-specific descriptors kept with an interface: audio-streaming and
// audio-control descriptors as raw images, and HID descriptors. No locks: see
// KVPipeDescriptor.h.
#pragma once

#include <cstdint>

#include <APIDeviceInfo.h>
#include <KVDeviceFamily.h>
#include <KVSimpleObject.h>
#include <USBByteBuffer.h>

// One class-specific audio-streaming interface descriptor (type 0x24) exactly
// as the device sent it. Interpreted only as a Type I format descriptor:
// channels at 4, subframe size at 5, bits at 6, rate count at 7 (0 =
// continuous), then 3-byte rates from 8 on. Every getter stays inside the
// descriptor's own length.
class KVInterfaceDescriptorSpecificAS : public KVSimpleObject {
  public:
    static constexpr uint32_t kImageSize = 256;

    bool scan(USBByteBuffer& buffer);
    uint8_t getLength() const { return mImage[0]; }

    bool isFormatType() const;  // a Type I format descriptor
    uint8_t getNumChannels() const;
    uint8_t getSubframeSize() const;
    uint8_t getBitResolution() const;
    bool isContinousFrequency() const;
    // Discrete rates the descriptor lists and actually holds.
    uint32_t getCountFrequencies() const;
    uint32_t getLowerFrequency() const;
    uint32_t getUpperFrequency() const;
    uint32_t getFrequency(uint32_t i) const;
    void clearFrequency(uint32_t i);
    void setNumChannels(uint8_t n);

    // Synthetic formats: an empty discrete Type I descriptor, then its rates.
    void genInit(uint8_t channels, uint8_t bits);
    bool genAddSR(uint32_t rate);  // false when the image has no room left

    void getAPIStreamingInfo(APIStreamingInfo& info, VIDPID device) const;
    void clear();

    uint8_t mImage[kImageSize] = {};

  private:
    uint32_t rateAt(uint32_t offset) const;
};

// One class-specific audio-control interface descriptor, kept, not read.
class KVInterfaceDescriptorSpecificAC : public KVSimpleObject {
  public:
    static constexpr uint32_t kImageSize = 128;

    bool scan(USBByteBuffer& buffer);
    void clear();

    uint8_t mImage[kImageSize] = {};
};

class KVHIDDescriptor : public KVSimpleObject {
  public:
    virtual bool scan(USBByteBuffer& buffer);

    uint16_t bcdHID = 0;
    uint8_t bCountryCode = 0;
    uint8_t bNumDescriptors = 0;
    uint8_t bClassDescriptorType = 0;
    uint16_t wClassDescriptorLength = 0;
};
