// The capability block's search, bandwidth figure and device texts, driven on
// hand-built blocks (the block is what user space receives, so these are the
// results a plug-in sees).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <APIDeviceInfo.h>

namespace {

// Builds capability blocks by hand and checks what the search, the bandwidth figure and the device
// texts return for them. Block allocates a zeroed block and fills configuration 0 through
// interface() and then add(); the tests pass the result to scanAPIDeviceInfo, whose last two
// arguments skip continuous ranges and select output rather than input. The endpoint rules run as
// a table, one single-interface block per row, because they depend on vendor, product and release.
// The bandwidth and text tests need no block: they fill scan results or text buffers directly.
// Each test builds its own data, so no state passes between them.
struct Endpoint {
    // Bit 7 is the USB direction: 0x81 is IN endpoint 1, 0x01 is OUT endpoint 1.
    uint8_t address;
    uint16_t maxPacket;
};

// Rows fill this by position, so a format with listed rates still has to spell out the two range
// zeros to reach its endpoints: {1, 24, 2, {44100}, 0, 0, {{0x01, 4}}} is alternate 1, 24 bits, 2
// channels, one rate, no range and one OUT endpoint of 4 bytes.
struct Format {
    uint8_t alternate;
    uint8_t bits;
    uint8_t channels;
    std::vector<uint32_t> rates;  // empty + range: continuous
    uint32_t lower = 0, upper = 0;
    std::vector<Endpoint> endpoints;
};

// A heap block (98584 bytes) with a small builder for one configuration.
struct Block {
    std::unique_ptr<APIDeviceInfo> info = std::make_unique<APIDeviceInfo>();
    Block(uint16_t vendor, uint16_t product, uint16_t release = 0x0100) {
        // The counts must start at zero: interface() only raises the interface count and add()
        // uses the format count as its next index.
        std::memset(info.get(), 0, sizeof(APIDeviceInfo));
        info->m_uVendorID = vendor;
        info->m_uProductID = product;
        info->m_uRelease = release;
        info->m_uNumConfigurations = 1;
    }
    // Claims a slot of configuration 0 and gives it an interface number; the two are independent,
    // which the endpoint rules rely on. The count grows to cover the slot, so claiming 0 and then
    // 2 gives a count of 3 with slot 1 left zeroed and without formats. The reference points into
    // the heap block, so it survives further calls and a move of the Block. The slot must lie
    // within the interface array, as it is not checked here.
    APIInterfaceInfo& interface(uint8_t slot, uint8_t number) {
        APIConfigInfo& c = info->m_cConfigurations[0];
        if (c.m_uNumInterfaces <= slot) c.m_uNumInterfaces = uint8_t(slot + 1);
        APIInterfaceInfo& i = c.m_cInterfaces[slot];
        i.m_uInterfaceNumber = number;
        i.m_uInterfaceSubClass = 2;
        return i;
    }
    // Appends a format at the interface's next free position, so the order of calls sets the
    // format positions a search reports. The format array's size is not checked here.
    void add(APIInterfaceInfo& i, const Format& f) {
        APIInterfaceAlternateInfo& e = i.m_cFormats[i.m_uNumFormats++];
        e.m_uAlternateSetting = f.alternate;
        e.m_cStreaming.m_uBitResolution = f.bits;
        e.m_cStreaming.m_uNumChannels = f.channels;
        if (f.rates.empty()) {
            e.m_cStreaming.m_bContinuous = 1;
            e.m_cStreaming.m_uLowerRate = f.lower;
            e.m_cStreaming.m_uUpperRate = f.upper;
        }
        // The count is the list's full length while the copy stops at the array's end. For a
        // continuous format it is 0, leaving only the range to match.
        e.m_cStreaming.m_uNumRates = uint8_t(f.rates.size());
        for (size_t r = 0; r < f.rates.size() && r < kAPIMaxRates; ++r)
            e.m_cStreaming.m_uRates[r] = f.rates[r];
        e.m_uNumEndpoints = uint8_t(f.endpoints.size());
        // The block's endpoint puts the packet size before the address, the reverse of Endpoint
        // above, hence the swapped order.
        for (size_t k = 0; k < f.endpoints.size() && k < kAPIMaxEndpoints; ++k)
            e.m_cEndpoints[k] = {f.endpoints[k].maxPacket, f.endpoints[k].address, 0};
    }
};

// The product's block as start builds it at high speed: interface 0 carries
// the output (isochronous OUT 0x01, bulk OUT 0x02, interrupt IN 0x83),
// interface 1 the input (bulk IN 0x84, feedback IN 0x85).
Block productBlock(uint8_t outputs = 4, uint8_t inputs = 2) {
    Block b(0x6B39, 0x0026);
    APIInterfaceInfo& out = b.interface(0, 0);
    // The interrupt IN endpoint shares this format with the OUT endpoints, so interface 0 also has
    // an endpoint that suits an input search. With the default 4 outputs, the channel count keeps
    // a 2-channel input search off it.
    b.add(out, {1, 24, outputs, {44100}, 0, 0, {{0x01, 296}, {0x02, 512}, {0x83, 64}}});
    APIInterfaceInfo& in = b.interface(1, 1);
    b.add(in, {1, 24, inputs, {44100}, 0, 0, {{0x84, 512}, {0x85, 64}}});
    return b;
}

TEST(CapabilityScan, ProductFindsOutputOnOutEndpointAndInputOnInEndpoint) {
    Block b = productBlock();
    APIDeviceInfoScanResult out = scanAPIDeviceInfo(*b.info, 0, 44100, 24, 4, false, true);
    ASSERT_EQ(out.m_bFound, 1);
    EXPECT_EQ(out.m_uInterfacePos, 0);
    EXPECT_EQ(out.m_uFormatPos, 0);
    EXPECT_EQ(out.m_uSampleRate, 44100u);
    EXPECT_EQ(out.m_uBitResolution, 24);
    EXPECT_EQ(out.m_uNumChannels, 4);

    // Interface 0 has an IN endpoint too, but its 4 channels don't match the 2 asked for, so the
    // match must be in slot 1.
    APIDeviceInfoScanResult in = scanAPIDeviceInfo(*b.info, 0, 44100, 24, 2, false, false);
    ASSERT_EQ(in.m_bFound, 1);
    EXPECT_EQ(in.m_uInterfacePos, 1);

    // Only 44100 Hz, only the reported counts, only configuration 0.
    EXPECT_EQ(scanAPIDeviceInfo(*b.info, 0, 48000, 24, 4, false, true).m_bFound, 0);
    EXPECT_EQ(scanAPIDeviceInfo(*b.info, 0, 44100, 16, 4, false, true).m_bFound, 0);
    // Interface 1 does have 2 channels, but both of its endpoints are IN, so it can't serve an
    // output.
    EXPECT_EQ(scanAPIDeviceInfo(*b.info, 0, 44100, 24, 2, false, true).m_bFound, 0);
    EXPECT_EQ(scanAPIDeviceInfo(*b.info, 1, 44100, 24, 4, false, true).m_bFound, 0);
}

// One row of the endpoint rules: the device's identity, a single interface with a single format,
// the direction searched and the expected outcome.
struct ScanCase {
    const char* name;
    uint16_t vendor, product, release;
    uint8_t interfaceNumber;
    Format format;
    bool output;
    bool found;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ScanCase's namespace.
// Without it a failing row would be printed as a dump of its raw bytes.
void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class EndpointRules : public ::testing::TestWithParam<ScanCase> {};

// The interface sits in slot 0 whatever its number, so a rule that names interface 1 or 2 is
// tested on the number and not on the position. The search is fixed at 44100 Hz, 24 bits and 2
// channels; a new row must use that format, or it fails to match before its endpoints matter.
TEST_P(EndpointRules, DecideOnTheDevicesRule) {
    const ScanCase& c = GetParam();
    Block b(c.vendor, c.product, c.release);
    b.add(b.interface(0, c.interfaceNumber), c.format);
    EXPECT_EQ(scanAPIDeviceInfo(*b.info, 0, 44100, 24, 2, false, c.output).m_bFound, c.found ? 1 : 0)
        << c.name;
}

// The general rule wants one endpoint of the right direction with at least 4 bytes: 4 passes, 3
// does not. The fixed-alternate devices go by interface number and alternate setting instead, so
// even a 1-byte IN endpoint passes for output, though having no endpoint still fails. The
// bulk-input device limits only its input, to interface 1; its output passes on interface 3.
const ScanCase kRuleCases[] = {
    {"general: OUT endpoint of 4 bytes",
     0x6B39,
     0x0026,
     0x0100,
     0,
     {1, 24, 2, {44100}, 0, 0, {{0x01, 4}}},
     true,
     true},
    {"general: OUT endpoint of 3 bytes",
     0x6B39,
     0x0026,
     0x0100,
     0,
     {1, 24, 2, {44100}, 0, 0, {{0x01, 3}}},
     true,
     false},
    {"general: only an IN endpoint for output",
     0x6B39,
     0x0026,
     0x0100,
     0,
     {1, 24, 2, {44100}, 0, 0, {{0x81, 64}}},
     true,
     false},
    {"general: second endpoint passes",
     0x6B39,
     0x0026,
     0x0100,
     0,
     {1, 24, 2, {44100}, 0, 0, {{0x01, 2}, {0x81, 64}}},
     false,
     true},
    {"no endpoints never passes", 0x6B39, 0x0026, 0x0100, 0, {1, 24, 2, {44100}, 0, 0, {}}, true, false},
    {"fixed alternate 1: output on interface 0 alt 1, any endpoint",
     0x6B39,
     0x0070,
     0x0100,
     0,
     {1, 24, 2, {44100}, 0, 0, {{0x81, 1}}},
     true,
     true},
    {"fixed alternate 1: output on interface 1 refused",
     0x6B39,
     0x0070,
     0x0100,
     1,
     {1, 24, 2, {44100}, 0, 0, {{0x01, 64}}},
     true,
     false},
    {"fixed alternate 1: input on interface 1 alt 1",
     0x6B39,
     0x0070,
     0x0100,
     1,
     {1, 24, 2, {44100}, 0, 0, {{0x01, 64}}},
     false,
     true},
    {"fixed alternate 1: alternate 2 refused",
     0x6B39,
     0x0070,
     0x0100,
     1,
     {2, 24, 2, {44100}, 0, 0, {{0x81, 64}}},
     false,
     false},
    {"fixed alternate 1 without endpoints",
     0x6B39,
     0x0070,
     0x0100,
     0,
     {1, 24, 2, {44100}, 0, 0, {}},
     true,
     false},
    {"fixed alternate 2: output on interface 1 alt 2",
     0x4E82,
     0x8041,
     0x0100,
     1,
     {2, 24, 2, {44100}, 0, 0, {{0x81, 1}}},
     true,
     true},
    {"fixed alternate 2: input on interface 2 alt 2",
     0x4E82,
     0x8041,
     0x0100,
     2,
     {2, 24, 2, {44100}, 0, 0, {{0x01, 1}}},
     false,
     true},
    {"fixed alternate 2 only for release 0x0200 of 0x6A02",
     0x5C17,
     0x6A02,
     0x0200,
     1,
     {2, 24, 2, {44100}, 0, 0, {{0x81, 1}}},
     true,
     true},
    {"0x6A02 release 0x0201 takes the general rule",
     0x5C17,
     0x6A02,
     0x0201,
     1,
     {2, 24, 2, {44100}, 0, 0, {{0x81, 64}}},
     true,
     false},
    {"bulk input: IN endpoint on interface 1",
     0x5C17,
     0xAFFE,
     0x0100,
     1,
     {1, 24, 2, {44100}, 0, 0, {{0x82, 512}}},
     false,
     true},
    {"bulk input: IN endpoint on interface 2 refused",
     0x5C17,
     0xAFFE,
     0x0100,
     2,
     {1, 24, 2, {44100}, 0, 0, {{0x82, 512}}},
     false,
     false},
    {"bulk input: output as the general rule",
     0x5C17,
     0xAFFE,
     0x0100,
     3,
     {1, 24, 2, {44100}, 0, 0, {{0x02, 512}}},
     true,
     true},
};

// Without a name generator the rows are numbered from 0, so a row inserted in the middle renumbers
// those after it. The row names hold spaces and colons, which GoogleTest doesn't accept in test
// names.
INSTANTIATE_TEST_SUITE_P(CapabilityScan, EndpointRules, ::testing::ValuesIn(kRuleCases));

TEST(CapabilityScan, ContinuousRangeUnlessSkipped) {
    Block b(0x1234, 0x5678);
    b.add(b.interface(0, 0), {1, 24, 2, {}, 8000, 96000, {{0x01, 200}}});
    EXPECT_EQ(scanAPIDeviceInfo(*b.info, 0, 48000, 24, 2, false, true).m_bFound, 1);
    EXPECT_EQ(scanAPIDeviceInfo(*b.info, 0, 48000, 24, 2, true, true).m_bFound, 0);
    // Both ends of the range belong to it: 8000 and 96000 match, 96001 does not.
    EXPECT_EQ(scanAPIDeviceInfo(*b.info, 0, 8000, 24, 2, false, true).m_bFound, 1);
    EXPECT_EQ(scanAPIDeviceInfo(*b.info, 0, 96000, 24, 2, false, true).m_bFound, 1);
    EXPECT_EQ(scanAPIDeviceInfo(*b.info, 0, 96001, 24, 2, false, true).m_bFound, 0);
}

TEST(CapabilityScan, PositionsNameTheSlotsOfTheMatch) {
    Block b(0x1234, 0x5678);
    APIInterfaceInfo& i0 = b.interface(0, 0);
    b.add(i0, {1, 16, 2, {44100}, 0, 0, {{0x01, 200}}});
    APIInterfaceInfo& i2 = b.interface(2, 2);
    // Right bits, channels and direction but the wrong rate, so the search has to go on to the
    // next format of the same interface.
    b.add(i2, {1, 24, 2, {48000}, 0, 0, {{0x02, 200}}});
    b.add(i2, {1, 24, 2, {44100, 48000}, 0, 0, {{0x02, 200}}});
    APIDeviceInfoScanResult r = scanAPIDeviceInfo(*b.info, 0, 44100, 24, 2, false, true);
    ASSERT_EQ(r.m_bFound, 1);
    // Positions are zero-based indexes into the block, not alternate settings: both formats here
    // have alternate 1, yet the match is format 1. The unused slot 1 is still counted.
    EXPECT_EQ(r.m_uInterfacePos, 2);
    EXPECT_EQ(r.m_uFormatPos, 1);
}

// Counts in a block come from a device or another process: a count beyond its
// array is read as the array's size, never past it.
TEST(CapabilityScan, CountsBeyondTheirArraysAreBounded) {
    auto info = std::make_unique<APIDeviceInfo>();
    std::memset(info.get(), 0xFF, sizeof(APIDeviceInfo));
    // Every slot is "0xFF": 255 bits, 255 channels, endpoints 0xFFFF at 0xFF (IN).
    APIDeviceInfoScanResult r = scanAPIDeviceInfo(*info, 3, 0xFFFFFFFF, 255, 255, false, false);
    // Configuration 3 is searched and matches in every field: endpoint 0xFF has the IN bit set,
    // and 0xFFFF is well above the 4-byte minimum.
    EXPECT_EQ(r.m_bFound, 1);
    EXPECT_EQ(scanAPIDeviceInfo(*info, 4, 44100, 24, 2, false, false).m_bFound, 0);
    EXPECT_EQ(scanAPIDeviceInfo(*info, 200, 44100, 24, 2, false, false).m_bFound, 0);

    Block b(0x1234, 0x5678);
    APIInterfaceInfo& i = b.interface(0, 0);
    b.add(i, {1, 24, 2, {44100}, 0, 0, {{0x01, 200}}});
    // The one real match stays at the first position of every array, so the inflated counts must
    // not hide it.
    i.m_cFormats[0].m_cStreaming.m_uNumRates = 200;  // rates past 16 are not described
    i.m_cFormats[0].m_uNumEndpoints = 200;
    i.m_uNumFormats = 200;
    b.info->m_cConfigurations[0].m_uNumInterfaces = 200;
    EXPECT_EQ(scanAPIDeviceInfo(*b.info, 0, 44100, 24, 2, false, true).m_bFound, 1);
}

// Two scan results and the bytes per millisecond they need together.
struct BandwidthCase {
    uint8_t bitsA, channelsA;
    uint32_t rateA;
    bool foundA;
    uint8_t bitsB, channelsB;
    uint32_t rateB;
    bool foundB;
    uint32_t bytesPerMs;
};

TEST(CapabilityScan, BandwidthFigures) {
    const BandwidthCase cases[] = {
        {24, 2, 44100, true, 0, 0, 0, false, 264},
        {24, 4, 44100, true, 0, 0, 0, false, 529},
        {24, 4, 44100, true, 24, 2, 44100, true, 529 + 264},
        {24, 2, 44100, false, 24, 2, 48000, true, 288},
        {24, 2, 44100, false, 24, 2, 48000, false, 0},
        {16, 2, 48000, true, 32, 2, 96000, true, 192 + 768},
        {20, 1, 44100, true, 8, 2, 44100, true, 132},  // 8 bits count 0 bytes
    };
    // Each found side adds rate * channels * bytes per sample / 1000, rounded down: 44100 * 2 * 3
    // / 1000 = 264.6 gives 264, and 4 channels give 529. A side that was not found adds nothing
    // even with its format filled in, as the fourth row shows with 288 from the second side alone.
    for (const BandwidthCase& c : cases) {
        APIDeviceInfoScanResult a{}, b{};
        a.m_bFound = c.foundA, a.m_uBitResolution = c.bitsA, a.m_uNumChannels = c.channelsA,
        a.m_uSampleRate = c.rateA;
        b.m_bFound = c.foundB, b.m_uBitResolution = c.bitsB, b.m_uNumChannels = c.channelsB,
        b.m_uSampleRate = c.rateB;
        EXPECT_EQ(usbCalculateBandwidth(a, b), c.bytesPerMs) << int(c.bitsA) << "/" << int(c.channelsA);
    }
}

TEST(CapabilityScan, BytesFromBits) {
    // 20 bits take 3 whole bytes. Widths outside the supported ones, negative ones included, give
    // 0 rather than an error, which is why an 8-bit stream adds nothing to the bandwidth.
    const std::pair<int, int> cases[] = {{16, 2}, {20, 3}, {24, 3},  {32, 4},
                                         {8, 0},  {0, 0},  {-24, 0}, {33, 0}};
    for (auto [bits, bytes] : cases) EXPECT_EQ(getBytesFromBits(bits), bytes) << bits;
}

struct TextCase {
    uint16_t vendorID, productID;
    const char* vendorIn;
    const char* productIn;
    const char* vendorOut;
    const char* productOut;
};

// Some device rows replace texts the device did supply, and not always both: 0x7E14/0x2100 gets a
// new vendor and product, while 0x6B39/0x0040 keeps its vendor and only the product changes.
TEST(DeviceTexts, EmptyTextsAndDeviceRows) {
    const TextCase cases[] = {
        {0x6B39, 0x0026, "Tembra", "Orvex", "Tembra", "Orvex"},
        {0x6B39, 0x0026, "", "", "Unknown vendor", "USB Device"},
        {0x6B39, 0x0040, "Tembra", "Something", "Tembra", "Tembra BRALLOW"},
        {0x7E14, 0x2100, "x", "y", "quennel", "Dorlap"},
        {0x5D6B, 0x17EF, "", "y", "", "Pellan Tone Base"},
        {0x52E7, 0x3000, "", "", "Unknown vendor", "Krelt2"},
    };
    for (const TextCase& c : cases) {
        // The function rewrites both texts in place, so each buffer has the full text size, not
        // just room for the input. They are declared inside the loop so that no text carries over
        // from the row before.
        char vendor[kAPIDeviceTextSize] = {}, product[kAPIDeviceTextSize] = {};
        std::strcpy(vendor, c.vendorIn);
        std::strcpy(product, c.productIn);
        driverOverwriteProductVendorStrings(vendor, product, c.vendorID, c.productID);
        EXPECT_STREQ(vendor, c.vendorOut);
        EXPECT_STREQ(product, c.productOut);
    }
}

}  // namespace
