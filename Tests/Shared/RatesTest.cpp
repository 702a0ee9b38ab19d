// Sample rates and the USB configuration choice, over synthetic capability
// blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>

#include "TestHost.h"

namespace {

// One configuration, 2 in and 2 out at 24 bits, 44100 Hz only.
APIDeviceInfoBuilder stereo44k() {
    // The returned builder is moved out before the temporary one dies at the end of the statement.
    return std::move(APIDeviceInfoBuilder().configuration().duplex(24, 2, {44100}));
}

class Rates : public ::testing::Test {
  protected:
    std::unique_ptr<TestHost> host = std::make_unique<TestHost>();
};

TEST_F(Rates, TheOneRateOfAStereoDevice) {
    host->describe(stereo44k());
    host->connect();
    // The current settings say 16 bits, which this device does not offer, so the choice further
    // down has to move to 24.
    host->runWith({44100, 2, 16, 2, 16, 0});

    // A null buffer asks how many ranges there are. A real buffer gets at most the given capacity,
    // so capacity 0 returns 0, and the entry after the last one written stays untouched.
    EXPECT_EQ(host->getSampleRates(nullptr, 0), 1u);
    AudioValueRange ranges[8] = {};
    EXPECT_EQ(host->getSampleRates(ranges, 0), 0u);
    EXPECT_EQ(host->getSampleRates(ranges, 1), 1u);
    EXPECT_EQ(ranges[0].mMinimum, 44100.0);
    EXPECT_EQ(ranges[0].mMaximum, 44100.0);
    EXPECT_EQ(ranges[1].mMinimum, 0.0);
    EXPECT_TRUE(host->canSampleRate(44100));
    EXPECT_FALSE(host->canSampleRate(48000));

    bool changed = false;
    QsChannelSettings s{};
    ASSERT_TRUE(host->setSampleRate(false, 44100, changed, s));
    // The channel counts are kept and both depths go from 16 to 24. That difference from the
    // running settings is what sets changed.
    EXPECT_EQ(s, (QsChannelSettings{44100, 2, 24, 2, 24, 0}));
    EXPECT_TRUE(changed);

    // Settings that already are the choice: nothing changes.
    host->runWith({44100, 2, 24, 2, 24, 0});
    ASSERT_TRUE(host->setSampleRate(true, 44100, changed, s));
    EXPECT_FALSE(changed);
}

TEST_F(Rates, TheWorkedExampleScoresAndFits) {
    host->describe(stereo44k());
    auto caps = std::make_unique<XsDeviceCapabilitiesEx>();
    host->getCaps(*caps);
    const QsConfigurationChoice best =
        QsChooseConfiguration(*caps, qsRateIndex(44100), {44100, 2, 16, 2, 16, 0}, kQsFullSpeedBudget);
    // The exact score pins the weights of the scoring, so a change to any weight that counts here
    // shows up even if the same cell still wins.
    EXPECT_EQ(best.score, 10144);
    EXPECT_EQ(best.configuration, 0);
    // The choice holds matrix indexes: channel index 1 means 2 channels and depth index 2 means 24
    // bits. Each direction needs 45 x 3 x 2 = 270 bytes per millisecond, 540 together, which fits
    // the full-speed budget.
    EXPECT_EQ(best.inChannel, 1);
    EXPECT_EQ(best.inDepth, 2);
    EXPECT_EQ(calcBW(1, best.inDepth, best.inChannel) + calcBW(1, best.outDepth, best.outChannel), 540);
}

// One row of the choice table. The device is a function, so it is built inside the running test
// and not while the table is initialised. The text in what also becomes the test's name, so it
// must stay distinct once punctuation has turned into underscores.
struct ChoiceCase {
    const char* what;
    std::function<APIDeviceInfoBuilder()> device;
    bool highSpeed;
    QsChannelSettings current;
    bool inputSide;
    uint32_t rate;
    bool found;
    QsChannelSettings expected;  // when found
};

class RateChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(RateChoice, ChoosesTheSettings) {
    const ChoiceCase& c = GetParam();
    auto host = std::make_unique<TestHost>();
    host->describe(c.device());
    host->connect(c.highSpeed);
    host->runWith(c.current);
    // Starting from true shows that a failed choice clears the flag and does not merely leave it
    // alone.
    bool changed = true;
    QsChannelSettings s{};
    ASSERT_EQ(host->setSampleRate(c.inputSide, c.rate, changed, s), c.found);
    if (c.found)
        EXPECT_EQ(s, c.expected);
    else
        EXPECT_FALSE(changed);
}

// The rows run from refusals through scoring to devices with rules of their own. Settings read as
// rate, input channels and depth, output channels and depth, configuration. A direction the device
// lacks ends up with 0 channels but still carries the other side's depth.
const ChoiceCase kChoices[] = {
    {"a rate without a matrix row",
     [] { return stereo44k(); },
     true,
     {44100, 2, 24, 2, 24, 0},
     false,
     64000,
     false,
     {}},
    {"a rate the device does not offer",
     [] { return stereo44k(); },
     true,
     {44100, 2, 24, 2, 24, 0},
     false,
     48000,
     false,
     {}},
    {"output only: the input takes the output's depth",
     [] { return std::move(APIDeviceInfoBuilder().configuration().format(true, 24, 2, {48000})); },
     true,
     {44100, 2, 16, 2, 16, 0},
     false,
     48000,
     true,
     {48000, 0, 24, 2, 24, 0}},
    {"input only: the output takes the input's depth",
     [] { return std::move(APIDeviceInfoBuilder().configuration().format(false, 20, 4, {48000})); },
     true,
     {44100, 0, 16, 2, 16, 0},
     true,
     48000,
     true,
     {48000, 4, 20, 0, 20, 0}},
    {"over the budget is never chosen, however it scores",
     [] {
         // 32 channels of 32 bits at 192000 Hz need 192 x 4 x 32 = 24576 bytes per millisecond,
         // the stereo format only 192 x 3 x 2 = 1152. That smaller stream passes at high speed,
         // while the next row shows it refused at full speed.
         return std::move(APIDeviceInfoBuilder()
                              .configuration()
                              .format(true, 32, 32, {192000})
                              .format(true, 24, 2, {192000}));
     },
     true,
     {44100, 0, 24, 2, 24, 0},
     false,
     192000,
     true,
     {192000, 0, 24, 2, 24, 0}},
    {"nothing within the full-speed budget",
     [] { return std::move(APIDeviceInfoBuilder().configuration().format(true, 24, 2, {192000})); },
     false,
     {44100, 0, 24, 2, 24, 0},
     false,
     192000,
     false,
     {}},
    {"keeping both channel counts outweighs more channels",
     [] {
         // Both counts are 2 now and 2 is on offer both ways, so the 8-channel formats lose.
         return std::move(
             APIDeviceInfoBuilder().configuration().duplex(24, 2, {48000}).duplex(24, 8, {48000}));
     },
     true,
     {44100, 2, 24, 2, 24, 0},
     false,
     48000,
     true,
     {48000, 2, 24, 2, 24, 0}},
    {"without current channels the most channels win",
     [] {
         // Same device as the row above, but a current count of 0 is nothing to keep, so 8
         // channels win.
         return std::move(
             APIDeviceInfoBuilder().configuration().duplex(24, 2, {48000}).duplex(24, 8, {48000}));
     },
     true,
     {44100, 0, 24, 0, 24, 0},
     false,
     48000,
     true,
     {48000, 8, 24, 8, 24, 0}},
    {"a later configuration only when it scores higher",
     [] {
         // The configurations differ only in depth. Going to 24 bits wins although it leaves both
         // the running configuration and the running depth.
         return std::move(APIDeviceInfoBuilder()
                              .configuration()
                              .duplex(16, 2, {48000})
                              .configuration()
                              .duplex(24, 2, {48000}));
     },
     true,
     {44100, 2, 16, 2, 16, 0},
     false,
     48000,
     true,
     {48000, 2, 24, 2, 24, 1}},
    {"a one-direction device at 96000: the output side gets the stream",
     [] {
         // The direction that did not ask drops to 0 channels but keeps a depth of 24. The
         // 4-channel format at 16 bits does not tempt the choice away from the running 2 x 24. In
         // the mono row further down both directions survive with one channel each.
         return std::move(APIDeviceInfoBuilder(0x47B9, 0x4040)
                              .configuration()
                              .duplex(24, 2, {96000})
                              .duplex(16, 4, {96000}));
     },
     true,
     {48000, 2, 24, 2, 24, 0},
     false,
     96000,
     true,
     {96000, 0, 24, 2, 24, 0}},
    {"a one-direction device at 96000: the input side gets the stream",
     [] { return std::move(APIDeviceInfoBuilder(0x47B9, 0x4040).configuration().duplex(24, 2, {96000})); },
     true,
     {48000, 2, 24, 2, 24, 0},
     true,
     96000,
     true,
     {96000, 2, 24, 0, 24, 0}},
    {"a one-direction device at 96000 in mono",
     [] { return std::move(APIDeviceInfoBuilder(0x47B9, 0x4040).configuration().duplex(24, 1, {96000})); },
     true,
     {48000, 1, 24, 1, 24, 0},
     false,
     96000,
     true,
     {96000, 1, 24, 1, 24, 0}},
    {"a one-direction device below 88200 chooses freely",
     [] { return std::move(APIDeviceInfoBuilder(0x47B9, 0x4040).configuration().duplex(24, 2, {48000})); },
     true,
     {44100, 2, 24, 2, 24, 0},
     false,
     48000,
     true,
     {48000, 2, 24, 2, 24, 0}},
    {"a keep-settings device keeps its configuration and depths",
     [] {
         // The first configuration offers 24 bits and would win a free choice, as the next rows
         // show. This device must stay in configuration 1 at 16 bits all the same.
         return std::move(APIDeviceInfoBuilder(0x62C4, 0x0100)
                              .configuration()
                              .duplex(24, 2, {48000})
                              .configuration()
                              .duplex(16, 2, {44100, 48000}));
     },
     true,
     {44100, 2, 16, 2, 16, 1},
     false,
     48000,
     true,
     {48000, 2, 16, 2, 16, 1}},
    {"a kept configuration the block does not describe is not forced",
     [] {
         // Only configurations 0 and 1 exist, so holding on to 7 could never match. The choice
         // becomes free and lands on 24 bits in configuration 0.
         return std::move(APIDeviceInfoBuilder(0x62C4, 0x0100)
                              .configuration()
                              .duplex(24, 2, {48000})
                              .configuration()
                              .duplex(16, 2, {44100, 48000}));
     },
     true,
     {44100, 2, 16, 2, 16, 7},
     false,
     48000,
     true,
     {48000, 2, 24, 2, 24, 0}},
    {"a kept depth outside the table is not forced",
     [] {
         // 18 bits has no depth index. One such value on the input side releases everything: the
         // configuration and the output's valid 16 bits are not held either.
         return std::move(APIDeviceInfoBuilder(0x62C4, 0x0100)
                              .configuration()
                              .duplex(24, 2, {48000})
                              .configuration()
                              .duplex(16, 2, {44100, 48000}));
     },
     true,
     {44100, 2, 18, 2, 16, 1},
     false,
     48000,
     true,
     {48000, 2, 24, 2, 24, 0}},
    {"a kept channel count far beyond the matrix is not forced",
     [] {
         // 0x80000000 is negative when read as a signed 32-bit number, so a signed check against
         // the upper limit alone would let it through as an index. Here too the whole choice
         // becomes free.
         return std::move(APIDeviceInfoBuilder(0x62C4, 0x0100)
                              .configuration()
                              .duplex(24, 2, {48000})
                              .configuration()
                              .duplex(16, 2, {44100, 48000}));
     },
     true,
     {44100, 0x80000000u, 16, 2, 16, 1},
     false,
     48000,
     true,
     {48000, 2, 24, 2, 24, 0}},
};

INSTANTIATE_TEST_SUITE_P(Synthetic, RateChoice, ::testing::ValuesIn(kChoices),
                         [](const ::testing::TestParamInfo<ChoiceCase>& info) {
                             // Test names may hold only letters, digits and underscores, so "a
                             // rate without a matrix row" becomes a_rate_without_a_matrix_row. The
                             // cast matters because isalnum is undefined for negative char values.
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST_F(Rates, DigitalLockOffersOnlyTheCurrentRate) {
    host->describe(std::move(APIDeviceInfoBuilder().configuration().duplex(24, 2, {44100, 48000, 96000})));
    DriverSM& block = host->connect();
    host->runWith({48000, 2, 24, 2, 24, 0});
    EXPECT_EQ(host->getSampleRates(nullptr, 0), 3u);
    // The lock is set straight in the shared block, and the next query sees it: three rates shrink
    // to the running 48000. Even 96000, which the device does offer, can't be set while it holds.
    block.mWqExtData.mDigitalLock = 1;
    AudioValueRange ranges[8] = {};
    ASSERT_EQ(host->getSampleRates(ranges, 8), 1u);
    EXPECT_EQ(ranges[0].mMinimum, 48000.0);
    EXPECT_FALSE(host->canSampleRate(44100));
    bool changed;
    QsChannelSettings s;
    EXPECT_FALSE(host->setSampleRate(false, 96000, changed, s));
}

TEST_F(Rates, WithoutTheDriverBlockNoRateIsSet) {
    host->describe(stereo44k());
    // Whether a rate is offered can be told from the descriptors alone. Setting one needs the
    // driver block too, and the empty list of sent requests shows that the refusal comes before
    // the driver is asked.
    EXPECT_TRUE(host->canSampleRate(44100));
    bool changed = true;
    QsChannelSettings s{};
    EXPECT_FALSE(host->setSampleRate(false, 44100, changed, s));
    EXPECT_FALSE(changed);
    EXPECT_FALSE(host->setFrequency(false, 44100));
    EXPECT_TRUE(host->sent.empty());
}

TEST_F(Rates, SetFrequencySendsTheChoice) {
    host->describe(std::move(APIDeviceInfoBuilder().configuration().duplex(24, 2, {44100, 48000})));
    host->connect();
    host->runWith({44100, 2, 24, 2, 24, 0});
    // This must come before setFrequency, because a request without a script entry is refused. The
    // answer copies the payload into the driver block, as later reads of the current settings
    // expect.
    host->acceptNewConfigurations();
    ASSERT_TRUE(host->setFrequency(false, 48000));
    ASSERT_EQ(host->count(QsRequest::Req_PrepareNewConfigRegular), 1);
    EXPECT_EQ(host->m_cTrueChannels, (QsChannelSettings{48000, 2, 24, 2, 24, 0}));
    EXPECT_EQ(host->getFrequency(), 48000u);

    // Forgetting the first request makes the count below speak for the failed attempt alone: 32000
    // is not offered, so nothing may reach the driver.
    host->sent.clear();
    EXPECT_FALSE(host->setFrequency(false, 32000));
    EXPECT_EQ(host->count(QsRequest::Req_PrepareNewConfigRegular), 0);
    EXPECT_NE(std::find(host->traces.begin(), host->traces.end(), "setSampleRate failed"),
              host->traces.end());
}

TEST_F(Rates, FullSpeedHighRatesCarryOneDirection) {
    host->describe(
        std::move(APIDeviceInfoBuilder().configuration().duplex(24, 2, {96000}).duplex(24, 1, {96000})));
    host->connect(false);
    struct Case {
        bool inputSide;
        // What is asked against what usbFindConfiguration leaves in the settings. At 96000 over
        // full speed the asking side wins: if it is stereo the other side drops to 0 channels, if
        // it is mono both run in mono. Either way the load is 576 bytes per millisecond, 96 x 3 x
        // 2.
        QsChannelSettings asked, sent;
    } cases[] = {
        {false, {96000, 2, 24, 2, 24, 0}, {96000, 0, 24, 2, 24, 0}},
        {false, {96000, 2, 24, 1, 24, 0}, {96000, 1, 24, 1, 24, 0}},
        {true, {96000, 2, 24, 2, 24, 0}, {96000, 2, 24, 0, 24, 0}},
        {true, {96000, 1, 24, 2, 24, 0}, {96000, 1, 24, 1, 24, 0}},
        {false, {48000, 2, 24, 2, 24, 0}, {48000, 2, 24, 2, 24, 0}},  // other rates stay (and fail the scan)
    };
    for (const Case& c : cases) {
        QsChannelSettings s = c.asked;
        APIDeviceInfoScanResult in, out;
        const bool ok = host->usbFindConfiguration(c.inputSide, in, out, s);
        EXPECT_EQ(s, c.sent);
        // Only 96000 is described, so the 48000 row keeps its settings and still finds nothing.
        EXPECT_EQ(ok, c.asked.iFrequency == 96000);
    }
    // At high speed nothing gives way.
    host->m_pDriverSM->mIsUSB2Device = 1;
    QsChannelSettings s{96000, 2, 24, 2, 24, 0};
    APIDeviceInfoScanResult in, out;
    EXPECT_TRUE(host->usbFindConfiguration(false, in, out, s));
    EXPECT_EQ(s, (QsChannelSettings{96000, 2, 24, 2, 24, 0}));
}

TEST_F(Rates, FindConfigurationTriesTheOtherDirectionsDepth) {
    host->describe(std::move(APIDeviceInfoBuilder().configuration().duplex(24, 2, {44100})));
    host->connect();
    // The input's 16 bits are not on offer, so the search retries with the output's 24 and writes
    // that depth back into the settings.
    QsChannelSettings s{44100, 2, 16, 2, 24, 3};
    APIDeviceInfoScanResult in, out;
    EXPECT_TRUE(host->usbFindConfiguration(false, in, out, s));
    EXPECT_EQ(s.iInResolution, 24u);
    EXPECT_TRUE(in.m_bFound);
    EXPECT_EQ(s.iConfiguration, 3u);  // the search looks at the first configuration whatever this says

    // A count no descriptor byte can hold is not another count.
    s = {44100, 2, 24, 258, 24, 0};
    // Cut to one byte, 258 is 2 and 280 is 24, and the device offers both. A comparison on the low
    // byte alone would wrongly find them.
    EXPECT_FALSE(host->usbFindConfiguration(false, in, out, s));
    s = {44100, 0, 24, 2, 24 + 256, 0};
    EXPECT_FALSE(host->usbFindConfiguration(false, in, out, s));
}

TEST_F(Rates, SameDepthDevicesFollowTheAskingDirection) {
    host->describe(std::move(APIDeviceInfoBuilder(0x5A81, 0x0104).configuration().duplex(24, 2, {44100})));
    host->connect();
    // The input asks, so the output's 1 x 16 gives way to the input's 2 x 24 in both channels and
    // depth.
    QsChannelSettings s{44100, 2, 24, 1, 16, 0};
    APIDeviceInfoScanResult in, out;
    EXPECT_TRUE(host->usbFindConfiguration(true, in, out, s));
    EXPECT_EQ(s, (QsChannelSettings{44100, 2, 24, 2, 24, 0}));
}

TEST_F(Rates, BandwidthIsLoggedNotDecisive) {
    host->describe(stereo44k());
    host->connect();
    host->answerWord(QsRequest::Req_GetAllocatedBandWidth, 10);
    host->answerWord(QsRequest::Req_GetFreeBandWidth, 20);
    QsChannelSettings s{44100, 2, 24, 2, 24, 0};
    APIDeviceInfoScanResult in, out;
    ASSERT_TRUE(host->usbFindConfiguration(false, in, out, s));
    ASSERT_EQ(host->log.size(), 1u);
    EXPECT_EQ(host->log[0].first, LOG_WARNING);
    // The required figure uses whole kilohertz: 44 x 3 x 2 is 264 each way, 528 for both. calcBW
    // rounds 44100 up to 45 instead and would give 540.
    EXPECT_EQ(host->log[0].second,
              "AudioServer: CHECK USB BANDWIDTH AVAILABLE used/free/sum/required 10 20 8184 528\n");
    // The dispatch block is a single field of the host, so every request has to be made with the
    // request mutex held, or two callers could overwrite each other's payload.
    for (const SentRequest& r : host->sent) EXPECT_TRUE(r.underRequestLock);

    // Another maker's device on full speed with too little room: warned, still found.
    auto other = std::make_unique<TestHost>();
    other->describe(std::move(APIDeviceInfoBuilder(0x1111, 0x2222).configuration().duplex(24, 2, {44100})));
    other->connect(false);
    // The free-bandwidth request has no answer here, so it is refused and counts as 0. The 100
    // left in the sum is less than 528, which adds the second warning but does not fail the
    // search.
    other->answerWord(QsRequest::Req_GetAllocatedBandWidth, 100);
    s = {44100, 2, 24, 2, 24, 0};
    EXPECT_TRUE(other->usbFindConfiguration(false, in, out, s));
    EXPECT_TRUE(other->logged("CHECK USB BANDWIDTH AVAILABLE used/free/sum/required 100 0 100 528"));
    EXPECT_TRUE(other->logged("NOT ENOUGH USB BANDWIDTH AVAILABLE used/free/sum/required 100 0 100 528"));
}

// A host that offers only the current rate, as the HAL plug-in does for one
// kind of application: the shared callers take its answer.
class CurrentRateHost : public TestHostBase<CurrentRateHost> {
  public:
    // Not virtual: the shared logic reaches it through the Self parameter, so the class must pass
    // itself to TestHostBase for this answer to count.
    bool currentRateOnly() const { return true; }
};

TEST(RatePolicy, ACurrentRateOnlyHostIsOfferedOneRange) {
    auto host = std::make_unique<CurrentRateHost>();
    host->describe(std::move(APIDeviceInfoBuilder().configuration().duplex(24, 2, {44100, 48000})));
    host->connect();
    host->runWith({48000, 2, 24, 2, 24, 0});
    AudioValueRange ranges[4] = {};
    // The device offers two rates and the buffer has room for four, yet only the running 48000 is
    // listed. The policy also has to hold for canSampleRate, setSampleRate and the stream format
    // count, or callers would see rates they can't set.
    EXPECT_EQ(host->getSampleRates(ranges, 4), 1u);
    EXPECT_EQ(ranges[0].mMaximum, 48000.0);
    EXPECT_EQ(host->getSampleRates(ranges, 0), 0u);
    EXPECT_EQ(host->getSampleRates(nullptr, 0), 1u);
    EXPECT_FALSE(host->canSampleRate(44100));
    bool changed;
    QsChannelSettings s;
    EXPECT_FALSE(host->setSampleRate(false, 44100, changed, s));
    EXPECT_EQ(host->getStreamFormatNum(false, false), 1u);
}

}  // namespace
