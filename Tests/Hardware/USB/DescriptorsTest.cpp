// Descriptor bytes: the parser on odd input, and the simulated Orvex's own
// descriptors at both speeds as the host reads them off the bus.
#include <gtest/gtest.h>

#include <sim/device/OrvexDevice.h>
#include <sim/usb/Descriptors.h>

namespace {

using namespace sim;
using namespace sim::usb;

// Builds a 9-byte configuration header followed by body. The total is written as given, low byte
// first (300 becomes 0x2C, 0x01), and is not checked against body, so a case can claim more or
// fewer bytes than it holds.
std::vector<uint8_t> header(uint16_t total, std::vector<uint8_t> body) {
    std::vector<uint8_t> out{9, 2, uint8_t(total), uint8_t(total >> 8), 1, 1, 0, 0x80, 50};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// One input for the parser and what should come of it. The interface and endpoint counts are
// compared only when ok is true.
struct ParseCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    size_t interfaces;
    size_t endpoints;       // in all interfaces
    const char* errorPart;  // expected in the error or the notes
};

// Separates input that fails the parse, such as a zero length or a descriptor running past the
// end, from input that is parsed with a note, such as a short endpoint that is dropped while its
// interface stays.
TEST(Descriptors, TheParserOnOddBytes) {
    const std::vector<uint8_t> iface{9, 4, 0, 0, 1, 0xFF, 0, 0, 0};
    // An interrupt IN endpoint of 8 bytes. With the 9-byte header and the 9-byte interface above
    // it makes 25 bytes, the total that the good case declares.
    const std::vector<uint8_t> endpoint{7, 5, 0x81, 3, 8, 0, 1};
    auto with = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Unless a case is about the total itself, it should match the bytes: 9 + 7 + 9 + 7 = 32 for
    // the endpoint before any interface, 9 + 9 + 1 = 19 for the trailing byte. A wrong total would
    // bring in a second oddity and could hide the one being tested.
    const ParseCase cases[] = {
        {"Good", header(25, with({iface, endpoint})), true, 1, 1, ""},
        {"TooShort", {9, 2, 9, 0}, false, 0, 0, "too few"},
        {"NotAConfiguration", {9, 1, 9, 0, 1, 1, 0, 0, 0}, false, 0, 0, "not a configuration"},
        {"TotalShorterThanHeader", header(4, {}), false, 0, 0, "shorter than the header"},
        {"ZeroLengthDescriptor", header(20, with({iface, {0, 5}})), false, 1, 0, "length 0"},
        {"DescriptorPastTheEnd", header(25, with({iface, {9, 5, 0x81}})), false, 1, 0, "past the end"},
        // What lies beyond wTotalLength is not looked at; fewer bytes than it says are noted.
        {"BytesBeyondTotalLength", with({header(18, iface), endpoint}), true, 1, 0, ""},
        {"FewerBytesThanTotalLength", header(100, with({iface, endpoint})), true, 1, 1,
         "of 100 bytes present"},
        {"EndpointBeforeAnyInterface", header(32, with({endpoint, iface, endpoint})), true, 1, 1,
         "endpoint outside an interface"},
        {"ShortInterfaceDropsItsEndpoints", header(21, with({{5, 4, 0, 0, 1}, endpoint})), true, 0, 0,
         "short interface"},
        {"ShortEndpoint", header(22, with({iface, {4, 5, 0x81, 3}})), true, 1, 0, "short endpoint"},
        {"TrailingByte", header(19, with({iface, {7}})), true, 1, 0, "trailing"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigurationDescriptor config;
        ParseResult r = parseConfiguration(c.bytes.data(), c.bytes.size(), config);
        EXPECT_EQ(r.ok, c.ok) << r.error;
        // Checked for successful parses too, because r.error also carries the notes about what was
        // skipped or missing.
        EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << r.error;
        if (!c.ok) continue;
        EXPECT_EQ(config.interfaces.size(), c.interfaces);
        size_t endpoints = 0;
        for (auto& i : config.interfaces) endpoints += i.endpoints.size();
        EXPECT_EQ(endpoints, c.endpoints);
    }
}

// A descriptor of a class-specific type belongs to the interface or endpoint it follows: the 0x24
// one goes to the interface's extra bytes, the 0x25 one to the endpoint's. Rebuilding gives the
// same bytes only if each is written back right after its owner.
TEST(Descriptors, ClassSpecificDescriptorsStayWithTheirOwner) {
    std::vector<uint8_t> body{9, 4,    1,    1,    1,    1, 2,  0, 0,  // audio streaming interface
                              8, 0x24, 2,    1,    2,    3, 24, 0,     // its format
                              9, 5,    0x84, 5,    0x26, 1, 1,  0, 0,  // a 9-byte audio endpoint
                              7, 0x25, 1,    0x81, 2,    1, 0};        // its class-specific part
    auto bytes = header(uint16_t(9 + body.size()), body);
    ConfigurationDescriptor c;
    ASSERT_TRUE(parseConfiguration(bytes.data(), bytes.size(), c).ok);
    ASSERT_EQ(c.interfaces.size(), 1u);
    EXPECT_EQ(c.interfaces[0].extra.size(), 8u);
    ASSERT_EQ(c.interfaces[0].endpoints.size(), 1u);
    const EndpointDescriptor& e = c.interfaces[0].endpoints[0];
    // Audio endpoints have two bytes more than the usual 7. The length has to be kept, or the
    // rebuilt descriptor would come out shorter than the original.
    EXPECT_EQ(e.bLength, 9);
    EXPECT_EQ(e.wMaxPacketSize, 0x0126);
    EXPECT_EQ(e.extra.size(), 7u);
    // Built again, the bytes are the same.
    EXPECT_EQ(buildConfiguration(c), bytes);
}

// Periods are in microframes of 125 us, eight to a frame. At high speed a periodic endpoint's
// period is 2^(bInterval-1), so 4 gives 8; a full-speed interrupt endpoint counts frames, so 10
// gives 80. An interval of 0 is treated as 1, and bulk gets one microframe at high speed or one
// frame at full speed.
TEST(Descriptors, PeriodsOfPeriodicEndpoints) {
    struct Row {
        EndpointType type;
        uint8_t bInterval;
        Speed speed;
        uint32_t microframes;
    };
    const Row rows[] = {
        {EndpointType::Isochronous, 1, Speed::High, 1}, {EndpointType::Isochronous, 4, Speed::High, 8},
        {EndpointType::Isochronous, 1, Speed::Full, 8}, {EndpointType::Isochronous, 0, Speed::High, 1},
        {EndpointType::Interrupt, 4, Speed::High, 8},   {EndpointType::Interrupt, 10, Speed::Full, 80},
        {EndpointType::Interrupt, 0, Speed::Full, 8},   {EndpointType::Bulk, 0, Speed::High, 1},
        {EndpointType::Bulk, 0, Speed::Full, 8},
    };
    for (const Row& r : rows) {
        EndpointDescriptor e;
        e.bmAttributes = uint8_t(r.type);
        e.bInterval = r.bInterval;
        EXPECT_EQ(e.periodMicroframes(r.speed), r.microframes)
            << endpointTypeName(r.type) << " " << int(r.bInterval) << " " << speedName(r.speed);
    }
    EndpointDescriptor wide;
    // The low 11 bits hold the size, 0x400, and bits 11 and 12 the additional transactions, here
    // 2, which makes 3 in all.
    wide.wMaxPacketSize = 0x1400;  // three 1024-byte transactions per microframe
    EXPECT_EQ(wide.packetBytes(), 0x400);
    EXPECT_EQ(wide.transactionsPerMicroframe(), 3u);
}

TEST(Descriptors, StringsComeBackAsAscii) {
    auto d = stringDescriptor("Orvex");
    // Two header bytes and two for each of the five UTF-16 characters.
    EXPECT_EQ(d.size(), 12u);
    EXPECT_EQ(parseStringDescriptor(d.data(), d.size()), "Orvex");
    EXPECT_EQ(parseStringDescriptor(d.data(), 7), "Or");  // cut short: half a character is dropped
    const uint8_t odd[] = {200, 3, 'a', 0, 0xAC, 0x20};   // says 200 bytes, holds 6; the Euro sign
    // The length byte is not believed beyond the bytes actually passed in, and a character outside
    // ASCII becomes a question mark instead of being dropped.
    EXPECT_EQ(parseStringDescriptor(odd, sizeof odd), "a?");
}

// What the driver's descriptor model and selection rules need to find.
struct EndpointExpectation {
    // The endpoint is looked up in alternate 1 of this interface; bit 7 of the address marks an IN
    // endpoint.
    uint8_t interface, address;
    EndpointType type;
    uint16_t maxPacket;
    uint8_t interval;
};

TEST(OrvexDescriptors, HighAndFullSpeedEndpoints) {
    const std::vector<EndpointExpectation> high = {
        {0, 0x01, EndpointType::Isochronous, 288, 1}, {0, 0x02, EndpointType::Bulk, 512, 0},
        {0, 0x83, EndpointType::Interrupt, 64, 4},    {1, 0x84, EndpointType::Bulk, 512, 0},
        {1, 0x85, EndpointType::Isochronous, 64, 4},
    };
    // Full speed is not just smaller packets: 0x84 turns from bulk into isochronous and 0x85 is
    // gone, so a host cannot carry endpoint types over from one speed to the other.
    const std::vector<EndpointExpectation> full = {
        {0, 0x01, EndpointType::Isochronous, 294, 1},
        {0, 0x02, EndpointType::Bulk, 64, 0},
        {0, 0x83, EndpointType::Interrupt, 16, 1},
        {1, 0x84, EndpointType::Isochronous, 294, 1},
    };
    for (Speed speed : {Speed::High, Speed::Full}) {
        SCOPED_TRACE(speedName(speed));
        DeviceModel m = OrvexDevice::model({}, speed);
        EXPECT_EQ(m.device.idVendor, 0x6B39);
        EXPECT_EQ(m.device.idProduct, 0x0026);
        EXPECT_EQ(m.device.bcdDevice, 0x0100);
        EXPECT_EQ(m.device.bcdUSB, 0x0200);
        EXPECT_EQ(m.device.bDeviceClass, 0xFF);
        EXPECT_EQ(m.device.bMaxPacketSize0, 64);
        EXPECT_EQ(m.device.bNumConfigurations, 1);
        ASSERT_EQ(m.configurations.size(), 1u);
        const ConfigurationDescriptor& c = m.configurations[0];
        EXPECT_EQ(c.bConfigurationValue, 1);
        EXPECT_EQ(c.bNumInterfaces, 2);
        // Two vendor interfaces, alternate 0 empty, alternate 1 streaming.
        ASSERT_EQ(c.interfaces.size(), 4u);
        // The list has one entry per alternate setting, so the two interfaces counted by
        // bNumInterfaces give four entries.
        for (auto& i : c.interfaces) {
            EXPECT_EQ(i.bInterfaceClass, 0xFF);
            EXPECT_EQ(i.bInterfaceSubClass, 0);
            EXPECT_EQ(i.bInterfaceProtocol, 0);
            EXPECT_TRUE(i.extra.empty());  // no audio-class format descriptors
            if (i.bAlternateSetting == 0) {
                EXPECT_TRUE(i.endpoints.empty());
            }
        }
        const auto& expected = speed == Speed::High ? high : full;
        size_t count = 0;
        for (auto& i : c.interfaces) count += i.endpoints.size();
        // The loop below finds only endpoints that are missing or differ; comparing the totals
        // also catches one the device has beyond the expected list.
        EXPECT_EQ(count, expected.size());
        for (const EndpointExpectation& x : expected) {
            const EndpointDescriptor* e = c.findEndpoint(x.interface, 1, x.address);
            ASSERT_TRUE(e) << std::hex << int(x.address);
            EXPECT_EQ(e->type(), x.type);
            // Compares the raw field, so this also requires the bits for additional transactions
            // to be zero.
            EXPECT_EQ(e->wMaxPacketSize, x.maxPacket);
            EXPECT_EQ(e->bInterval, x.interval);
        }
        // The isochronous OUT endpoint is asynchronous.
        EXPECT_EQ((c.findEndpoint(0, 1, 0x01)->bmAttributes >> 2) & 3, 1);
    }
    // With default options the feedback endpoint has interval 4, which is 8 microframes or 1 ms;
    // this option makes it report every microframe.
    OrvexOptions fast;
    fast.feedbackInterval = 1;
    EXPECT_EQ(OrvexDevice::model(fast, Speed::High).configurations[0].findEndpoint(1, 1, 0x85)->bInterval, 1);
}

TEST(OrvexDescriptors, ATestCanHandTheHostOddDescriptors) {
    OrvexOptions o;
    // The hook gets the finished model and edits it in place. The copy is made before the interval
    // changes, so configuration 2 keeps the old value. The third configuration is given as raw
    // bytes, a bare header with no interfaces, which is why the device announces 3 while the
    // parsed list holds 2.
    o.customize = [](Speed, DeviceModel& m) {
        m.device.bNumConfigurations = 3;
        m.configurations.push_back(m.configurations[0]);
        m.configurations[1].bConfigurationValue = 2;
        m.rawConfigurations[2] = {9, 2, 9, 0, 0, 3, 0, 0x80, 0};
        m.configurations[0].interfaces[1].endpoints[0].bInterval = 2;
    };
    DeviceModel m = OrvexDevice::model(o, Speed::High);
    EXPECT_EQ(m.device.bNumConfigurations, 3);
    EXPECT_EQ(m.configurations[0].findEndpoint(0, 1, 0x01)->bInterval, 2);
    EXPECT_EQ(m.configurations[1].bConfigurationValue, 2);
}

// Pins the wording people read in logs, with values worked out from the raw fields: bcdDevice
// 0x0100 reads as 1.00, interval 1 as 125 us, and interval 4 as 8 microframes, shown as every
// frame.
TEST(OrvexDescriptors, DescribedAsAPersonReadsThem) {
    DeviceModel m = OrvexDevice::model({}, Speed::High);
    std::string device = describeDevice(m.device, "Tembra", "Orvex", "OX26-100417");
    EXPECT_NE(device.find("vendor 0x6B39 \"Tembra\", product 0x0026 \"Orvex\", release 1.00"),
              std::string::npos)
        << device;
    std::string config = describeConfiguration(m.configurations[0], Speed::High);
    EXPECT_NE(config.find(
                  "Endpoint 0x01 OUT isochronous (asynchronous data), 288 bytes, every microframe (125 us)"),
              std::string::npos)
        << config;
    EXPECT_NE(config.find("Endpoint 0x85 IN isochronous (feedback), 64 bytes, every frame (1 ms)"),
              std::string::npos)
        << config;
}

}  // namespace
