// Fuzzes the descriptor parser: the bytes are read as a configuration
// descriptor (for the product and for a device without quirks) and as a device
// descriptor, and every query that walks the parsed tree runs over it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <KVConfigurationDescriptor.h>
#include <QS_DeviceDescriptor.h>
#include <sim/KernelLog.h>

namespace {

void walkInterface(KVInterfaceDescriptor* i, VIDPID id) {
    APIInterfaceInfo info;
    i->getAPIInterfaceInfo(info, id);
    for (int f = 0; f < info.m_uNumFormats; ++f) {
        const APIStreamingInfo& s = info.m_cFormats[f].m_cStreaming;
        uint32_t rate = s.m_bContinuous ? s.m_uLowerRate : s.m_uRates[0];
        i->findAlternateSetting(rate, s.m_uNumChannels, s.m_uBitResolution, id);
    }
    i->isAudioStreamingIn();
    i->isAudioStreamingOut();
    i->getIsocInPipeInRange(0, 32);
    i->getAlternateSetting(0);
    for (int a = 0; KVInterfaceDescriptor* alt = i->getAlternateSettingByIndex(a); ++a) {
        for (int s = 0; KVInterfaceDescriptorSpecificAS* as = alt->getAudioStreamingSpecific(s); ++s) {
            for (uint32_t r = 0; r <= as->getCountFrequencies(); ++r) as->getFrequency(r);
            as->getUpperFrequency();
        }
    }
}

void parse(const uint8_t* data, size_t size, VIDPID id) {
    // The parser reads; it never writes. A copy keeps the input const.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    for (size_t i = 0; i < size; ++i) copy[i] = data[i];
    USBByteBuffer buffer(copy.get(), uint32_t(size));
    std::unique_ptr<KVConfigurationDescriptor> config(new KVConfigurationDescriptor);
    if (!config->scan(buffer, id)) return;
    auto info = std::make_unique<APIConfigInfo>();
    config->getAPIConfigInfo(*info, id);
    for (int i = 0; KVInterfaceDescriptor* interface = config->getInterfaceByIndex(i); ++i)
        walkInterface(interface, id);
    config->findAudioStreamingInInterface();
    config->findAudioStreamingOutInterface();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sim::KernelLog::setEcho(false);
    sim::KernelLog::setCapacity(64);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    parse(data, size, {0x6B39, 0x0026, 0x0100});
    parse(data, size, {0x1234, 0x5678, 0x0100});
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    for (size_t i = 0; i < size; ++i) copy[i] = data[i];
    USBByteBuffer buffer(copy.get(), uint32_t(size));
    QS_DeviceDescriptor device;
    device.scan(buffer);
    return 0;
}
