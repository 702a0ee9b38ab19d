/*
 * Searches a device's capability block for a format that fits a requested width, channel count,
 * rate and direction, and holds the per-device exceptions this needs. scanAPIDeviceInfo picks one
 * endpoint rule from the device's identity, then walks interfaces, formats and endpoints until the
 * first fit. Its results feed usbCalculateBandwidth, which skips those not found. Independently of
 * the search, driverOverwriteProductVendorStrings repairs the device's name texts from a second
 * table. Nothing here keeps state between calls.
 */
#include "APIDeviceInfo.h"

#include <cstring>
#include <initializer_list>

namespace {

// As this value is the wildcard, a row cannot single out release 0xFFFF itself.
constexpr uint16_t kAnyRelease = 0xFFFF;

struct DeviceKey {
    uint16_t vendor;
    uint16_t product;
    uint16_t release;  // kAnyRelease: every release
};

// Which endpoint of a matching format the search accepts, per device.
enum class EndpointRule : uint8_t {
    General,          // an endpoint of the direction with wMaxPacketSize >= 4
    FixedAlternate1,  // output on interface 0, input on interface 1, alternate 1
    FixedAlternate2,  // output on interface 1, input on interface 2, alternate 2
    // Input must sit on interface 1 and also pass the general test; output takes the general test
    // on any interface. The endpoint record carries no transfer type, so none is checked.
    BulkInOnInterface1,
};

struct EndpointRuleRow {
    DeviceKey device;
    EndpointRule rule;
};

// Searched from the top and the first match decides, so a row for a single release has to stand
// above an any-release row for the same device. Devices without a row get the General rule.
constexpr EndpointRuleRow kEndpointRules[] = {
    {{0x4E82, 0x8017, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x4E82, 0x8030, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x4E82, 0x801E, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x4E82, 0x8025, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x4E82, 0x8034, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x4E82, 0x8035, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x3F2C, 0x0030, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x5C17, 0x0014, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x58F3, 0x0010, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x58F3, 0x207F, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x3D58, 0x4002, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x6B39, 0x0070, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x6B39, 0x0074, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x6B39, 0x0078, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x6B39, 0x0040, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x7C42, 0x001A, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x7C42, 0x0018, kAnyRelease}, EndpointRule::FixedAlternate1},
    {{0x7C42, 0x0019, kAnyRelease}, EndpointRule::FixedAlternate1},

    {{0x4A63, 0x0008, kAnyRelease}, EndpointRule::FixedAlternate2},
    {{0x5C17, 0xA192, kAnyRelease}, EndpointRule::FixedAlternate2},
    {{0x5C17, 0x2416, kAnyRelease}, EndpointRule::FixedAlternate2},
    {{0x5C17, 0x1016, kAnyRelease}, EndpointRule::FixedAlternate2},
    {{0x5C17, 0xC150, kAnyRelease}, EndpointRule::FixedAlternate2},
    {{0x5C17, 0x6A02, 0x0200}, EndpointRule::FixedAlternate2},
    {{0x4E82, 0x8041, kAnyRelease}, EndpointRule::FixedAlternate2},
    {{0x4E82, 0x8040, kAnyRelease}, EndpointRule::FixedAlternate2},
    {{0x4E82, 0x8046, kAnyRelease}, EndpointRule::FixedAlternate2},
    {{0x4E82, 0x8048, kAnyRelease}, EndpointRule::FixedAlternate2},

    {{0x5C17, 0x0003, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x5C17, 0xAFFE, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x5C17, 0xD064, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x5C17, 0xDA01, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x5C17, 0xFF01, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x5C17, 0xFF4D, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x5C17, 0xFFDD, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x5C17, 0xFFD2, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x5C17, 0xFFDB, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x5C17, 0xFFAD, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x5C17, 0xCF00, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x3A6E, 0x0111, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x57D6, 0x100A, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x57D6, 0x1006, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x57D6, 0x1005, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x57D6, 0x1009, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x57D6, 0x1019, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x57D6, 0x1037, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x6D2A, 0x0102, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x6D2A, 0x0103, kAnyRelease}, EndpointRule::BulkInOnInterface1},
    {{0x39B4, 0x005C, kAnyRelease}, EndpointRule::BulkInOnInterface1},
};

// The release counts only if the key names one: the row for 0x5C17/0x6A02 matches release 0x0200,
// while release 0x0201 of that product falls through to General.
bool matches(const DeviceKey& key, uint16_t vendor, uint16_t product, uint16_t release) {
    return key.vendor == vendor && key.product == product &&
           (key.release == kAnyRelease || key.release == release);
}

EndpointRule endpointRuleFor(const APIDeviceInfo& info) {
    for (const EndpointRuleRow& row : kEndpointRules)
        if (matches(row.device, info.m_uVendorID, info.m_uProductID, info.m_uRelease)) return row.rule;
    return EndpointRule::General;
}

constexpr uint8_t kEndpointIn = 0x80;

// Bit 7 of the address gives the direction: 0x81 serves input, 0x02 serves output. An endpoint
// declaring fewer than 4 bytes per packet is refused for both.
bool generalRulePasses(const APIEndpointInfo& ep, bool output) {
    if (ep.m_uMaxPacketSize < 4) return false;
    const bool in = (ep.m_uAddress & kEndpointIn) != 0;
    return output ? !in : in;
}

// The two fixed rules go by interface number and alternate setting alone and ignore the endpoint's
// address and packet size. With FixedAlternate2, output is found on interface 1 and input on
// interface 2, each at alternate 2. The format still needs at least one endpoint, because the scan
// calls this once per endpoint.
bool endpointPasses(EndpointRule rule, const APIInterfaceInfo& interface,
                    const APIInterfaceAlternateInfo& format, const APIEndpointInfo& ep, bool output) {
    const uint8_t number = interface.m_uInterfaceNumber;
    const uint8_t alternate = format.m_uAlternateSetting;
    switch (rule) {
        case EndpointRule::FixedAlternate1:
            return alternate == 1 && number == (output ? 0 : 1);
        case EndpointRule::FixedAlternate2:
            return alternate == 2 && number == (output ? 1 : 2);
        case EndpointRule::BulkInOnInterface1:
            if (output) return generalRulePasses(ep, true);
            return number == 1 && generalRulePasses(ep, false);
        case EndpointRule::General:
            break;
    }
    return generalRulePasses(ep, output);
}

// Keeps loops inside their arrays whatever count the block states: 200 formats against a limit of
// 16 gives 16. The limit must not be negative, since it is converted to unsigned.
uint32_t capped(uint32_t count, int limit) {
    return count < uint32_t(limit) ? count : uint32_t(limit);
}

// Both ends of a continuous range are included, so 8000..48000 offers 8000, 44100 and 48000. Such
// a format is judged by its range alone; its rate list is not consulted.
bool offersRate(const APIStreamingInfo& format, uint32_t rate, bool skipContinuous) {
    if (format.m_bContinuous) {
        if (skipContinuous) return false;
        return format.m_uLowerRate <= rate && rate <= format.m_uUpperRate;
    }
    const uint32_t count = capped(format.m_uNumRates, kAPIMaxRates);
    for (uint32_t i = 0; i < count; ++i)
        if (format.m_uRates[i] == rate) return true;
    return false;
}

// The target must hold kAPIDeviceTextSize bytes, as strncpy zero-fills the rest and so leaves
// nothing of a longer old text. It writes no terminator when the value fills the space, hence the
// explicit one in the last byte.
void copyText(char* text, const char* value) {
    std::strncpy(text, value, kAPIDeviceTextSize - 1);
    text[kAPIDeviceTextSize - 1] = 0;
}

// Texts for devices that report wrong ones; null leaves the device's own text.
struct DeviceTextRow {
    uint16_t vendorID;
    uint16_t productID;
    const char* vendor;
    const char* product;
};

constexpr DeviceTextRow kDeviceTexts[] = {
    {0x52E7, 0x1000, nullptr, "Krelt"},
    {0x52E7, 0x3000, nullptr, "Krelt2"},
    {0x7E14, 0x2100, "quennel", "Dorlap"},
    {0x5D6B, 0x17EF, "", "Pellan Tone Base"},
    {0x5D6B, 0x17FD, "Fernwave", "Sefira 5.1 USB"},
    {0x6F1D, 0x0028, "Glimmund", "Kalvan 5.1"},
    {0x4C2E, 0xC000, "Bastovin", "Lyrin Carrypak"},
    {0x5C17, 0x5B01, nullptr, "GRENDA K64 USB"},
    {0x6B39, 0x0040, nullptr, "Tembra BRALLOW"},
    {0x6B39, 0x0075, nullptr, "Tembra R5"},
    {0x57D6, 0x1018, nullptr, "Dreel-44"},
};

}  // namespace

APIDeviceInfoScanResult scanAPIDeviceInfo(const APIDeviceInfo& info, uint32_t configuration, uint32_t rate,
                                          uint8_t bits, uint8_t channels, bool skipContinuous, bool output) {
    APIDeviceInfoScanResult result{};
    // The request is echoed before any check, so a result that was not found still tells what was
    // asked for.
    result.m_uConfiguration = uint16_t(configuration);
    result.m_uSampleRate = rate;
    result.m_uBitResolution = bits;
    result.m_uNumChannels = channels;

    // The configuration is a 0-based slot, not the device's bConfigurationValue. A block claiming
    // more than 4 configurations is taken as having 4, so slot 4 comes back as not found.
    if (configuration >= capped(info.m_uNumConfigurations, kAPIMaxConfigurations)) return result;
    // The rule depends only on the device's identity, so one lookup serves the whole scan.
    const EndpointRule rule = endpointRuleFor(info);
    const APIConfigInfo& config = info.m_cConfigurations[configuration];
    const uint32_t interfaces = capped(config.m_uNumInterfaces, kAPIMaxInterfaces);
    for (uint32_t i = 0; i < interfaces; ++i) {
        const APIInterfaceInfo& interface = config.m_cInterfaces[i];
        const uint32_t formats = capped(interface.m_uNumFormats, kAPIMaxFormats);
        for (uint32_t j = 0; j < formats; ++j) {
            const APIInterfaceAlternateInfo& entry = interface.m_cFormats[j];
            // Widths must be equal, not merely the same size in bytes: a 20-bit format does not
            // satisfy a request for 24 bits, though both take 3 bytes.
            if (entry.m_cStreaming.m_uBitResolution != bits || entry.m_cStreaming.m_uNumChannels != channels)
                continue;
            if (!offersRate(entry.m_cStreaming, rate, skipContinuous)) continue;
            const uint32_t endpoints = capped(entry.m_uNumEndpoints, kAPIMaxEndpoints);
            for (uint32_t e = 0; e < endpoints; ++e) {
                // The first fit ends the scan, so lower interface slots win, then lower format
                // slots. The positions returned are array indexes, not the interface number or
                // alternate setting.
                if (endpointPasses(rule, interface, entry, entry.m_cEndpoints[e], output)) {
                    result.m_bFound = 1;
                    result.m_uInterfacePos = uint16_t(i);
                    result.m_uFormatPos = uint16_t(j);
                    return result;
                }
            }
        }
    }
    return result;
}

int getBytesFromBits(int bits) {
    switch (bits) {
        case 16:
            return 2;
        case 20:
        case 24:
            return 3;
        case 32:
            return 4;
        default:
            // Zero makes a format of unknown width add nothing to the bandwidth figure.
            return 0;
    }
}

// Multiplies before dividing, so the fraction is lost only once per result: 24 bits, 2 channels at
// 48000 gives 3 * 48000 * 2 / 1000 = 288, and 16 bits, 2 channels at 44100 gives 176 rather than
// 176.4. Together they need 464.
uint32_t usbCalculateBandwidth(const APIDeviceInfoScanResult& a, const APIDeviceInfoScanResult& b) {
    uint32_t total = 0;
    for (const APIDeviceInfoScanResult* r : {&a, &b})
        if (r->m_bFound)
            total +=
                uint32_t(getBytesFromBits(r->m_uBitResolution)) * r->m_uSampleRate * r->m_uNumChannels / 1000;
    return total;
}

void driverOverwriteProductVendorStrings(char* vendor, char* product, uint16_t vendorID, uint16_t productID) {
    // With either text missing, the other is left untouched too.
    if (!vendor || !product) return;
    if (!vendor[0]) copyText(vendor, "Unknown vendor");
    if (!product[0]) copyText(product, "USB Device");
    // Runs after the fallbacks so that a row overrides them, while a null entry keeps whatever is
    // there by now. With both texts empty, 0x57D6/0x1018 ends up as "Unknown vendor" and
    // "Dreel-44".
    for (const DeviceTextRow& row : kDeviceTexts) {
        if (row.vendorID != vendorID || row.productID != productID) continue;
        if (row.vendor) copyText(vendor, row.vendor);
        if (row.product) copyText(product, row.product);
        return;
    }
}
