/*
 * Feeds hand-built configuration descriptors to the parser and checks the resulting tree of
 * interfaces, alternate settings, pipes and class descriptors, and the records filled from it.
 * Tests on the fixture build bytes with the desc helpers, pass them through parse(), which runs
 * KVConfigurationDescriptor::scan, and then query the tree. Each parse() destroys the previous
 * tree, so pointers from an earlier call must not be used after the next one. The simulated kernel
 * log and allocator are reached through static calls and shared between tests, so they are cleared
 * or reset around the checks that depend on them. The last two tests drive a single audio format
 * object directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <KVConfigurationDescriptor.h>
#include <sim/KernelAlloc.h>
#include <sim/KernelLog.h>

#include "DescriptorBytes.h"

namespace {

using namespace desc;

// The device triple selects the special rules during a scan: kProduct triggers the re-classing of
// interface 1, while kOther gets the descriptors exactly as they stand.
constexpr VIDPID kProduct{0x6B39, 0x0026, 0x0100};
constexpr VIDPID kOther{0x1234, 0x5678, 0x0100};

// Owns the parsed tree and the bytes behind it, and fails a test that ends with a different number
// of live kernel blocks than it started with.
class DescriptorModel : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::KernelLog::clear();
        // The baseline is taken per test, so blocks that were already live are not counted as
        // leaks.
        m_blocks = sim::KernelAlloc::liveBlocks();
    }
    void TearDown() override {
        // The tree has to go before the count is compared, or its own objects would show up as
        // leaked.
        m_config.reset();
        sim::KernelAlloc::reset();
        EXPECT_EQ(sim::KernelAlloc::liveBlocks(), m_blocks) << "descriptor objects leaked";
    }

    // Parses `bytes` from an exact-size copy; the buffer must end where the
    // parse ended unless said otherwise.
    KVConfigurationDescriptor* parse(const Bytes& bytes, VIDPID device = kOther, bool* ok = nullptr) {
        // The copy lives in the fixture because the buffer works on a raw pointer; a temporary
        // passed in by a test is gone once the calling statement ends.
        m_bytes = bytes;
        USBByteBuffer buffer(m_bytes.data(), uint32_t(m_bytes.size()));
        // This frees the previous tree. A test that parses twice has to finish with the first
        // result, or fetch its pointers again, before going on.
        m_config.reset(new KVConfigurationDescriptor);
        bool result = m_config->scan(buffer, device);
        if (ok) *ok = result;
        // Records how far the scan read, so that a test can compare it with the size of the input.
        m_consumed = buffer.getReadPos();
        return m_config.get();
    }

    static bool logged(const char* text) { return sim::KernelLog::contains(text); }

    std::unique_ptr<KVConfigurationDescriptor> m_config;
    Bytes m_bytes;
    uint32_t m_consumed = 0;
    size_t m_blocks = 0;
};

// The product: output on interface 0, the vendor-described input on interface 1.
Bytes productConfiguration(uint8_t inClass = 0xFF, uint8_t outClass = 1, uint8_t outSub = 2) {
    // Interface 0 has an empty setting 0 and a setting 1 with an isochronous output of 0x0120
    // (288) bytes and a 4-byte feedback input. Interface 1 has the same layout under the class
    // given by inClass, with a bulk input and a 16-byte isochronous input. The parameters let a
    // test change the classes without touching the rest.
    Bytes body = interface(0, 0, 0, outClass, outSub) + interface(0, 1, 2, outClass, outSub) + asGeneral() +
                 typeI(2, 24, {44100, 48000}) + endpoint(0x01, kIso | kAsync, 0x0120, 1) + classEndpoint() +
                 endpoint(0x81, kIso | (1 << 4), 4, 4) +  // feedback
                 interface(1, 0, 0, inClass, 0xFF) + interface(1, 1, 2, inClass, 0xFF) + asGeneral() +
                 typeI(2, 24, {44100, 48000}) + endpoint(0x86, kBulk, 512, 0) +
                 endpoint(0x82, kIso | kAsync, 16, 4);
    return config(2, 1, body);
}

// Interface 1 arrives as class 0xFF in both of its settings and must come out as audio streaming
// in both. Its format descriptor is at index 1 because the general class descriptor before it
// takes index 0.
TEST_F(DescriptorModel, ProductInterfaceOneIsReclassedWithAllAlternates) {
    bool ok = false;
    auto* c = parse(productConfiguration(), kProduct, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(m_consumed, m_bytes.size());
    EXPECT_EQ(c->bNumInterfaces, 2);
    EXPECT_EQ(c->bConfigurationValue, 1);
    ASSERT_EQ(c->getCountInterfaces(), 2);
    KVInterfaceDescriptor* in = c->getInterface(1);
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(in->isAudioStreaming());
    ASSERT_EQ(in->mAlternates.getCount(), 1);
    EXPECT_TRUE(in->getAlternateSettingByIndex(0)->isAudioStreaming());
    // Re-classed before its class descriptors were read: they are kept as formats.
    EXPECT_TRUE(in->getAlternateSettingByIndex(0)->getAudioStreamingSpecific(1)->isFormatType());
    // Re-classing changes how the interface is read but must not cost it the vendor part: the bulk
    // input 0x86 is still found.
    EXPECT_NE(in->getAlternateSettingByIndex(0)->getBulkInPipe(), nullptr);
}

// Interface 0 is given class 0xFF here to show that the rule goes by interface number as well as
// by device: with the same product ID, only interface 1 changes.
TEST_F(DescriptorModel, ReclassRuleLeavesInterfaceZeroAndOtherDevicesAlone) {
    auto* c = parse(productConfiguration(0xFF, 0xFF, 0), kProduct);
    EXPECT_EQ(c->getInterface(0)->bInterfaceClass, 0xFF);
    EXPECT_EQ(c->getInterface(0)->bInterfaceSubClass, 0);
    EXPECT_TRUE(c->getInterface(1)->isAudioStreaming());

    // From here on c is dangling, since this parse replaced the tree it pointed into.
    auto* other = parse(productConfiguration(), kOther);
    EXPECT_TRUE(other->getInterface(1)->isVendorInterface());
    // Not audio streaming, so its class descriptors were passed over.
    EXPECT_EQ(other->getInterface(1)->getAlternateSettingByIndex(0)->mAudioStreaming.getCount(), 0);
}

TEST_F(DescriptorModel, ReclassRuleHonoursReleaseAndMidiRows) {
    // Three identical vendor interfaces, numbered from 1, so that any difference in the results
    // comes from the rule that matched and not from the descriptors.
    Bytes body = interface(1, 0, 0, 0xFF, 0) + interface(2, 0, 0, 0xFF, 0) + interface(3, 0, 0, 0xFF, 0);
    auto* c = parse(config(3, 1, body), {0x5C17, 0x6A02, 0x0201});
    EXPECT_TRUE(c->getInterface(1)->isVendorInterface());  // release 0x0200 only
    EXPECT_TRUE(c->getInterface(2)->isAudioStreaming());   // any release
    // The same device at release 0x0200 now matches for interface 1 as well, which shows that the
    // release is compared exactly: 0x0201 was not enough above.
    c = parse(config(3, 1, body), {0x5C17, 0x6A02, 0x0200});
    EXPECT_TRUE(c->getInterface(1)->isAudioStreaming());
    // This device maps its interfaces to different kinds: 1 and 2 to audio streaming, 3 to MIDI.
    // The lookup by kind must then return the re-classed interface.
    c = parse(config(3, 1, body), {0x4E82, 0x8046, 0x0100});
    EXPECT_TRUE(c->getInterface(1)->isAudioStreaming());
    EXPECT_TRUE(c->getInterface(2)->isAudioStreaming());
    EXPECT_TRUE(c->getInterface(3)->isMidiInterface());
    EXPECT_EQ(c->findMidiInterface(), c->getInterface(3));
}

// Pins the size limit between feedback and audio: an isochronous input of up to 32 bytes is
// treated as feedback, one of 33 bytes as audio.
TEST_F(DescriptorModel, FeedbackEndpointIsNotAnAudioPipe) {
    Bytes body = interface(0, 0, 0, 1, 2) + interface(0, 1, 1, 1, 2) + asGeneral() + typeI(2, 24, {48000}) +
                 endpoint(0x81, kIso | kAsync, 32, 1);
    auto* c = parse(config(1, 1, body));
    KVInterfaceDescriptor* main = c->getInterface(0);
    KVInterfaceDescriptor* alt = main->getAlternateSetting(1);
    ASSERT_NE(alt, nullptr);
    EXPECT_EQ(alt->getIsocInPipe(), nullptr);
    // The main interface has no endpoints itself, so its direction has to come from its
    // alternates. With just a feedback pipe there, it does not count as an input.
    EXPECT_FALSE(main->isAudioStreamingIn());
    EXPECT_EQ(c->findAudioStreamingInInterface(), nullptr);
    // The pipe was parsed and kept all the same. A lookup by packet size range finds it where the
    // plain isochronous lookup skips it.
    ASSERT_NE(alt->getIsocInPipeInRange(1, 32), nullptr);
    EXPECT_EQ(alt->getIsocInPipeInRange(1, 32)->m_uAddressByte, 0x81);

    // One byte more and it carries audio.
    body = interface(0, 0, 0, 1, 2) + interface(0, 1, 1, 1, 2) + typeI(2, 24, {48000}) +
           endpoint(0x81, kIso | kAsync, 33, 1);
    c = parse(config(1, 1, body));
    EXPECT_NE(c->getInterface(0)->getAlternateSetting(1)->getIsocInPipe(), nullptr);
    EXPECT_EQ(c->findAudioStreamingInInterface(), c->getInterface(0));
    EXPECT_EQ(c->findAudioStreamingOutInterface(), nullptr);
}

// For isochronous endpoints above feedback size, the intervals 1 and 4 are accepted and the others
// tried here are refused with a log line.
TEST_F(DescriptorModel, IsochronousPipeWithUnsupportedIntervalIsDropped) {
    for (uint8_t interval : {0, 2, 3, 5, 8}) {
        // Cleared on each round so that the message found below was written by this interval's
        // parse.
        sim::KernelLog::clear();
        // The refused endpoint takes the longest form, nine bytes plus a seven-byte class part. If
        // the parser skipped too little, leftover bytes would be read as the next descriptor and
        // the bulk endpoint 0x02 would be lost.
        Bytes body = interface(0, 0, 2, 1, 2) + endpoint(0x01, kIso, 192, interval, 9) +
                     classEndpoint(1, 2, 3) + endpoint(0x02, kBulk, 64, 0);
        auto* c = parse(config(1, 1, body));
        KVInterfaceDescriptor* i = c->getInterface(0);
        ASSERT_EQ(i->mPipes.getCount(), 1) << "interval " << int(interval);
        // The refused endpoint was consumed with its class part: the next one is intact.
        EXPECT_EQ(i->getPipeByIndex(0)->m_uAddressByte, 0x02);
        EXPECT_TRUE(sim::KernelLog::contains("USB: UNSUPPORTED POLLING INTERVAL for ISOC PIPE " +
                                             std::to_string(interval)));
    }
    for (uint8_t interval : {1, 4}) {
        auto* c = parse(config(1, 1, interface(0, 0, 1, 1, 2) + endpoint(0x01, kIso, 192, interval)));
        EXPECT_EQ(c->getInterface(0)->mPipes.getCount(), 1);
    }
    // Feedback-sized and non-isochronous endpoints keep any interval.
    auto* c = parse(config(
        1, 1, interface(0, 0, 2, 1, 2) + endpoint(0x81, kIso, 4, 3) + endpoint(0x83, kInterrupt, 8, 10)));
    // Interval 3 was refused above at 192 bytes but passes here at 4 bytes, and the interrupt pipe
    // keeps its interval of 10.
    EXPECT_EQ(c->getInterface(0)->mPipes.getCount(), 2);
}

// Bits 0 to 10 of the raw word are the packet size; bits 11 and 12 count additional transactions
// per microframe. For 0x1400 the upper field is 2, giving 3 transactions, and the lower bits give
// 0x400. An upper field of 3 would mean 4 and is held at 3, as 0x1800 and 0xFFFF show.
TEST_F(DescriptorModel, PacketSizeFields) {
    struct Case {
        uint16_t raw;
        uint32_t perMF;
        uint16_t size;
    };
    for (Case k :
         {Case{0x0040, 1, 0x40}, Case{0x03FF, 1, 0x3FF}, Case{0x0C00, 2, 0x400}, Case{0x1400, 3, 0x400},
          Case{0x17FF, 3, 0x7FF}, Case{0x1800, 3, 0}, Case{0xFFFF, 3, 0x7FF}}) {
        auto* c = parse(config(1, 1, interface(0, 0, 1, 0xFF, 0) + endpoint(0x02, kBulk, k.raw, 0)));
        KVPipeDescriptor* p = c->getInterface(0)->getPipeByIndex(0);
        ASSERT_NE(p, nullptr);
        // The raw word stays available next to the decoded fields, so size comparisons on
        // wMaxPacketSize include the transaction bits.
        EXPECT_EQ(p->wMaxPacketSize, k.raw);
        EXPECT_EQ(p->mMaxPerMF, k.perMF) << std::hex << k.raw;
        EXPECT_EQ(p->m_uMaxPacketSize, k.size) << std::hex << k.raw;
        EXPECT_EQ(p->mRequestedPacketSize, k.size);
    }
}

TEST_F(DescriptorModel, EndpointFieldsAndClassEndpoint) {
    Bytes body = interface(0, 0, 3, 1, 2) + endpoint(0x85, kIso | kAdaptive, 200, 1, 9) +
                 classEndpoint(0x81, 2, 0x1234) + endpoint(0x06, kIso | kSync, 200, 4) + classEndpoint(0x02) +
                 endpoint(0x07, kBulk, 64, 0);
    // The builder leaves these two bytes zero, so they are patched in place: the first 9 skips the
    // interface descriptor, then 7 and 8 are offsets inside the endpoint.
    body[9 + 7] = 3;     // bRefresh of the 9-byte endpoint
    body[9 + 8] = 0x87;  // bSynchAddress
    auto* c = parse(config(1, 1, body));
    KVInterfaceDescriptor* i = c->getInterface(0);
    ASSERT_EQ(i->mPipes.getCount(), 3);
    KVPipeDescriptor* a = i->getPipeByAddress(0x85);
    // The ID is the address without its direction bit, 0x85 to 5. The sync type comes from bits 2
    // and 3 of the attributes.
    EXPECT_EQ(a->m_uEndpointID, 5);
    EXPECT_EQ(a->m_uSyncType, 2u);
    EXPECT_EQ(a->m_uRefresh, 3);
    EXPECT_EQ(a->m_uSyncAddress, 0x87);
    // The class attributes 0x81 split into bit 0, which gives control type 1, and bit 7, the
    // max-packets-only flag. For the second pipe 0x02 gives control type 2 and a clear flag.
    EXPECT_EQ(a->m_eControlType, 1);
    EXPECT_EQ(a->m_bMaxPacketsOnly, 1);
    EXPECT_EQ(a->m_uLockDelayUnits, 2);
    EXPECT_EQ(a->m_uLockDelay, 0x1234);
    KVPipeDescriptor* b = i->getPipeByID(6);
    EXPECT_EQ(b->m_uSyncType, 3u);
    EXPECT_EQ(b->m_eControlType, 2);
    EXPECT_EQ(b->m_bMaxPacketsOnly, 0);
    // A 7-byte endpoint without a class part: only the max-packets-only flag is set.
    KVPipeDescriptor* bulk = i->getBulkOutPipe();
    ASSERT_NE(bulk, nullptr);
    EXPECT_EQ(bulk->m_bMaxPacketsOnly, 1);
    EXPECT_EQ(bulk->m_uLockDelayUnits, 0);
    // Both isochronous pipes are 200 bytes, above the feedback limit, so the direction lookups
    // return them.
    EXPECT_EQ(i->getIsocInPipe(), a);
    EXPECT_EQ(i->getIsocOutPipe(), b);
    EXPECT_EQ(i->getBulkInPipe(), nullptr);
}

TEST_F(DescriptorModel, ShortClassEndpointConsumesOnlyItsOwnLength) {
    // A 3-byte class endpoint descriptor must not swallow the endpoint behind it.
    Bytes body = interface(0, 0, 2, 1, 2) + endpoint(0x01, kIso, 192, 1) + Bytes{3, 0x25, 1} +
                 endpoint(0x82, kBulk, 64, 0);
    auto* c = parse(config(1, 1, body));
    ASSERT_EQ(c->getInterface(0)->mPipes.getCount(), 2);
    EXPECT_EQ(c->getInterface(0)->getPipeByIndex(1)->m_uAddressByte, 0x82);
    // Length 6: the lock-delay word is not there.
    body = interface(0, 0, 1, 1, 2) + endpoint(0x01, kIso, 192, 1) + Bytes{6, 0x25, 1, 0x01, 7, 0xAA} +
           endpoint(0x82, kBulk, 64, 0);
    c = parse(config(1, 1, body));
    // The interface announces one endpoint but two are kept: parsing follows the descriptors that
    // are present, not the announced count.
    ASSERT_EQ(c->getInterface(0)->mPipes.getCount(), 2);
    // The units byte at offset 4 is inside the six bytes and is used. The lock delay needs offsets
    // 5 and 6, so the lone 0xAA is ignored instead of being half of a value.
    EXPECT_EQ(c->getInterface(0)->getPipeByIndex(0)->m_uLockDelayUnits, 7);
    EXPECT_EQ(c->getInterface(0)->getPipeByIndex(0)->m_uLockDelay, 0);
}

// Two alternates with the same single rate, channel count and bit depth are merged by keeping the
// larger packets. Both orders are tried, because the one to remove may be already stored or just
// arriving.
TEST_F(DescriptorModel, DuplicateAlternateWithSmallerPacketsIsRemoved) {
    for (bool smallFirst : {true, false}) {
        // 576 bytes is exactly one millisecond of this format: 96 frames of 2 channels at 3 bytes.
        // 864 leaves half as much again.
        uint16_t first = smallFirst ? 576 : 864, second = smallFirst ? 864 : 576;
        Bytes body = interface(0, 0, 0, 1, 2) + streamingAlternate(0, 1, 0x01, first, 2, 24, {96000}) +
                     streamingAlternate(0, 2, 0x01, second, 2, 24, {96000});
        auto* c = parse(config(1, 1, body));
        KVInterfaceDescriptor* main = c->getInterface(0);
        ASSERT_EQ(main->mAlternates.getCount(), 1) << "small first: " << smallFirst;
        EXPECT_EQ(main->getAlternateSettingByIndex(0)->getPipeByIndex(0)->wMaxPacketSize, 864);
        EXPECT_TRUE(logged("USB: Find other interface with same capabilities 96000 2 24"));
    }
}

// An alternate goes only when it offers the same thing with smaller packets. With equal packets
// there is no smaller one, and in the other rows a size of 864 against 576 is not enough, because
// rate, channels or endpoints differ.
TEST_F(DescriptorModel, DuplicateRuleKeepsDifferentOrAmbiguousAlternates) {
    struct Case {
        const char* what;
        Bytes second;
    };
    Case cases[] = {
        {"equal packets", streamingAlternate(0, 2, 0x01, 576, 2, 24, {96000})},
        {"other rate", streamingAlternate(0, 2, 0x01, 864, 2, 24, {48000})},
        {"other channels", streamingAlternate(0, 2, 0x01, 864, 4, 24, {96000})},
        {"two rates", streamingAlternate(0, 2, 0x01, 864, 2, 24, {96000, 48000})},
        {"other endpoint count", interface(0, 2, 2, 1, 2) + typeI(2, 24, {96000}) +
                                     endpoint(0x01, kIso, 864, 1) + endpoint(0x81, kIso, 4, 1)},
    };
    for (const Case& k : cases) {
        Bytes body =
            interface(0, 0, 0, 1, 2) + streamingAlternate(0, 1, 0x01, 576, 2, 24, {96000}) + k.second;
        auto* c = parse(config(1, 1, body));
        EXPECT_EQ(c->getInterface(0)->mAlternates.getCount(), 2) << k.what;
    }
}

TEST_F(DescriptorModel, AlternateWithoutSettingZeroBecomesMainInterface) {
    // No setting 0 exists to attach to, so each of the three becomes an interface of its own,
    // although the configuration announces just one.
    Bytes body = interface(0, 1, 0, 1, 2) + interface(0, 2, 0, 1, 2) + interface(0, 3, 0, 1, 2);
    auto* c = parse(config(1, 1, body));
    ASSERT_EQ(c->getCountInterfaces(), 3);
    // Lookup by number returns the first of several interfaces that share it; the others are
    // reachable by index alone.
    EXPECT_EQ(c->getInterface(0), c->getInterfaceByIndex(0));
    EXPECT_EQ(c->getInterface(0)->bAlternateSetting, 1);
    EXPECT_EQ(c->getInterfaceByIndex(1)->bAlternateSetting, 2);
    EXPECT_EQ(c->getInterfaceByIndex(1)->mAlternates.getCount(), 0);
    // The main interface is matched by its own setting number too. It carries setting 1, so asking
    // for 0 finds nothing.
    EXPECT_EQ(c->getInterface(0)->getAlternateSetting(0), nullptr);
}

TEST_F(DescriptorModel, AlternateSettingLookup) {
    Bytes body = interface(0, 0, 0, 1, 2) + interface(0, 1, 0, 1, 2) + interface(0, 2, 0, 1, 2) +
                 interface(1, 0, 0, 1, 1);
    auto* c = parse(config(2, 1, body));
    KVInterfaceDescriptor* main = c->getInterface(0);
    // Setting 0 is the main interface itself and is not in its alternate list. That shifts the
    // indexes: setting 2 sits at index 1.
    EXPECT_EQ(main->getAlternateSetting(0), main);
    EXPECT_EQ(main->getAlternateSetting(2), main->getAlternateSettingByIndex(1));
    EXPECT_EQ(main->getAlternateSetting(2)->m_pParent, main);
    EXPECT_EQ(main->getAlternateSetting(3), nullptr);
    EXPECT_EQ(main->getAlternateSettingByIndex(2), nullptr);
    EXPECT_EQ(c->findAudioControlInterface(), c->getInterface(1));
    EXPECT_EQ(c->getInterfaceByIndex(2), nullptr);
}

TEST_F(DescriptorModel, RepeatedSettingZeroDoesNotNest) {
    // Settings 0 repeated: each becomes an alternate of the first, none nests.
    Bytes body = interface(0, 0, 0, 1, 2);
    // With the first one this makes 41 identical descriptors. They must end up as a flat list of
    // 40, and none is dropped as a duplicate even though they match byte for byte.
    for (int i = 0; i < 40; ++i) body += interface(0, 0, 0, 1, 2);
    auto* c = parse(config(1, 1, body));
    ASSERT_EQ(c->getCountInterfaces(), 1);
    KVInterfaceDescriptor* main = c->getInterface(0);
    EXPECT_EQ(main->mAlternates.getCount(), 40);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(main->getAlternateSettingByIndex(i)->mAlternates.getCount(), 0);
}

// A descriptor of type 0x0B between the endpoints closes the interface. Endpoint 0x82 behind it is
// passed over, although two were announced, and parsing picks up again at the next interface
// descriptor.
TEST_F(DescriptorModel, ForeignDescriptorEndsTheInterface) {
    Bytes body = interface(0, 0, 2, 0xFF, 0) + endpoint(0x01, kBulk, 64, 0) + Bytes{4, 0x0B, 0, 2} +
                 endpoint(0x82, kBulk, 64, 0) + interface(1, 0, 0, 1, 1);
    auto* c = parse(config(2, 1, body));
    ASSERT_EQ(c->getCountInterfaces(), 2);
    EXPECT_EQ(c->getInterface(0)->mPipes.getCount(), 1);
    EXPECT_EQ(c->getInterface(0)->getPipeByAddress(0x82), nullptr);
    EXPECT_TRUE(c->getInterface(1)->isAudioControl());
}

TEST_F(DescriptorModel, FormatsForUserSpace) {
    Bytes body = interface(0, 0, 0, 1, 2) + interface(0, 1, 1, 1, 2) + asGeneral() +
                 typeI(2, 24, {44100, 48000}) + typeIRange(2, 16, 8000, 96000) +
                 endpoint(0x01, kIso, 0x1400, 1) + interface(0, 2, 1, 1, 2) + typeI(8, 32, {48000}) +
                 endpoint(0x01, kIso, 0x0400, 1);
    auto* c = parse(config(1, 3, body));
    APIInterfaceInfo info;
    c->getInterface(0)->getAPIInterfaceInfo(info, kOther);
    // A record is made per format, not per alternate: setting 1 holds a discrete list and a range
    // and so yields two, setting 2 yields one. The general class descriptor adds none.
    ASSERT_EQ(info.m_uNumFormats, 3);
    EXPECT_EQ(info.m_uInterfaceSubClass, 2);
    EXPECT_EQ(info.m_cFormats[0].m_uAlternateSetting, 1);
    EXPECT_EQ(info.m_cFormats[0].m_cStreaming.m_uNumRates, 2);
    EXPECT_EQ(info.m_cFormats[0].m_cStreaming.m_uRates[1], 48000u);
    // The endpoint record carries the raw word 0x1400 with its transaction bits, not the decoded
    // size of 0x400.
    EXPECT_EQ(info.m_cFormats[0].m_cEndpoints[0].m_uMaxPacketSize, 0x1400);
    EXPECT_EQ(info.m_cFormats[1].m_uAlternateSetting, 1);
    EXPECT_EQ(info.m_cFormats[1].m_cStreaming.m_bContinuous, 1);
    EXPECT_EQ(info.m_cFormats[1].m_cStreaming.m_uLowerRate, 8000u);
    EXPECT_EQ(info.m_cFormats[1].m_cStreaming.m_uUpperRate, 96000u);
    EXPECT_EQ(info.m_cFormats[2].m_uAlternateSetting, 2);
    EXPECT_EQ(info.m_cFormats[2].m_cStreaming.m_uNumChannels, 8);

    KVInterfaceDescriptor* main = c->getInterface(0);
    EXPECT_EQ(main->findAlternateSetting(44100, 2, 24, kOther), main->getAlternateSetting(1));
    EXPECT_EQ(main->findAlternateSetting(22050, 2, 16, kOther),
              main->getAlternateSetting(1));  // in the range
    EXPECT_EQ(main->findAlternateSetting(48000, 8, 32, kOther), main->getAlternateSetting(2));
    // Setting 2 has the right channels and depth but lists just 48000, and setting 1 has the rate
    // but not the channels. All three must match within one format.
    EXPECT_EQ(main->findAlternateSetting(44100, 8, 32, kOther), nullptr);

    // A device whose rate list is replaced.
    c->getInterface(0)->getAPIInterfaceInfo(info, {0x62C4, 0x0100, 0});
    // The tree was parsed for kOther and holds two rates. The replacement depends on the device
    // passed to this query, so one tree can give different records.
    EXPECT_EQ(info.m_cFormats[0].m_cStreaming.m_uNumRates, 3);
    EXPECT_EQ(info.m_cFormats[0].m_cStreaming.m_uRates[0], 32000u);
    EXPECT_TRUE(logged("USB: THIS IS AN QUALDO"));
}

TEST_F(DescriptorModel, ConfigurationRecordCutsInterfacesAndLeavesGaps) {
    // Interfaces 0, 2 and 17 leave a hole at 1 and go past the 16 slots of the record.
    Bytes body = interface(0, 0, 0, 1, 1) + interface(2, 0, 0, 1, 2) + interface(17, 0, 0, 1, 2);
    auto* c = parse(config(20, 7, body));
    auto info = std::make_unique<APIConfigInfo>();
    // The fill pattern makes untouched slots recognisable afterwards; with zeros, slot 1 would
    // look like a valid interface 0.
    std::memset(info.get(), 0xAB, sizeof(*info));
    c->getAPIConfigInfo(*info, kOther);
    // The count is the announced 20 cut to 16, not the three interfaces that were parsed. Slots
    // are chosen by interface number, so a reader of the record must expect gaps.
    EXPECT_EQ(info->m_uNumInterfaces, 16);
    EXPECT_EQ(info->m_uConfigurationValue, 7);
    EXPECT_EQ(info->m_cInterfaces[0].m_uInterfaceSubClass, 1);
    EXPECT_EQ(info->m_cInterfaces[2].m_uInterfaceNumber, 2);
    EXPECT_EQ(info->m_cInterfaces[1].m_uInterfaceNumber, 0xAB);  // untouched
    // Interface 17 is left out altogether and not squeezed into the last slot.
    EXPECT_EQ(info->m_cInterfaces[15].m_uInterfaceNumber, 0xAB);
}

TEST_F(DescriptorModel, TypeIRateCount) {
    std::initializer_list<uint32_t> twenty = {8000,  11025, 12000,  16000,  22050,  24000, 32000,
                                              44100, 48000, 64000,  88200,  96000,  1,     2,
                                              3,     4,     176400, 192000, 352800, 384000};
    Bytes body = interface(0, 0, 0, 1, 2) + interface(0, 1, 1, 1, 2) + typeI(2, 24, twenty) +
                 endpoint(0x01, kIso, 0x400, 1);
    auto* c = parse(config(1, 1, body));
    KVInterfaceDescriptorSpecificAS* as =
        c->getInterface(0)->getAlternateSetting(1)->getAudioStreamingSpecific(0);
    // The format object keeps all twenty rates; the limit of 16 applies when the record for user
    // space is filled, where index 15 holds the sixteenth rate, 4.
    EXPECT_EQ(as->getCountFrequencies(), 20u);
    EXPECT_EQ(as->getFrequency(19), 384000u);
    APIStreamingInfo info;
    as->getAPIStreamingInfo(info, kOther);
    EXPECT_EQ(info.m_uNumRates, 16);
    EXPECT_EQ(info.m_uRates[15], 4u);
}

TEST_F(DescriptorModel, RateCountIsBoundedByTheDescriptorLength) {
    // Says five rates, holds two.
    Bytes format = typeI(2, 24, {44100, 48000});
    // Offset 7 is the rate count. The length of 14 leaves six bytes after the header, room for two
    // rates of three bytes, and that wins over the claimed five.
    format[7] = 5;
    auto* c = parse(config(1, 1, interface(0, 0, 0, 1, 2) + format));
    KVInterfaceDescriptorSpecificAS* as = c->getInterface(0)->getAudioStreamingSpecific(0);
    ASSERT_NE(as, nullptr);
    EXPECT_EQ(as->getCountFrequencies(), 2u);
    EXPECT_EQ(as->getFrequency(1), 48000u);
    EXPECT_EQ(as->getFrequency(2), 0u);
    // A continuous format too short for its upper bound.
    Bytes range = typeIRange(2, 24, 8000, 96000);
    range.resize(11);
    // The length byte has to shrink along with the vector, or the descriptor would run past the
    // buffer and test something else. Eleven bytes hold the header and the lower bound.
    range[0] = 11;
    c = parse(config(1, 1, interface(0, 0, 0, 1, 2) + range));
    as = c->getInterface(0)->getAudioStreamingSpecific(0);
    EXPECT_EQ(as->getLowerFrequency(), 8000u);
    EXPECT_EQ(as->getUpperFrequency(), 0u);
    // Shorter than the format header: not a Type I format at all.
    c = parse(config(1, 1, interface(0, 0, 0, 1, 2) + Bytes{6, 0x24, 2, 1, 2, 3}));
    EXPECT_FALSE(c->getInterface(0)->getAudioStreamingSpecific(0)->isFormatType());
}

// A bad length stops the parse but does not fail it: scan still returns true, and the interface
// and endpoint read before the bad tail are kept.
TEST_F(DescriptorModel, BrokenLengthsEndTheParse) {
    struct Case {
        const char* what;
        Bytes tail;
        const char* log;
    };
    Case cases[] = {
        {"zero length", Bytes{0, 5, 0x01, 1, 0, 1, 1}, nullptr},
        {"endpoint past the end", Bytes{9, 5, 0x01, 1, 0, 1}, "USB: ERROR Buffer size invalid. Size is 9"},
        {"interface past the end", Bytes{9, 4, 1, 0},
         "USB: ERROR Buffer to small. Requested 0x09, Size is 0x9"},
        {"class descriptor past the end", Bytes{40, 0x24, 2, 1, 2, 3, 24, 1},
         "USB: ERROR Buffer size invalid. Size is 40"},
    };
    for (const Case& k : cases) {
        sim::KernelLog::clear();
        bool ok = false;
        Bytes body = interface(0, 0, 1, 1, 2) + endpoint(0x02, kBulk, 64, 0) + k.tail;
        auto* c = parse(config(1, 1, body), kOther, &ok);
        EXPECT_TRUE(ok) << k.what;
        ASSERT_EQ(c->getCountInterfaces(), 1) << k.what;
        EXPECT_EQ(c->getInterface(0)->mPipes.getCount(), 1) << k.what;
        // The zero-length row sets no expected message, so only its parse result is checked.
        if (k.log) {
            EXPECT_TRUE(logged(k.log)) << k.what;
        }
    }
}

TEST_F(DescriptorModel, ConfigurationHeaderFailures) {
    // Preset to true so that the false expected below must have come from scan.
    bool ok = true;
    parse(Bytes{9, 4, 0, 0, 0, 1, 2, 0, 0}, kOther, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(logged("USB: KVConfigurationDescriptor::scan - Wrong descriptor type "));
    // A length byte below nine, a header cut after five bytes and an empty buffer all fail in the
    // same way. The second already contains an interface count of 1, yet the field stays 0:
    // nothing is filled from a partial header.
    for (Bytes b : {Bytes{8, 2, 0, 0, 1, 1, 0, 0}, Bytes{9, 2, 9, 0, 1}, Bytes{}}) {
        sim::KernelLog::clear();
        ok = true;
        auto* c = parse(b, kOther, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(c->bNumInterfaces, 0);
        EXPECT_TRUE(logged("USB: KVConfigurationDescriptor::scan - Buffer to small. Requested 0x09"));
    }
}

TEST_F(DescriptorModel, InvalidEndpointIsPassedOverByItsLength) {
    // An 8-byte endpoint is refused; the one behind it still parses.
    Bytes bad{8, 5, 0x01, kIso, 0x40, 0, 1, 0};
    auto* c = parse(config(1, 1, interface(0, 0, 2, 0xFF, 0) + bad + endpoint(0x82, kBulk, 64, 0)));
    ASSERT_EQ(c->getInterface(0)->mPipes.getCount(), 1);
    EXPECT_EQ(c->getInterface(0)->getPipeByIndex(0)->m_uAddressByte, 0x82);
    EXPECT_TRUE(logged("USB: ERROR Buffer size invalid. Size is 8"));
}

TEST_F(DescriptorModel, ClassDescriptorsByInterfaceKind) {
    // The parentheses matter: they make 140 zero bytes, whereas braces would make a vector of the
    // two values.
    Bytes longAC(140, 0);
    longAC[0] = 140;
    longAC[1] = 0x24;
    longAC[139] = 0x5A;
    Bytes hid{12, 0x21, 0x11, 0x01, 0, 2, 0x22, 0x40, 0x00, 0x23, 0x10, 0x00};  // two class descriptors
    // The same control header appears under an audio control interface and under a vendor
    // interface, to show that the interface class decides whether it is kept.
    Bytes body = interface(0, 0, 0, 1, 1) + acHeader() + longAC + interface(1, 0, 1, 3, 0) + hid +
                 endpoint(0x83, kInterrupt, 8, 10) + interface(2, 0, 0, 0xFF, 0) + acHeader();
    auto* c = parse(config(3, 1, body));
    ASSERT_EQ(c->getCountInterfaces(), 3);
    KVInterfaceDescriptor* control = c->findAudioControlInterface();
    ASSERT_EQ(control->mAudioControl.getCount(), 2);
    // The list hands out a more general type, so the cast relies on mAudioControl holding just
    // this kind of object. Position 1 is the long descriptor, after the header.
    auto* ac = static_cast<KVInterfaceDescriptorSpecificAC*>(control->mAudioControl.atPos(1));
    EXPECT_EQ(ac->mImage[0], 140);  // first 128 bytes kept, the rest passed over
    KVInterfaceDescriptor* hidInterface = c->findHIDInterface();
    ASSERT_NE(hidInterface, nullptr);
    ASSERT_EQ(hidInterface->mHID.getCount(), 1);
    auto* h = static_cast<KVHIDDescriptor*>(hidInterface->mHID.atPos(0));
    EXPECT_EQ(h->bcdHID, 0x0111);
    EXPECT_EQ(h->bNumDescriptors, 2);
    // Two class descriptors are announced, and the stored length is that of the first, 0x40, not
    // the 0x10 of the second.
    EXPECT_EQ(h->wClassDescriptorLength, 0x40);
    // The longer HID descriptor was passed over whole: the endpoint behind it is the interface's.
    EXPECT_NE(hidInterface->getInterruptInPipe(), nullptr);
    EXPECT_EQ(c->findVendorInterface(), c->getInterface(2));
    EXPECT_EQ(c->getInterface(2)->mAudioControl.getCount(), 0);
}

TEST_F(DescriptorModel, ObjectsThatCannotBeAllocatedArePassedOver) {
    Bytes body = interface(0, 0, 2, 0xFF, 0) + endpoint(0x01, kBulk, 64, 0) + endpoint(0x82, kBulk, 64, 0) +
                 interface(1, 0, 0, 1, 1);
    // Created before the failure is armed, so that the configuration object does not use up the
    // one allocation that may succeed. parse() creates it internally and cannot be used here.
    auto* config = new KVConfigurationDescriptor;
    // The local variable hides the builder of the same name, hence the qualified call.
    m_bytes = ::desc::config(2, 1, body);
    USBByteBuffer buffer(m_bytes.data(), uint32_t(m_bytes.size()));
    sim::KernelAlloc::failAfter(1);  // the interface is made, its first endpoint is not
    EXPECT_TRUE(config->scan(buffer, kOther));
    sim::KernelAlloc::reset();
    ASSERT_EQ(config->getCountInterfaces(), 2);
    // The failure hits one allocation: the first endpoint is lost, but its bytes are consumed, and
    // the second endpoint and the next interface are built normally.
    ASSERT_EQ(config->getInterface(0)->mPipes.getCount(), 1);
    EXPECT_EQ(config->getInterface(0)->getPipeByIndex(0)->m_uAddressByte, 0x82);
    // The fixture does not own this object, so it must be freed here for the leak count in
    // TearDown to match.
    delete config;
}

TEST(AudioStreamingSpecific, SyntheticFormats) {
    KVInterfaceDescriptorSpecificAS as;
    struct Case {
        uint8_t bits, subframe;
    };
    // Depths are rounded up to whole bytes, 20 bits to 3. A depth of 40 gives 0 instead of a
    // five-byte subframe.
    for (Case k : {Case{8, 1}, Case{16, 2}, Case{20, 3}, Case{24, 3}, Case{32, 4}, Case{40, 0}}) {
        as.genInit(2, k.bits);
        EXPECT_EQ(as.getSubframeSize(), k.subframe) << int(k.bits);
    }
    as.genInit(6, 24);
    EXPECT_TRUE(as.isFormatType());
    EXPECT_EQ(as.getCountFrequencies(), 0u);
    // Adds rates until one is refused. The length is a single byte: 82 rates give 8 + 82 * 3 =
    // 254, and one more would need 257.
    int added = 0;
    while (as.genAddSR(44100 + added)) ++added;
    EXPECT_EQ(added, 82);
    EXPECT_EQ(as.getLength(), 8 + 82 * 3);
    EXPECT_EQ(as.getCountFrequencies(), 82u);
    EXPECT_EQ(as.getFrequency(81), 44100u + 81);
    EXPECT_FALSE(as.isContinousFrequency());
    as.clearFrequency(3);
    // Clearing a rate zeroes its entry.
    EXPECT_EQ(as.getFrequency(3), 0u);
    as.setNumChannels(10);
    EXPECT_EQ(as.getNumChannels(), 10);
}

TEST(AudioStreamingSpecific, GettersAreZeroUnlessTypeI) {
    KVInterfaceDescriptorSpecificAS as;
    Bytes typeII{8, 0x24, 2, 2, 2, 3, 24, 1};
    USBByteBuffer b(typeII.data(), uint32_t(typeII.size()));
    ASSERT_TRUE(as.scan(b));
    EXPECT_FALSE(as.isFormatType());
    EXPECT_EQ(as.getNumChannels(), 0);
    EXPECT_EQ(as.getBitResolution(), 0);
    EXPECT_EQ(as.getCountFrequencies(), 0u);
    APIStreamingInfo info;
    as.getAPIStreamingInfo(info, {});
    EXPECT_EQ(info.m_uNumRates, 0);

    Bytes endpointBytes = endpoint(0x01, kIso, 64, 1);
    USBByteBuffer e(endpointBytes.data(), uint32_t(endpointBytes.size()));
    // Plain TEST has no SetUp to clear the log, so it is done here.
    sim::KernelLog::clear();
    EXPECT_FALSE(as.scan(e));
    // A descriptor of the wrong type leaves the read position alone, so a caller can still hand
    // the same bytes to another reader.
    EXPECT_EQ(e.getReadPos(), 0u);  // nothing consumed
    EXPECT_TRUE(sim::KernelLog::contains("USB: ERROR Wrong descriptor type  0x5"));
}

}  // namespace
