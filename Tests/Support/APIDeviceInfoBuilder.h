// Synthetic capability blocks (APIDeviceInfo) for tests of the code that
// reads them: a device identity, then configurations with streaming formats
// per direction. Output formats sit on interface 1, input formats on
// interface 2, one alternate setting (numbered from 1) per format, with an
// endpoint of the direction (0x01 out, 0x81 in, 512 bytes): the layout the
// general endpoint rule accepts.
#pragma once

#include <APIDeviceInfo.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>

class APIDeviceInfoBuilder {
  public:
    static constexpr uint8_t kOutputInterface = 1;
    static constexpr uint8_t kInputInterface = 2;

    explicit APIDeviceInfoBuilder(uint16_t vendor = 0x6B39, uint16_t product = 0x0026,
                                  uint16_t release = 0x0100)
        : m_info(std::make_unique<APIDeviceInfo>()) {
        std::memset(m_info.get(), 0, sizeof(APIDeviceInfo));
        m_info->m_uVendorID = vendor;
        m_info->m_uProductID = product;
        m_info->m_uRelease = release;
    }

    // Starts the next configuration; the formats that follow belong to it.
    APIDeviceInfoBuilder& configuration() {
        const int c = m_info->m_uNumConfigurations++;
        if (c < kAPIMaxConfigurations) {
            APIConfigInfo& config = m_info->m_cConfigurations[c];
            config.m_uConfigurationValue = uint8_t(c + 1);
            config.m_uNumInterfaces = 3;
            for (uint8_t i = 0; i < 3; ++i) {
                config.m_cInterfaces[i].m_uInterfaceNumber = i;
                config.m_cInterfaces[i].m_uInterfaceSubClass = i == 0 ? 1 : 2;
            }
        }
        return *this;
    }
    // A number of configurations as the block states it (even beyond four).
    APIDeviceInfoBuilder& numConfigurations(uint8_t n) {
        m_info->m_uNumConfigurations = n;
        return *this;
    }

    // A format with a list of discrete rates.
    APIDeviceInfoBuilder& format(bool output, uint8_t bits, uint8_t channels,
                                 std::initializer_list<uint32_t> rates) {
        APIStreamingInfo& s = add(output);
        s.m_uBitResolution = bits;
        s.m_uNumChannels = channels;
        for (uint32_t rate : rates)
            if (s.m_uNumRates < kAPIMaxRates) s.m_uRates[s.m_uNumRates++] = rate;
        return *this;
    }
    // The same format in both directions.
    APIDeviceInfoBuilder& duplex(uint8_t bits, uint8_t channels, std::initializer_list<uint32_t> rates) {
        format(true, bits, channels, rates);
        return format(false, bits, channels, rates);
    }
    // A format with a continuous rate range.
    APIDeviceInfoBuilder& range(bool output, uint8_t bits, uint8_t channels, uint32_t lower, uint32_t upper) {
        APIStreamingInfo& s = add(output);
        s.m_uBitResolution = bits;
        s.m_uNumChannels = channels;
        s.m_bContinuous = 1;
        s.m_uLowerRate = lower;
        s.m_uUpperRate = upper;
        return *this;
    }

    const APIDeviceInfo& info() const { return *m_info; }

  private:
    APIStreamingInfo& add(bool output) {
        const int c = m_info->m_uNumConfigurations - 1;
        if (c < 0 || c >= kAPIMaxConfigurations)
            throw std::logic_error("a format outside the block's configurations");
        APIInterfaceInfo& interface =
            m_info->m_cConfigurations[c].m_cInterfaces[output ? kOutputInterface : kInputInterface];
        if (interface.m_uNumFormats >= kAPIMaxFormats)
            throw std::logic_error("more formats than an interface holds");
        APIInterfaceAlternateInfo& alt = interface.m_cFormats[interface.m_uNumFormats++];
        alt.m_uAlternateSetting = interface.m_uNumFormats;
        alt.m_uNumEndpoints = 1;
        alt.m_cEndpoints[0].m_uAddress = output ? 0x01 : 0x81;
        alt.m_cEndpoints[0].m_uMaxPacketSize = 512;
        return alt.m_cStreaming;
    }

    std::unique_ptr<APIDeviceInfo> m_info;
};
