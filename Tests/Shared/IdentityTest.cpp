// Device identity, family tests, host queries, the capability matrix, channel
// names and the small free functions of the shared device logic.
#include <sim/KernelAlloc.h>

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "TestHost.h"

namespace {

// The release is the number before the first dot, whether it has one digit or two. Empty and null
// text both give 0, so a caller needs no check of its own first.
TEST(MacOSRelease, ReadsOneAndTwoDigitMajors) {
    EXPECT_EQ(macOSReleaseOfText("9.8.0"), 9);
    EXPECT_EQ(macOSReleaseOfText("13.4.0"), 13);
    EXPECT_EQ(macOSReleaseOfText("10.0.0"), 10);
    EXPECT_EQ(macOSReleaseOfText(""), 0);
    EXPECT_EQ(macOSReleaseOfText(nullptr), 0);

    // GetMacOSRelease follows each change, so it can't be keeping the first answer. The simulated
    // version outlives the test body, which is why the last call sets 10 and does not leave 9
    // behind.
    sim::setKernelMajorVersion(13);
    EXPECT_EQ(GetMacOSRelease(), 13);
    sim::setKernelMajorVersion(9);
    EXPECT_EQ(GetMacOSRelease(), 9);
    sim::setKernelMajorVersion(10);
}

TEST(VIDPID, FamilyTablesHaveTheirRowsOnce) {
    const std::tuple<VIDPIDFamily, size_t> sizes[] = {{VIDPIDFamily::ZentropeCompatible, 60},
                                                      {VIDPIDFamily::KorvaneBulk, 21},
                                                      {VIDPIDFamily::KorvaneBulkInIsocOut, 27},
                                                      {VIDPIDFamily::ZTR192Compatible, 1},
                                                      {VIDPIDFamily::AC3Compatible, 2}};
    for (const auto& [family, size] : sizes) {
        const auto rows = VIDPID::rows(family);
        EXPECT_EQ(rows.size(), size);
        std::set<std::tuple<uint16_t, uint16_t, uint16_t>> seen;
        // The key includes the release, so one product may have several rows as long as their
        // releases differ. A repeated row makes insert return false in second.
        for (const VIDPIDRow& r : rows) EXPECT_TRUE(seen.insert({r.vendor, r.product, r.release}).second);
    }
}

// The same vendor and product at release 0x0200 and at 0x0100 get different family answers.
// isDevice without a release ignores that field, and with one it must match as well.
TEST(VIDPID, ReleaseRowsMatchOnlyTheirRelease) {
    const VIDPID model(0x5C17, 0x6A02, 0x0200);
    EXPECT_TRUE(model.isZentropeCompatible());
    EXPECT_TRUE(model.isZTR192Compatible());
    const VIDPID other(0x5C17, 0x6A02, 0x0100);
    EXPECT_FALSE(other.isZentropeCompatible());
    EXPECT_FALSE(other.isZTR192Compatible());
    EXPECT_TRUE(other.isDevice(0x5C17, 0x6A02));
    EXPECT_FALSE(other.isDevice(0x5C17, 0x6A02, 0x0200));
}

// Family membership can depend on the speed passed in: this product is bulk-in/isoc-out at high
// speed only, while its Zentrope answer takes no speed at all.
TEST(VIDPID, TheProductIsZentropeAndBulkInIsocOutOnlyAtHighSpeed) {
    const VIDPID orvex(0x6B39, 0x0026, 0x0100);
    EXPECT_TRUE(orvex.isZentropeCompatible());
    EXPECT_TRUE(orvex.isKorvaneBulkInIsocOutDevice(true));
    EXPECT_FALSE(orvex.isKorvaneBulkInIsocOutDevice(false));
    EXPECT_FALSE(orvex.isKorvaneBulkDevice(true));
    EXPECT_FALSE(orvex.isZTR192Compatible());
    EXPECT_FALSE(orvex.isAC3compatible());
    EXPECT_TRUE(VIDPID(0x5C17, 0xA192, 1).isAC3compatible());
    EXPECT_TRUE(VIDPID(0x57D6, 0x1037, 1).isKorvaneBulkDevice(true));
    EXPECT_FALSE(VIDPID(0x57D6, 0x1037, 1).isKorvaneBulkDevice(false));
}

class HostQueries : public ::testing::Test {
  protected:
    // Each test gets a fresh host, so requests, slots and device details can't leak from one test
    // into the next.
    std::unique_ptr<TestHost> host = std::make_unique<TestHost>();
};

TEST_F(HostQueries, SpeedAndRunningStateComeFromTheDriverBlock) {
    // No driver block is mapped yet. Speed and running queries must then answer false without
    // reading it, while identity comes from the device info alone and already works.
    host->describe(APIDeviceInfoBuilder());
    EXPECT_FALSE(host->isUSB2Device());
    EXPECT_FALSE(host->isKorvaneBulkInIsocOutDevice());
    EXPECT_FALSE(host->isRunningSomewhere());
    EXPECT_FALSE(host->isRunningStream());
    EXPECT_TRUE(host->isZentropeCompatible());
    EXPECT_TRUE(host->isDevice(0x6B39, 0x0026));

    // The block arrives zeroed and at full speed, so the family answer turns only when the speed
    // flag is set two lines below.
    DriverSM& block = host->connect(false);
    EXPECT_FALSE(host->isKorvaneBulkInIsocOutDevice());
    block.mIsUSB2Device = 1;
    EXPECT_TRUE(host->isKorvaneBulkInIsocOutDevice());

    // Any attached client counts here, whoever owns it. isRunningStream is stricter: it wants a
    // slot with this host's client ID and a ring token other than zero.
    block.mNumAttachedClients = 1;
    EXPECT_TRUE(host->isRunningSomewhere());
    // Another connection's slot, then one of ours without a ring, then ours.
    block.mClients[2] = ClientData{};
    block.mClients[2].mClientID = 0x9999;
    block.mClients[2].mRingToken = 5;
    block.mClients[4].mClientID = host->m_uClientID;
    EXPECT_FALSE(host->isRunningStream());
    block.mClients[4].mRingToken = 7;
    EXPECT_TRUE(host->isRunningStream());

    EXPECT_FALSE(host->hardwareReady());
    // Nothing is scripted, so callDriver would refuse every request, yet the hardware state still
    // becomes ready.
    host->prepareHardware();
    EXPECT_TRUE(host->hardwareReady());
}

TEST_F(HostQueries, CapabilityMatrixCountsAtMostFourConfigurations) {
    host->describe(APIDeviceInfoBuilder());
    XsDeviceCapabilitiesEx* caps = new XsDeviceCapabilitiesEx;
    // Filling the block with a non-zero pattern proves that getCaps clears every byte, even with
    // no configuration to enter. Fresh memory that happened to be zero would hide a partial clear.
    std::memset(caps, 0xAB, sizeof *caps);
    host->getCaps(*caps);
    EXPECT_EQ(caps->mNumConfigurations, 0u);
    const uint8_t* flags = reinterpret_cast<const uint8_t*>(caps);
    bool allZero = true;
    for (size_t i = 0; i < sizeof *caps; ++i) allZero = allZero && flags[i] == 0;
    EXPECT_TRUE(allZero);

    APIDeviceInfoBuilder six;
    for (int c = 0; c < 4; ++c) six.configuration().duplex(24, 2, {44100});
    // The device now claims six configurations. The count must stop at 4, because readers use it
    // as the bound for walking mConfigurations.
    six.numConfigurations(6);
    host->describe(six);
    host->getCaps(*caps);
    EXPECT_EQ(caps->mNumConfigurations, 4u);
    delete caps;
}

TEST_F(HostQueries, CapabilityMatrixHasEachOfferedCombination) {
    host->describe(APIDeviceInfoBuilder()
                       .configuration()
                       .format(true, 24, 2, {44100, 48000})
                       .range(false, 16, 1, 32000, 96000)
                       .configuration()
                       .format(true, 32, 8, {192000}));
    auto caps = std::make_unique<XsDeviceCapabilitiesEx>();
    host->getCaps(*caps);
    ASSERT_EQ(caps->mNumConfigurations, 2u);
    // Summing the cells counts the combinations only because a set cell holds 1. Any stray cell
    // raises the total, which the single checks below would miss.
    int set = 0;
    for (const XsConfigurationCapabilities& c : caps->mConfigurations)
        for (int r = 0; r < kQsCapsRates; ++r)
            for (int d = 0; d < kQsCapsDepths; ++d)
                for (int n = 0; n < kQsCapsChannels; ++n) set += c.mOutput[r][d][n] + c.mInput[r][d][n];
    // Output 2 x 24 at two rates, input mono 16 bits at 32000..96000 (five
    // matrix rates), output 8 x 32 at 192000 in the second configuration.
    EXPECT_EQ(set, 2 + 5 + 1);
    // The indexes are rate, depth and channels minus one. [1][2][1] is 44100 Hz, 24 bits, 2
    // channels, and [6][3][7] is 192000 Hz, 32 bits, 8 channels. Input rate 4 is 96000, the
    // inclusive end of the range, so rate 5 must stay clear.
    EXPECT_EQ(caps->mConfigurations[0].mOutput[1][2][1], 1);
    EXPECT_EQ(caps->mConfigurations[0].mInput[4][0][0], 1);
    EXPECT_EQ(caps->mConfigurations[0].mInput[5][0][0], 0);
    EXPECT_EQ(caps->mConfigurations[1].mOutput[6][3][7], 1);
}

TEST_F(HostQueries, ChannelNames) {
    struct Case {
        uint16_t vendor, product;
        bool input;
        uint32_t element;
        // Element 0 is the master and channels count from 1. Products with names of their own may
        // use them for one direction or some elements only: on 0x4E82:0x801E input 11 is "AUX 1",
        // but input 10 and output 11 keep the plain form.
        const char* name;
    } cases[] = {
        {0x6B39, 0x0026, false, 0, "Master OUT"},   {0x6B39, 0x0026, true, 0, "Master IN"},
        {0x6B39, 0x0026, true, 3, "IN 3"},          {0x6B39, 0x0026, false, 12, "OUT 12"},
        {0x4E82, 0x801E, true, 11, "AUX 1"},        {0x4E82, 0x801E, true, 16, "ST R"},
        {0x4E82, 0x801E, true, 10, "IN 10"},        {0x4E82, 0x801E, false, 11, "OUT 11"},
        {0x7C42, 0x0019, true, 10, "S/PDIF Right"}, {0x7C42, 0x0019, true, 8, "Mic/Line 8"},
        {0x4E82, 0x8025, true, 7, "mic/inst in 7"}, {0x4E82, 0x8025, false, 5, "OUT 5"},
        {0x65F8, 0x03EB, false, 4, "USB 4"},        {0x7C42, 0x001A, true, 3, "IN 3"},
    };
    for (const Case& c : cases) {
        host->m_cDeviceInfo.m_uVendorID = c.vendor;
        host->m_cDeviceInfo.m_uProductID = c.product;
        KVString name;
        host->getChannelName(c.input, c.element, name);
        // std::hex stays in force for the whole message, so a failure prints the element in hex
        // too: element 11 appears as b.
        EXPECT_STREQ(name.getCharPointer(), c.name)
            << std::hex << c.vendor << ":" << c.product << " " << c.element;
    }
}

TEST(BandwidthEstimate, BytesPerMillisecond) {
    // The arguments are matrix indexes, not real values. 44100 Hz rounds up to 45 frames per
    // millisecond, so 45 x 3 bytes x 2 channels = 270, and the largest cell gives 192 x 4 x 32 =
    // 24576. A rate or depth index outside the table gives 800.
    EXPECT_EQ(calcBW(1, 2, 1), 270);
    EXPECT_EQ(calcBW(6, 3, 31), 24576);
    EXPECT_EQ(calcBW(0, 0, 0), 64);
    EXPECT_EQ(calcBW(7, 0, 0), 800);
    EXPECT_EQ(calcBW(0, 4, 0), 800);
    EXPECT_EQ(calcBW(-1, 0, 0), 800);
}

TEST(VolumeConversions, DecibelsScalarsAndGains) {
    // Halving the gain costs exactly 6 dB here, and -72 dB is the floor, which also catches zero
    // and tiny gains.
    EXPECT_FLOAT_EQ(volumeFloatToDB(0.5f), -6.0f);
    EXPECT_FLOAT_EQ(volumeFloatToDB(0.0f), -72.0f);
    EXPECT_FLOAT_EQ(volumeFloatToDB(1.0f), 0.0f);
    EXPECT_FLOAT_EQ(volumeFloatToDB(1e-9f), -72.0f);
    // The scalar is linear in decibels over the 72 dB range: gain 0.5 is -6 dB, so 1 - 6/72, about
    // 0.917. Scalar 0 maps to a gain of exactly 0, not to the 2^-12 that -72 dB would give.
    EXPECT_FLOAT_EQ(volumeFloatToScalar(0.5f), 1.0f - 6.0f / 72.0f);
    EXPECT_FLOAT_EQ(volumeScalarToDB(0.5f), -36.0f);
    EXPECT_FLOAT_EQ(volumeScalarToDB(1.0f), 0.0f);
    EXPECT_FLOAT_EQ(volumeScalarToFloat(1.0f - 6.0f / 72.0f), 0.5f);
    EXPECT_FLOAT_EQ(volumeScalarToFloat(0.0f), 0.0f);
}

}  // namespace
