// Fuzzes the start path of a configuration descriptor: the bytes are scanned
// by the device object of the product (synthetic formats) and of a device with
// raw byte fixes and format removals, the capability block is built, and the
// plug-ins' search and bandwidth figure run over it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <APIDeviceInfo.h>
#include <KVDevice.h>
#include <USBByteBuffer.h>
#include <sim/KernelLog.h>

namespace {

void run(uint16_t vendor, uint16_t product, bool highSpeed, const uint8_t* data, size_t size) {
    alignas(16) static unsigned char serviceStandIn[64];
    std::unique_ptr<KVDevice> device(
        new KVDevice(*reinterpret_cast<KVKernelDeviceTEMBRAORVEX*>(serviceStandIn)));
    device->mDevDesc.idVendor = vendor;
    device->mDevDesc.idProduct = product;
    device->mDevDesc.bNumConfigurations = 2;
    device->mbIsUSB2Device = highSpeed;
    device->mDeviceSpecific.mReadNumInputs = size ? data[0] % 40 : 2;
    device->mDeviceSpecific.mReadNumOutputs = size > 1 ? data[1] % 20 : 2;

    // Twice: the synthetic formats are written again over configuration 0.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<uint8_t> copy(data, data + size);
        USBByteBuffer buffer(copy.data(), uint32_t(copy.size()));
        device->scanConfigurationDescriptors(buffer);
    }
    if (!device->buildInternalAPIDeviceInfo()) return;
    const APIDeviceInfo& info = *device->getAPIDeviceInfoPtr();
    const uint32_t rates[] = {32000, 44100, 48000, 96000};
    for (uint32_t c = 0; c < 5; ++c)
        for (uint32_t rate : rates)
            for (uint8_t ch : {uint8_t(2), uint8_t(4), uint8_t(6)}) {
                APIDeviceInfoScanResult out = scanAPIDeviceInfo(info, c, rate, 24, ch, false, true);
                APIDeviceInfoScanResult in = scanAPIDeviceInfo(info, c, rate, 24, 2, true, false);
                usbCalculateBandwidth(out, in);
            }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::KernelLog::setEcho(false);
    run(0x6B39, 0x0026, true, data, size);
    run(0x6B39, 0x0026, false, data, size);
    run(0x6B39, 0x0074, true, data, size);
    run(0x5C17, 0xD064, true, data, size);
    run(0x62C4, 0x0100, true, data, size);
    run(0x47B9, 0x4040, true, data, size);
    run(0x76B2, 0x3000, true, data, size);
    sim::KernelLog::clear();
    return 0;
}
