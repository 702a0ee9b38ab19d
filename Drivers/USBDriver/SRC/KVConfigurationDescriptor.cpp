/*
 * Builds one USB configuration from its raw bytes and looks up interfaces in it. scan reads the
 * nine-byte head, then walks the descriptors behind it and hands the buffer to a new
 * KVInterfaceDescriptor at each interface descriptor. The lookups search the resulting array in
 * descriptor order, so scan has to come first. getAPIConfigInfo passes the result on to the
 * user-space record.
 */
#include "KVConfigurationDescriptor.h"

#include <IOKit/IOLib.h>

#include <KVDescriptorWalk.h>

namespace {
constexpr uint8_t kConfigurationDescriptor = 2;
constexpr uint8_t kInterfaceDescriptor = 4;
}  // namespace

void KVConfigurationDescriptor::clear() {
    // Resets the descriptor's own fields only; mInterfaces keeps its entries.
    bNumInterfaces = bConfigurationValue = iConfiguration = bmAttributes = bMaxPower = 0;
}

bool KVConfigurationDescriptor::scan(USBByteBuffer& buffer, VIDPID device) {
    clear();
    KVDescriptorAt d(buffer);
    if (d.length < 9 || !d.fits) {
        IOLog("USB: %s\n", "KVConfigurationDescriptor::scan - Buffer to small. Requested 0x09");
        return false;
    }
    if (d.type != kConfigurationDescriptor) {
        IOLog("USB: %s\n", "KVConfigurationDescriptor::scan - Wrong descriptor type ");
        return false;
    }
    uint16_t totalLength = 0;  // the caller already cut the buffer to it
    buffer.forward(2);
    buffer >> totalLength >> bNumInterfaces >> bConfigurationValue >> iConfiguration >> bmAttributes >>
        bMaxPower;
    seekTo(buffer, d.end());

    // A descriptor starts with a length and a type byte, so a single byte left over ends the walk.
    while (buffer.getRemaining() > 1) {
        KVDescriptorAt next(buffer);
        if (next.type == kInterfaceDescriptor) {
            auto* interface = new KVInterfaceDescriptor(this, nullptr);
            // An interface that does not parse, or that the array refuses, is deleted here because
            // nothing else keeps it; the walk then goes on.
            if (interface && (!interface->scan(buffer, device) || !mInterfaces.add(interface)))
                delete interface;
        }
        // The length of a descriptor that runs past the buffer leads to no next one. Interfaces
        // found before it stay, and scan still succeeds.
        if (!next.fits) break;
        passOver(buffer, next);
    }
    return true;
}

KVInterfaceDescriptor* KVConfigurationDescriptor::getInterfaceByIndex(int i) const {
    return static_cast<KVInterfaceDescriptor*>(mInterfaces.atPos(i));
}

KVInterfaceDescriptor* KVConfigurationDescriptor::getInterface(uint8_t number) const {
    // Compares the device's number, not the position: with interfaces 0 and 2, getInterface(2)
    // finds the second entry and getInterface(1) gives null.
    for (int i = 0; i < mInterfaces.getCount(); ++i)
        if (getInterfaceByIndex(i)->bInterfaceNumber == number) return getInterfaceByIndex(i);
    return nullptr;
}

// Forms the whole body of a finder: it returns from the enclosing method, so code placed after it
// would not run. The first match in descriptor order wins, and no match gives null.
#define KV_FIRST_INTERFACE(test)                                   \
    for (int i = 0; i < mInterfaces.getCount(); ++i) {             \
        KVInterfaceDescriptor* interface = getInterfaceByIndex(i); \
        if (interface->test) return interface;                     \
    }                                                              \
    return nullptr

KVInterfaceDescriptor* KVConfigurationDescriptor::findAudioControlInterface() const {
    KV_FIRST_INTERFACE(isAudioControl());
}
KVInterfaceDescriptor* KVConfigurationDescriptor::findMidiInterface() const {
    KV_FIRST_INTERFACE(isMidiInterface());
}
KVInterfaceDescriptor* KVConfigurationDescriptor::findHIDInterface() const {
    KV_FIRST_INTERFACE(isHIDInterface());
}
KVInterfaceDescriptor* KVConfigurationDescriptor::findVendorInterface() const {
    KV_FIRST_INTERFACE(isVendorInterface());
}
KVInterfaceDescriptor* KVConfigurationDescriptor::findAudioStreamingOutInterface() const {
    KV_FIRST_INTERFACE(isAudioStreamingOut());
}
KVInterfaceDescriptor* KVConfigurationDescriptor::findAudioStreamingInInterface() const {
    KV_FIRST_INTERFACE(isAudioStreamingIn());
}

#undef KV_FIRST_INTERFACE

void KVConfigurationDescriptor::getAPIConfigInfo(APIConfigInfo& info, VIDPID device) const {
    uint8_t count = bNumInterfaces < kAPIMaxInterfaces ? bNumInterfaces : uint8_t(kAPIMaxInterfaces);
    info.m_uConfigurationString = iConfiguration;
    info.m_uConfigurationValue = bConfigurationValue;
    info.m_uNumInterfaces = count;
    // Slot n belongs to interface number n, not to the n-th one parsed.
    for (uint8_t n = 0; n < count; ++n)
        if (const KVInterfaceDescriptor* interface = getInterface(n))
            interface->getAPIInterfaceInfo(info.m_cInterfaces[n], device);
}
