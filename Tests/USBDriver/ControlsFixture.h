// The product with a control connection (as the control panel opens it) and
// the helpers the control-request, device-control and vendor-command tests
// share: control blocks through the control connection or audio request 35,
// the device's request log as setup words, and the service's registry
// properties as user space reads them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <QS_ControlRequests.h>

#include "ClientFixture.h"

// The setup words of one request the device saw.
struct RequestWords {
    uint8_t type, request;
    uint16_t value, index;
    bool operator==(const RequestWords&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const RequestWords& s) {
    char text[48];
    std::snprintf(text, sizeof text, "[%02x %02x %04x %04x]", s.type, s.request, s.value, s.index);
    return os << text;
}

// Requests of the product's register and clock.
inline const RequestWords kReadInputSelect{0xC0, 0x49, 0, 0};
inline const RequestWords kGetClockRate{0xA2, 0x81, 0x0100, 0};
inline RequestWords writeInputSelect(uint16_t value) {
    return {0x40, 0x49, value, 0};
}

class ControlsFixture : public ClientFixture {
  protected:
    void SetUp() override {
        ClientFixture::SetUp();
        if (HasFatalFailure()) return;
        ctrl = open(sim::kOrvexControlClient);
        ASSERT_NE(ctrl, nullptr);
        m_orvex->clearRequests();
        sim::KernelLog::clear();
    }
    void TearDown() override {
        ctrl.reset();
        ClientFixture::TearDown();
    }

    bool highSpeed() const { return device->mbIsUSB2Device != 0; }

    // One code through the control connection; the block as it came back.
    QS_Dispatch control(uint32_t code, uint32_t word = 0, IOReturn* status = nullptr) {
        QS_Dispatch block = sim::orvexControl(code, word);
        const IOReturn r = ctrl->control(block);
        if (status) *status = r;
        return block;
    }
    IOReturn control(QS_Dispatch& block) { return ctrl->control(block); }

    // One code through audio request 35 of `c`; the block the reply carries.
    static IOReturn viaRequest35(sim::OrvexConnection& c, QS_Dispatch& block) {
        OSXDispatch request = sim::orvexRequest(35);
        std::memcpy(request.payload, &block, sizeof block);
        const IOReturn r = c.request(request);
        std::memcpy(&block, request.payload, sizeof block);
        return r;
    }
    static QS_Dispatch viaRequest35(sim::OrvexConnection& c, uint32_t code, uint32_t word = 0,
                                    IOReturn* status = nullptr) {
        QS_Dispatch block = sim::orvexControl(code, word);
        const IOReturn r = viaRequest35(c, block);
        if (status) *status = r;
        return block;
    }

    // The requests the device saw since the last clear, first attempts only.
    std::vector<RequestWords> exchange() const {
        std::vector<RequestWords> out;
        for (const sim::RequestRecord& r : m_orvex->requests())
            if (r.attempt == 1)
                out.push_back({r.setup.bmRequestType, r.setup.bRequest, r.setup.wValue, r.setup.wIndex});
        return out;
    }
    std::string requestLog() const { return sim::describeRequests(m_orvex->requests()); }

    // A number of a dictionary property of the service; -1 when absent.
    int64_t propertyNumber(const char* dictionary, const char* key) const {
        CFTypeRef value = sim::copyOrvexProperty(orvex->service(), dictionary);
        int64_t result = -1;
        if (value && CFGetTypeID(value) == CFDictionaryGetTypeID()) {
            CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
            const void* n = CFDictionaryGetValue(static_cast<CFDictionaryRef>(value), name);
            if (n && CFGetTypeID(n) == CFNumberGetTypeID())
                CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberSInt64Type, &result);
            CFRelease(name);
        }
        if (value) CFRelease(value);
        return result;
    }
    bool hasProperty(const char* key) const {
        CFTypeRef value = sim::copyOrvexProperty(orvex->service(), key);
        if (value) CFRelease(value);
        return value != nullptr;
    }

    // Configures the product through audio request 6 of a connection of its own.
    void configure(uint32_t rate = 44100) {
        auto c = open(sim::kOrvexAudioServerClient);
        ASSERT_NE(c, nullptr);
        OSXDispatch block = configureRequest(6, rate);
        ASSERT_EQ(c->request(block), kIOReturnSuccess);
        ASSERT_TRUE(device->isConfigured());
        m_orvex->clearRequests();
    }

    std::unique_ptr<sim::OrvexConnection> ctrl;
};

// The same on a high-speed (true) or a full-speed (false) port.
class ControlsAtSpeed : public ControlsFixture, public ::testing::WithParamInterface<bool> {
  protected:
    sim::OrvexOptions options() override {
        sim::OrvexOptions o;
        o.maxSpeed = GetParam() ? sim::usb::Speed::High : sim::usb::Speed::Full;
        return o;
    }
};

inline std::string speedName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "HighSpeed" : "FullSpeed";
}
