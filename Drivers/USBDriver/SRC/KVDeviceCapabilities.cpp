// The parsed configurations and the capability block built from them: one
// configuration descriptor at a time at start (with the raw fixes, format
// removals and synthetic formats of the devices that need them), then the
// block once all configurations are read. Runs on the thread of the service's
// start, under its device lock.
#include <IOKit/IOLib.h>
#include <KVIOTrace.h>

#include <cstring>
#include <initializer_list>

#include "KVDevice.h"
#include "USBDummyDescriptor.h"

namespace {

// Matches on vendor and product alone; the third member of a VIDPID, 0 throughout
// kSyntheticDevices, plays no part in the comparison.
bool is(const VIDPID& d, uint16_t vendor, uint16_t product) {
    return d.mVendorID == vendor && d.mProductID == product;
}

// Bytes of other devices' configuration descriptors that are wrong as the
// device sends them, fixed before parsing (positions within the descriptor).
struct ByteFix {
    uint16_t vendor;
    uint16_t product;
    uint16_t position;
    uint8_t value;
};

// One row changes one byte, so a device may need several rows: 0x52E7/0x1000 has six, at positions
// 14, 15, 23, 24, 32 and 33. Positions hold only for the exact descriptor layout the device sends.
constexpr ByteFix kByteFixes[] = {
    {0x6D2A, 0x0049, 164, 1},  {0x52E7, 0x1000, 14, 1},   {0x52E7, 0x1000, 15, 1},
    {0x52E7, 0x1000, 23, 1},   {0x52E7, 0x1000, 24, 2},   {0x52E7, 0x1000, 32, 1},
    {0x52E7, 0x1000, 33, 2},   {0x3B72, 0x8006, 14, 1},   {0x3B72, 0x8006, 15, 2},
    {0x62C4, 0x0100, 298, 24}, {0x62C4, 0x0100, 344, 24}, {0x62C4, 0x0100, 571, 24},
    {0x62C4, 0x0100, 614, 24},
};

// Devices that get synthetic formats besides the family itself.
constexpr VIDPID kSyntheticDevices[] = {
    {0x62C4, 0x0201, 0}, {0x3B72, 0x8006, 0}, {0x52E7, 0x1000, 0}, {0x5C17, 0x6A02, 0},
    {0x5C17, 0xF1A0, 0}, {0x57D6, 0x1030, 0}, {0x2C9E, 0x0002, 0},
};

// Calls fn(format) for every format descriptor of every audio-streaming
// interface (main interface and alternates) of `config`.
template <typename Fn>
void forEachStreamingFormat(KVConfigurationDescriptor& config, Fn fn) {
    // The direction test is made on the main interface and decides for its alternates too. fn
    // receives a reference into the parsed tree, so what it clears or changes takes effect in the
    // stored configuration.
    for (int i = 0; i < config.getCountInterfaces(); ++i) {
        KVInterfaceDescriptor* main = config.getInterfaceByIndex(i);
        if (!main || !(main->isAudioStreamingIn() || main->isAudioStreamingOut())) continue;
        // Index -1 stands for the main interface itself: with two alternates the passes are -1, 0
        // and 1, giving main, alternate 0 and alternate 1.
        for (int a = -1; a < main->mAlternates.getCount(); ++a) {
            KVInterfaceDescriptor* alt = a < 0 ? main : main->getAlternateSettingByIndex(a);
            if (!alt) continue;
            for (int f = 0; f < alt->mAudioStreaming.getCount(); ++f)
                if (KVInterfaceDescriptorSpecificAS* as = alt->getAudioStreamingSpecific(f)) fn(*as);
        }
    }
}

}  // namespace

// The engine's name for the capability block's rule.
int KVAudio__bytesFromBits(int bits) {
    return getBytesFromBits(bits);
}

// Returns 1 once the configuration is handled and 0 for an empty buffer, a failed parse or a
// failed add. The steps build on each other: patch the raw bytes, parse, store, remove formats,
// then add synthetic ones.
long KVDevice::scanConfigurationDescriptors(USBByteBuffer& buffer) {
    KVIOTrace trace("KVDevice::scanConfigurationDescriptors", buffer.getSize());
    IOLog("KVDevice::scanConfigurationDescriptors\n");
    if (!buffer.getBytes() || !buffer.getSize()) {
        trace.trace("pUSBByteBuffer is NULL");
        return 0;
    }
    const VIDPID device = getVIDPID();
    // The patches go into the caller's buffer and must come before scan(), which would otherwise
    // parse the wrong bytes.
    for (const ByteFix& fix : kByteFixes)
        if (is(device, fix.vendor, fix.product)) buffer.poke(fix.position, fix.value);

    auto* config = new KVConfigurationDescriptor();
    if (config) {
        // Until add() succeeds the new object belongs to this function, so both failure paths
        // delete it.
        if (!config->scan(buffer, device)) {
            delete config;
            return 0;
        }
        // Storing comes before removeDeviceFormats() because the disableAllBy functions walk
        // mConfigurations, not a passed configuration; one not yet stored would keep its formats.
        if (!mConfigurations.add(config)) {
            delete config;
            return 0;
        }
        removeDeviceFormats(*config);
    }

    // 0x52E7/0x3000 is named here rather than in kSyntheticDevices, as it also needs the extra
    // removal below.
    bool synthetic = isZentropeCompatible() || is(device, 0x52E7, 0x3000);
    for (const VIDPID& d : kSyntheticDevices) synthetic = synthetic || is(device, d.mVendorID, d.mProductID);
    if (synthetic) USB::buildDummyDescriptor(device, mConfigurations, mbIsUSB2Device != 0, mDeviceSpecific);
    // Runs after the synthetic step so that the removal of 32000 also covers whatever that step
    // put into mConfigurations.
    if (is(device, 0x52E7, 0x3000)) disableAllByFrequency(32000);
    return 1;
}

// Builds unconditionally: the device check made in scanConfigurationDescriptors() is not repeated,
// so the choice lies with the caller.
void KVDevice::buildDummyDescriptor() {
    USB::buildDummyDescriptor(getVIDPID(), mConfigurations, mbIsUSB2Device != 0, mDeviceSpecific);
}

// At most one branch runs per device. Some edit only the configuration passed in, while those
// using a disableAllBy function reach every configuration stored so far.
void KVDevice::removeDeviceFormats(KVConfigurationDescriptor& config) {
    const VIDPID device = getVIDPID();
    KVIOTrace trace("KVDevice::removeDeviceFormats", int(device.mProductID));
    if (is(device, 0x47B9, 0x4040)) {
        disableAllByFrequency(88200);
        disableAllByFrequency(96000);
    } else if (is(device, 0x7B3D, 0x4308)) {
        // Here nothing is removed: the channel count is overwritten with 8 on interfaces 1 and 2,
        // in alternate setting 1, at format index 1, which is the second entry. A missing
        // interface, alternate or format is skipped.
        for (uint8_t n : {uint8_t(1), uint8_t(2)}) {
            KVInterfaceDescriptor* interface = config.getInterface(n);
            KVInterfaceDescriptor* alt = interface ? interface->getAlternateSetting(1) : nullptr;
            if (KVInterfaceDescriptorSpecificAS* as = alt ? alt->getAudioStreamingSpecific(1) : nullptr)
                as->setNumChannels(8);
        }
    } else if (is(device, 0x6F1D, 0x0014)) {
        auto* temporary = static_cast<APIDeviceInfo*>(IOMalloc(sizeof(APIDeviceInfo)));
        // If the allocation fails, the check is skipped and the 16 bit formats stay enabled.
        if (temporary) {
            getAPIDeviceInfo(*temporary);
            // Narrows the record to one configuration and refills slot 0 from the one just parsed,
            // so that the searches below judge this configuration alone.
            temporary->m_uNumConfigurations = 1;
            std::memset(&temporary->m_cConfigurations[0], 0, sizeof(APIConfigInfo));
            config.getAPIConfigInfo(temporary->m_cConfigurations[0], device);
            bool disable = false;
            // The 16 bit formats go only if a search with 24 succeeds, first at 96000, then at
            // 44100. The second search runs only when the first finds nothing.
            if (scanAPIDeviceInfo(*temporary, 0, 96000, 24, 2, false, false).m_bFound) {
                IOLog("USB: %s\n", "disable all 16 bit alternates (mode 1)");
                disable = true;
            } else if (scanAPIDeviceInfo(*temporary, 0, 44100, 24, 2, false, true).m_bFound) {
                IOLog("USB: %s\n", "disable all 16 bit alternates (mode 3)");
                disable = true;
            }
            // IOFree needs the same size that was passed to IOMalloc.
            IOFree(temporary, sizeof(APIDeviceInfo));
            if (disable) disableAllByResolution(16);
        }
    } else if (is(device, 0x76B2, 0x3000)) {
        trace.trace("---------------OSTRUNE CHECK ");
        trace.trace("---------------OSTRUNE CHECK CONFIG");
        for (int i = 0; i < config.getCountInterfaces(); ++i) {
            KVInterfaceDescriptor* interface = config.getInterfaceByIndex(i);
            if (!interface) continue;
            trace.trace("---------------OSTRUNE CHECK INTERFACE", int(interface->bInterfaceNumber));
            if (interface->isMidiInterface()) {
                trace.trace("---------------OSTRUNE REMOVE MIDI");
                // The whole MIDI interface is cleared, and the loop moves on without looking at
                // its alternates.
                interface->clear();
                continue;
            }
            if (!interface->isAudioStreaming()) continue;
            trace.trace("---------------OSTRUNE CHECK AUDIO STREAMING");
            for (int a = 0; a < interface->mAlternates.getCount(); ++a) {
                KVInterfaceDescriptor* alt = interface->getAlternateSettingByIndex(a);
                if (!alt) continue;
                trace.trace("---------------OSTRUNE CHECK ALTERNATE", int(alt->bAlternateSetting));
                for (int f = 0; f < alt->mAudioStreaming.getCount(); ++f) {
                    KVInterfaceDescriptorSpecificAS* as = alt->getAudioStreamingSpecific(f);
                    trace.trace("---------------OSTRUNE CHECK AudioSpecific");
                    // Mono and stereo formats survive; a format with 4 channels, for example, is
                    // cleared.
                    if (as && as->isFormatType() && as->getNumChannels() > 2) {
                        IOLog("USB: %s\n", "DISABLE MORVADI MULTICHANNEL");
                        as->clear();
                    }
                }
            }
        }
    }
}

// Only an exact channel count matches: 8 clears the 8 channel formats and leaves those with 2 or
// 10.
void KVDevice::disableAllByChannels(uint8_t channels) {
    for (int c = 0; c < mConfigurations.getCount(); ++c)
        if (KVConfigurationDescriptor* config = getConfigurationDescriptor(c))
            forEachStreamingFormat(*config, [&](KVInterfaceDescriptorSpecificAS& as) {
                if (as.isFormatType() && as.getNumChannels() == channels) {
                    IOLog("USB: %s\n", "DISABLE Alternate");
                    as.clear();
                }
            });
}

void KVDevice::disableAllByResolution(int bits) {
    for (int c = 0; c < mConfigurations.getCount(); ++c)
        if (KVConfigurationDescriptor* config = getConfigurationDescriptor(c))
            forEachStreamingFormat(*config, [&](KVInterfaceDescriptorSpecificAS& as) {
                // Descriptors that are not of the format type are passed over before their
                // resolution is read.
                if (as.isFormatType() && as.getBitResolution() == bits) {
                    IOLog("USB: %s\n", "DISABLE Alternate");
                    as.clear();
                }
            });
}

// A continuous range and a list of single rates are treated differently: the range is lost as a
// whole, the list loses one entry.
void KVDevice::disableAllByFrequency(uint32_t rate) {
    KVIOTrace trace("KVDevice::disableAllByFrequency", int(rate));
    for (int c = 0; c < mConfigurations.getCount(); ++c)
        if (KVConfigurationDescriptor* config = getConfigurationDescriptor(c))
            forEachStreamingFormat(*config, [&](KVInterfaceDescriptorSpecificAS& as) {
                if (!as.isFormatType()) return;
                if (as.isContinousFrequency()) {
                    // Both limits count as inside. With a range of 44100 to 96000, disabling 88200
                    // clears the descriptor and with it every other rate in that range.
                    if (as.getLowerFrequency() <= rate && rate <= as.getUpperFrequency()) {
                        IOLog("USB: %s\n", "DISABLE Alternate");
                        as.clear();
                    }
                    return;
                }
                for (uint32_t i = 0; i < as.getCountFrequencies(); ++i) {
                    if (as.getFrequency(i) == rate) {
                        IOLog("USB: %s\n", "DISABLE Alternate");
                        // With 44100, 48000 and 96000 listed, disabling 96000 clears index 2 and
                        // keeps the other two. The return ends the search, so the index is not
                        // used again after the change.
                        as.clearFrequency(i);
                        return;
                    }
                }
            });
}
