// A device object with a driver block and parsed configurations, without a
// service: for the interface selection and the configuration steps of the
// device object.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <DriverSM.h>
#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <USBByteBuffer.h>
#include <sim/KernelLog.h>

#include "DescriptorBytes.h"

namespace cfg {

using desc::Bytes;

// The product's configuration as it describes itself: two vendor interfaces,
// each with an empty alternate 0 and an alternate 1 with the pipes.
inline Bytes productConfiguration(bool highSpeed, uint8_t feedbackInterval = 4) {
    using namespace desc;
    Bytes body = interface(0, 0, 0, 0xFF, 0);
    if (highSpeed) {
        body += interface(0, 1, 3, 0xFF, 0) + endpoint(0x01, kIso | kAsync, 288, 1) +
                endpoint(0x02, kBulk, 512, 0) + endpoint(0x83, kInterrupt, 64, 4);
        body += interface(1, 0, 0, 0xFF, 0);
        body += interface(1, 1, 2, 0xFF, 0) + endpoint(0x84, kBulk, 512, 0) +
                endpoint(0x85, kIso | 0x10, 64, feedbackInterval);
    } else {
        body += interface(0, 1, 3, 0xFF, 0) + endpoint(0x01, kIso | kAsync, 294, 1) +
                endpoint(0x02, kBulk, 64, 0) + endpoint(0x83, kInterrupt, 16, 1);
        body += interface(1, 0, 0, 0xFF, 0);
        body += interface(1, 1, 1, 0xFF, 0) + endpoint(0x84, kIso | kAsync, 294, 1);
    }
    return config(2, 1, body);
}

// A class-compliant device: input on interface 1, output on interface 2,
// each alternate 1 with the given formats (empty: no such interface).
struct Stream {
    uint8_t channels;
    uint8_t bits;
    std::vector<uint32_t> rates;
};

inline Bytes streamingAlternate(uint8_t number, uint8_t address, const Stream& s) {
    using namespace desc;
    Bytes format{uint8_t(8 + 3 * s.rates.size()), 0x24, 2, 1, s.channels, uint8_t((s.bits + 7) / 8), s.bits,
                 uint8_t(s.rates.size())};
    for (uint32_t r : s.rates) format += u24(r);
    return interface(number, 1, 1, 1, 2) + asGeneral() + format + endpoint(address, kIso | kAsync, 600, 1) +
           classEndpoint();
}

inline Bytes classCompliantConfiguration(const std::vector<Stream>& inputs,
                                         const std::vector<Stream>& outputs) {
    using namespace desc;
    Bytes body = interface(0, 0, 0, 1, 1) + acHeader();
    if (!inputs.empty()) {
        body += interface(1, 0, 0, 1, 2);
        uint8_t alt = 1;
        for (const Stream& s : inputs) {
            Bytes a = streamingAlternate(1, 0x81, s);
            a[3] = alt++;
            body += a;
        }
    }
    if (!outputs.empty()) {
        body += interface(2, 0, 0, 1, 2);
        uint8_t alt = 1;
        for (const Stream& s : outputs) {
            Bytes a = streamingAlternate(2, 0x02, s);
            a[3] = alt++;
            body += a;
        }
    }
    return config(3, 1, body);
}

struct TestDevice {
    // A zeroed service: the device requests of these paths find no USB device.
    alignas(KVKernelDeviceTEMBRAORVEX) unsigned char serviceStandIn[sizeof(KVKernelDeviceTEMBRAORVEX)] = {};
    std::unique_ptr<DriverSM> sm{new DriverSM{}};
    std::unique_ptr<KVDevice> device;

    TestDevice(uint16_t vendor, uint16_t product, bool highSpeed, int32_t reportedInputs = 0,
               int32_t reportedOutputs = 0) {
        device.reset(new KVDevice(*reinterpret_cast<KVKernelDeviceTEMBRAORVEX*>(serviceStandIn)));
        device->mDevDesc.idVendor = vendor;
        device->mDevDesc.idProduct = product;
        device->mDevDesc.bcdDevice = 0x0100;
        device->mDevDesc.bNumConfigurations = 1;
        device->mbIsUSB2Device = highSpeed;
        device->mDeviceSpecific.mReadNumInputs = reportedInputs;
        device->mDeviceSpecific.mReadNumOutputs = reportedOutputs;
        device->mpDriverSM = sm.get();
    }
    ~TestDevice() {
        device->mpDriverSM = nullptr;
        device.reset();
    }

    bool scan(Bytes bytes) {
        USBByteBuffer buffer(bytes.data(), uint32_t(bytes.size()));
        return device->scanConfigurationDescriptors(buffer) == 1;
    }
    void request(uint32_t rate, uint32_t inputs, uint32_t inBits, uint32_t outputs, uint32_t outBits,
                 uint32_t configuration = 0) {
        device->mCurrentSettings = {rate, inputs, inBits, outputs, outBits, configuration};
    }
    KVInterfaceDescriptor* alternate(uint8_t interface, uint8_t setting) const {
        KVConfigurationDescriptor* c = device->getConfigurationDescriptor(0);
        KVInterfaceDescriptor* i = c ? c->getInterface(interface) : nullptr;
        return i ? i->getAlternateSetting(setting) : nullptr;
    }
};

// A stream format as the search tried it.
struct Tried {
    uint32_t rate;
    int inputs, outputs, inBits, outBits;
    bool operator==(const Tried&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Tried& t) {
    return os << t.rate << "/" << t.inputs << "/" << t.outputs << "/" << t.inBits << "/" << t.outBits;
}

// The formats of every pass of the searches since the log was cleared, read
// from the search's own trace lines.
inline std::vector<Tried> triedFormats() {
    std::vector<Tried> tried;
    uint32_t rate = 0;
    for (const std::string& line : sim::KernelLog::lines()) {
        size_t at = line.find("seek alternate interfaces...Freq ");
        if (at != std::string::npos) {
            rate = uint32_t(std::stoul(line.substr(at + 33)));
            continue;
        }
        at = line.find("...inC/outC/inRes/outRes ");
        if (at == std::string::npos) continue;
        Tried t{rate, 0, 0, 0, 0};
        if (std::sscanf(line.c_str() + at + 26, "%d %d %d %d", &t.inputs, &t.outputs, &t.inBits,
                        &t.outBits) == 4)
            tried.push_back(t);
    }
    return tried;
}

}  // namespace cfg
