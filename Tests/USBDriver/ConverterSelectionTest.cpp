// The converter choices of the device object, row by row of its tables: the
// product at both speeds and the other families whose rows shape a choice
// (the maker's 32-slot and ten-slot devices, the QK layout, the bulk
// family, the channel-swapping and KT-340 devices, the post-processing
// devices). The device request of the bulk input mode is in the vendor
// command tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <DriverData.h>
#include <InputPostprocessors.h>
#include <OutputMixers.h>
#include <PCMConverters.h>

#include "ConfigFixture.h"

namespace {

using cfg::TestDevice;

// The vendor and product ids of the product itself. Rows with this pair exercise the product's own
// choices; rows with other ids bring in another device family.
constexpr uint16_t kTembra = 0x6B39, kOrvex = 0x0026;

// The device object with a driver data and the product's parsed high-speed
// configuration, whose pipes stand in for the bulk pipes a device has.
struct Chooser {
    // Must stay declared before dev: members are initialised in declaration order, and dev is
    // bound to the device that d owns.
    TestDevice d;
    KVDevice& dev;
    // The speed and the two channel counts describe the device itself. The counts of a requested
    // format are separate and come from settings(); chooseOutMixer, for one, is tested with the
    // constructor's count alone.
    Chooser(uint16_t vendor, uint16_t product, bool highSpeed, int32_t inputs = 2, int32_t outputs = 4)
        : d(vendor, product, highSpeed, inputs, outputs), dev(*d.device) {
        // Messages of earlier rows and of building d are dropped here, so logged() sees what
        // follows: the scan, DriverData::create and the calls of the row.
        sim::KernelLog::clear();
        // The high-speed configuration is scanned even for a full-speed device, so the pipes are
        // there at either speed. EXPECT is used because ASSERT returns from its function and
        // cannot stand in a constructor.
        EXPECT_TRUE(d.scan(cfg::productConfiguration(true)));
        dev.m_pDriverData = DriverData::create(d.sm.get());
    }
    KVPipeDescriptor* bulkIn() const { return d.alternate(1, 1)->getBulkInPipe(); }
    KVPipeDescriptor* bulkOut() const { return d.alternate(0, 1)->getBulkOutPipe(); }
    // Arguments go inputs before outputs, each count followed by its bits; the rate is fixed at
    // 44100 because no row varies it.
    void settings(uint32_t inputs, uint32_t inBits, uint32_t outputs, uint32_t outBits) {
        d.request(44100, inputs, inBits, outputs, outBits);
    }
    // The isochronous encoder is kept in the driver data, unlike the bulk decoder and encoder,
    // which the tests read from the device object.
    PCM_FORMAT_CONVERTER_HOST_TO_USB encoder() const { return dev.m_pDriverData->getEncoder(); }
};

bool logged(const std::string& text) {
    return sim::KernelLog::contains(text);
}

// The decoder depends on the requested input count together with the selected mode. Each row
// checks the return value, the installed function and, where one is given, the message.
TEST(ConverterSelection, BulkDecoderByInputChannelsAndMode) {
    struct Case {
        uint16_t vendor, product;
        uint32_t channels, mode;
        bool ok;
        DMA_CONVERTER expected;
        const char* log;
    };
    // Two kinds of refusal are told apart by their messages. 18 channels work in mode 32 but not
    // in 16, so that message names both numbers; 3 and 34 are refused with a message that names
    // the count alone.
    const Case cases[] = {
        {kTembra, kOrvex, 2, 16, true, dmaDecode16To02At32Bit, nullptr},
        {kTembra, kOrvex, 16, 16, true, dmaDecode16To16At32Bit, nullptr},
        {kTembra, kOrvex, 18, 32, true, dmaDecode32To18At32Bit, nullptr},
        {kTembra, kOrvex, 32, 32, true, dmaDecode32To32At32Bit, nullptr},
        {kTembra, kOrvex, 18, 16, false, nullptr,
         "USB: DMA INPUT invalid channel number/mSelectedDMAInputChannels 18 16"},
        {kTembra, kOrvex, 8, 32, false, nullptr,
         "USB: DMA INPUT invalid channel number/mSelectedDMAInputChannels 8 32"},
        {kTembra, kOrvex, 3, 16, false, nullptr, "USB: DMA INPUT invalid channel number 3"},
        {kTembra, kOrvex, 34, 32, false, nullptr, "USB: DMA INPUT invalid channel number 34"},
        // The 32-slot device has its own decoders in either mode.
        {0x5C17, 0xD064, 32, 16, true, dmaDecode16To32At32Bit_PRAVEL,
         "chooseDMADecoder for PROD_KORVANE_PRAVEL_v64_USB chan:32"},
        {0x5C17, 0xD064, 8, 16, true, dmaDecode16To08At32Bit_PRAVEL, nullptr},
        {0x5C17, 0xD064, 12, 16, false, nullptr,
         "chooseDMADecoder for PROD_KORVANE_PRAVEL_v64_USB chan:12 not supported"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.product) + " " + std::to_string(k.channels) + "/" +
                     std::to_string(k.mode));
        Chooser c(k.vendor, k.product, true);
        // The pipe has to be set before the choice: with none, chooseDMADecoder succeeds and
        // installs nothing, as the end of this test shows.
        c.dev.m_pcBulkInPipe = c.bulkIn();
        c.dev.mSelectedDMAInputChannels = k.mode;
        c.dev.mDMADecoder = dmaDecode16To04At32Bit;  // cleared by every choice
        c.settings(k.channels, 24, 4, 24);
        EXPECT_EQ(c.dev.chooseDMADecoder(), k.ok);
        EXPECT_EQ(c.dev.mDMADecoder, k.expected);
        // A null log means that the row checks no message, not that none was written.
        if (k.log) {
            EXPECT_TRUE(logged(k.log));
        }
    }
    // Without a bulk input pipe there is nothing to choose.
    Chooser c(kTembra, kOrvex, true);
    // Three channels are refused in the table above, so success here shows that the missing pipe
    // decides before the count does.
    c.settings(3, 24, 4, 24);
    c.dev.mDMADecoder = dmaDecode16To04At32Bit;
    EXPECT_TRUE(c.dev.chooseDMADecoder());
    EXPECT_EQ(c.dev.mDMADecoder, nullptr);
}

TEST(ConverterSelection, BulkEncoderByOutputChannels) {
    struct Case {
        uint16_t vendor, product;
        uint32_t channels, selector;
        bool ok;
        DMA_CONVERTER expected;
        // The device's selector after the call; it differs from selector where an out-of-range
        // value was set back to 0.
        uint32_t selectorAfter;
    };
    const Case cases[] = {
        {kTembra, kOrvex, 2, 0, true, dmaEncode02, 0},
        {kTembra, kOrvex, 6, 0, true, dmaEncode06, 0},
        {kTembra, kOrvex, 8, 3, true, dmaEncode08, 3},
        {kTembra, kOrvex, 10, 0, true, dmaEncode10, 0},
        {kTembra, kOrvex, 16, 0, true, dmaEncode16, 0},
        {kTembra, kOrvex, 5, 0, false, nullptr, 0},
        {kTembra, kOrvex, 18, 0, false, nullptr, 0},
        // The ten-slot device's pair by the digital-out selector; a selector
        // past the four pairs goes back to the first.
        {0x3A6E, 0x0111, 8, 0, true, dmaEncode10_12, 0},
        {0x3A6E, 0x0111, 8, 2, true, dmaEncode10_56, 2},
        {0x3A6E, 0x0111, 8, 3, true, dmaEncode10_78, 3},
        {0x3A6E, 0x0111, 8, 9, true, dmaEncode10_12, 0},
        {0x3A6E, 0x0111, 10, 9, true, dmaEncode10, 9},
        {0x5C17, 0xFF01, 10, 0, true, dmaEncode10_QK, 0},
        {0x5C17, 0xFF4D, 10, 0, true, dmaEncode10_QK, 0},
        {0x5C17, 0xD064, 16, 0, true, dmaEncode16_PRAVEL, 0},
        {0x5C17, 0xD064, 2, 0, false, nullptr, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.product) + " " + std::to_string(k.channels) + " sel " +
                     std::to_string(k.selector));
        Chooser c(k.vendor, k.product, true);
        c.dev.m_pcBulkOutPipe = c.bulkOut();
        c.dev.mWqExtData.mDigitalOutSelector = k.selector;
        // The selector exists twice, in the device and in the driver block. 0xEE is no row's
        // selector, so any write to the driver block's copy shows.
        c.d.sm->mWqExtData.mDigitalOutSelector = 0xEE;
        c.settings(2, 24, k.channels, 24);
        EXPECT_EQ(c.dev.chooseDMAEncoder(), k.ok);
        EXPECT_EQ(c.dev.mDMAEncoder, k.expected);
        EXPECT_EQ(c.dev.mWqExtData.mDigitalOutSelector, k.selectorAfter);
        // A selector set back is published; otherwise the block is left alone.
        EXPECT_EQ(c.d.sm->mWqExtData.mDigitalOutSelector,
                  k.selectorAfter == k.selector ? 0xEEu : k.selectorAfter);
        // The message carries the selector as it was before any setting back, so the row that ends
        // at 0 still logs 9.
        EXPECT_TRUE(
            logged("USB: KVDevice::chooseDMAEncoder mDigitalOutSelector is  " + std::to_string(k.selector)));
        // The message is checked for the product's vendor only; the refused 2-channel row of the
        // 32-slot device checks just the result and the null encoder.
        if (!k.ok && k.vendor == kTembra) {
            EXPECT_TRUE(logged("USB: DMA OUTPUT invalid channel number " + std::to_string(k.channels)));
        }
    }
    Chooser c(kTembra, kOrvex, true);  // the product has no bulk output pipe
    // Five channels are refused when a pipe is present, so success here comes from the missing
    // pipe.
    c.settings(2, 24, 5, 24);
    EXPECT_TRUE(c.dev.chooseDMAEncoder());
    EXPECT_EQ(c.dev.mDMAEncoder, nullptr);
}

TEST(ConverterSelection, IsochronousEncoderByResolutionAndDevice) {
    struct Case {
        const char* name;
        uint16_t vendor, product;
        bool highSpeed;
        uint32_t outputs, bits, route0, route1;
        PCM_FORMAT_CONVERTER_HOST_TO_USB expected;
        // Tells apart two ways to the same function: "product 24 HS" gets pcmTo24LSB as the logged
        // default, while "bulk 2" and "KT340 01" get it without that message.
        bool defaultLog;
    };
    const Case cases[] = {
        {"product 24 HS", kTembra, kOrvex, true, 4, 24, 0, 1, pcmTo24LSB, true},
        {"product 24 FS", kTembra, kOrvex, false, 2, 24, 0, 1, pcmTo24LSB, true},
        {"product 16", kTembra, kOrvex, true, 4, 16, 0, 1, pcmTo16LSB, false},
        {"product 20", kTembra, kOrvex, true, 4, 20, 0, 1, pcmTo20LSB, false},
        {"product 32", kTembra, kOrvex, true, 4, 32, 0, 1, pcmTo32LSB, false},
        {"product 8 bits", kTembra, kOrvex, true, 4, 8, 0, 1, nullptr, false},
        {"swap 16 stereo", 0x4B95, 0x6000, false, 2, 16, 0, 1, pcmTo16LSBChannelSwap, false},
        {"swap 16 mono", 0x4B95, 0x6000, false, 1, 16, 0, 1, pcmTo16LSB, false},
        {"swap 24 mono", 0x4B95, 0x6000, false, 1, 24, 0, 1, pcmTo24Orlund, false},
        {"swap 24 stereo", 0x4B95, 0x6000, false, 2, 24, 0, 1, pcmTo24LSBChannelSwap, false},
        {"Orlund mono", 0x47B9, 0x2040, false, 1, 24, 0, 1, pcmTo24Orlund, false},
        {"Orlund stereo", 0x47B9, 0x2040, false, 2, 24, 0, 1, pcmTo24LSB, true},
        {"TUSB", 0x52E7, 0x3000, false, 2, 24, 0, 1, pcmTo24TUSB2ch, false},
        {"TUSB MSB", 0x3D58, 0x2003, false, 2, 24, 0, 1, pcmTo24TUSBMSB, false},
        {"bulk 4", 0x5C17, 0x0003, true, 4, 24, 0, 1, pcmTo24Zentrope4CH, false},
        {"bulk 6", 0x5C17, 0x0003, true, 6, 24, 0, 1, pcmTo24Zentrope6CH, false},
        {"bulk 8", 0x5C17, 0x0003, true, 8, 24, 0, 1, nullptr, false},
        {"bulk 2", 0x5C17, 0x0003, true, 2, 24, 0, 1, pcmTo24LSB, false},
        {"bulk at FS", 0x5C17, 0x0003, false, 8, 24, 0, 1, pcmTo24LSB, true},
        {"KT340 00", 0x4E82, 0x8020, true, 4, 24, 0, 0, pcmTo24LSB_KT340_00, false},
        {"KT340 10", 0x4E82, 0x8034, true, 4, 24, 1, 0, pcmTo24LSB_KT340_10, false},
        {"KT340 11", 0x4E82, 0x8035, true, 4, 24, 1, 1, pcmTo24LSB_KT340_11, false},
        {"KT340 01", 0x4E82, 0x8020, true, 4, 24, 0, 1, pcmTo24LSB, false},
        {"KT340 FS", 0x4E82, 0x8020, false, 4, 24, 0, 0, pcmTo24LSB, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Chooser c(k.vendor, k.product, k.highSpeed);
        c.settings(2, 24, k.outputs, k.bits);
        c.dev.mWqExtData.mRoutingOut0 = k.route0;
        c.dev.mWqExtData.mRoutingOut1 = k.route1;
        // A known starting encoder, so a null result must have been written by the choice. The
        // "product 32" row expects this same function; there the setConverters message below shows
        // that a choice was made.
        c.dev.m_pDriverData->setConverters(pcmTo32LSB);
        c.dev.chooseISOOutEncoder();
        EXPECT_EQ(c.encoder(), k.expected);
        EXPECT_EQ(logged("USB: DEFAULT CONVERTER"), k.defaultLog);
        // Expected in the rows with a null encoder too: an unsupported width such as 8 bits
        // installs null instead of leaving the earlier encoder in place.
        EXPECT_TRUE(
            logged("AC3 pPCM_FORMAT_CONVERTER_HOST_TO_USB in chooseISOOutEncoder call setConverters"));
        // Compared in both directions: the message must appear for the 00 routing at high speed
        // and stay away in the other rows, including the 10 and 11 routings.
        EXPECT_EQ(logged("REROUTING OutEncoder FOR AC3 KT340 to pcmTo24LSB_KT340_00"),
                  k.expected == pcmTo24LSB_KT340_00);
    }
    // Without a driver block nothing is chosen.
    Chooser c(kTembra, kOrvex, true);
    // With the driver block gone the call must return early, so the encoder set on the next line
    // survives.
    c.dev.mpDriverSM = nullptr;
    c.dev.m_pDriverData->setConverters(pcmTo32LSB);
    c.dev.chooseISOOutEncoder();
    EXPECT_EQ(c.encoder(), pcmTo32LSB);
    // Put back before c goes out of scope, so the null lasts for the one call only.
    c.dev.mpDriverSM = c.d.sm.get();
}

// Three outcomes are possible: a function is installed, the pointer is cleared, or the earlier
// choice stays. The last happens for input counts with no entry, such as KT580 with 2 inputs or
// KH2300 with 6.
TEST(ConverterSelection, InputPostprocessorOnHighSpeedOnly) {
    struct Case {
        const char* name;
        uint16_t vendor, product;
        bool highSpeed;
        // For BWT0 a lock of 1 turns the fix-up function into null. The KT340 00 row has a lock of
        // 1 as well and still gets its function.
        uint8_t lock;
        int32_t inputs;
        uint32_t route0, route1;
        INPUT_POSTPROCESSOR expected;
        const char* log;
    };
    const INPUT_POSTPROCESSOR before = postprocessKT650_012;  // what an earlier choice left
    const Case cases[] = {
        {"product HS", kTembra, kOrvex, true, 0, 2, 0, 1, nullptr, "mInputPostProcessor = 0;"},
        {"product FS", kTembra, kOrvex, false, 0, 2, 0, 1, nullptr, "mInputPostProcessor = 0;"},
        {"KT340 00", 0x4E82, 0x8020, true, 1, 4, 0, 0, postprocessKT340_00, nullptr},
        {"KT340 10", 0x4E82, 0x8020, true, 0, 4, 1, 0, postprocessKT340_10, nullptr},
        {"KT340 11", 0x4E82, 0x8020, true, 0, 4, 1, 1, postprocessKT340_11, nullptr},
        {"KT340 21", 0x4E82, 0x8020, true, 0, 4, 2, 1, nullptr, nullptr},
        {"KT340 FS", 0x4E82, 0x8020, false, 0, 4, 0, 0, nullptr, "mInputPostProcessor = 0;"},
        {"BWT0", 0x58F3, 0x207F, true, 0, 4, 0, 1, postprocessBWT0BugFix,
         "input post processor for BWT0 with no digital in"},
        {"BWT0 locked", 0x58F3, 0x207F, true, 1, 4, 0, 1, nullptr, "mInputPostProcessor = 0;"},
        {"KT580 6", 0x4E82, 0x8041, true, 0, 6, 0, 1, postprocessKT580_6_BugFix,
         "input post processor for KT580 with no digital in and 6 inputs"},
        {"KT580 4", 0x4E82, 0x8041, true, 0, 4, 0, 1, postprocessKT580_4_BugFix,
         "input post processor for KT580 with no digital in and 4 inputs"},
        {"KT580 2 keeps", 0x4E82, 0x8041, true, 0, 2, 0, 1, before, nullptr},
        {"KH2300 4", 0x4E82, 0x8048, true, 0, 4, 0, 1, postprocessKT580_4_BugFix,
         "input post processor for KH2300 with no digital in and 4 inputs"},
        {"KH2300 6 keeps", 0x4E82, 0x8048, true, 0, 6, 0, 1, before, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The input count is given to the device itself, since settings() is not called in this
        // test; it separates the KT580 rows with 6, 4 and 2 inputs.
        Chooser c(k.vendor, k.product, k.highSpeed, k.inputs, 2);
        c.dev.mInputPostProcessor = before;
        c.dev.mWqExtData.mDigitalLock = k.lock;
        c.dev.mWqExtData.mRoutingIn0 = k.route0;
        c.dev.mWqExtData.mRoutingIn1 = k.route1;
        c.dev.chooseInputPostprocessor();
        EXPECT_EQ(c.dev.mInputPostProcessor, k.expected);
        EXPECT_TRUE(logged("KVDevice::chooseInputPostprocessor(), lock=" + std::to_string(k.lock)));
        if (k.log) {
            EXPECT_TRUE(logged(k.log));
        }
        // Separates the two ways to null: "KT340 21" ends with null but must not log the reset,
        // while "KT340 FS" must log it.
        if (!k.log) {
            EXPECT_FALSE(logged("mInputPostProcessor = 0;"));
        }
    }
}

TEST(ConverterSelection, SixInputPostprocessorByThreeRoutingWords) {
    struct Case {
        uint16_t product;
        uint32_t a, b, c;
        INPUT_POSTPROCESSOR expected;
        const char* log;
    };
    // The words reduced modulo 4 are read as three digits: 6, 4, 5 become 2, 0, 1 and select the
    // 201 function. 3, 0, 0 has no function, and 0, 1, 2, valid on 0x8035, is refused on 0x8020 as
    // a bad device.
    const Case cases[] = {
        {0x8035, 2, 0, 1, postprocessKT650_201, nullptr},
        {0x8035, 0, 1, 2, postprocessKT650_012, nullptr},
        {0x8035, 6, 4, 5, postprocessKT650_201, nullptr},  // each word modulo 4
        {0x8035, 3, 0, 0, nullptr, "choose6InputPostprocessor: mInputPostProcessor = 0 Bitmap=300"},
        {0x8020, 0, 1, 2, nullptr, "choose6InputPostprocessor: mInputPostProcessor = 0 bad device"},
    };
    for (const Case& k : cases) {
        Chooser c(0x4E82, k.product, true);
        // No row expects this function, so a null result must have been written by the call.
        c.dev.mInputPostProcessor = postprocessBWT0BugFix;
        c.dev.mWqExtData.mRoutingIn0 = k.a;
        c.dev.mWqExtData.mRoutingIn1 = k.b;
        c.dev.mWqExtData.mRoutingIn2 = k.c;
        c.dev.choose6InputPostprocessor();
        EXPECT_EQ(c.dev.mInputPostProcessor, k.expected) << k.a << k.b << k.c;
        if (k.log) {
            EXPECT_TRUE(logged(k.log)) << k.log;
        }
    }
}

TEST(ConverterSelection, OutputMixerByTheDevicesOwnOutputCount) {
    struct Case {
        int32_t outputs;
        OUT_MIXER expected;
        const char* log;
    };
    // Only 6, 4 and 2 outputs have a mixer; 8 and 0 must replace the one set beforehand with null.
    const Case cases[] = {
        {6, outMixer6CH, "Set outMixer6CH"},
        {4, outMixer4CH, "Set outMixer4CH"},
        {2, outMixer2CH, "Set outMixer 2CH from KVDevice::chooseOutMixer"},
        {8, nullptr, nullptr},
        {0, nullptr, nullptr},
    };
    for (const Case& k : cases) {
        // Only the device's own output count varies. No format is requested, so the choice cannot
        // come from settings().
        Chooser c(kTembra, kOrvex, true, 2, k.outputs);
        c.dev.m_pDriverData->setOutMixer(outMixer4CH);
        c.dev.chooseOutMixer();
        EXPECT_EQ(c.dev.m_pDriverData->getOutMixer(), k.expected) << k.outputs;
        if (k.log) {
            EXPECT_TRUE(logged(k.log));
        }
        EXPECT_TRUE(logged("DriverData::setOutMixer"));
    }
}

// The product's configuration chooses no output mixer (it has no mixer
// mode), so its mix reaches the encoder unchanged; the encoder and the
// post-processor are chosen anew.
TEST(ConverterSelection, TheProductsConfigurationStepInstallsNoMixer) {
    for (bool highSpeed : {true, false}) {
        Chooser c(kTembra, kOrvex, highSpeed, 2, 4);
        // Four outputs are requested at high speed and two at full speed, the same counts as in
        // the product's 24-bit rows of the isochronous encoder test.
        c.settings(2, 24, highSpeed ? 4 : 2, 24);
        // A leftover from another device, which the configuration step has to clear at both
        // speeds.
        c.dev.mInputPostProcessor = postprocessBWT0BugFix;
        c.dev.configurationDone(0, nullptr);
        EXPECT_EQ(c.encoder(), pcmTo24LSB);
        EXPECT_EQ(c.dev.m_pDriverData->getOutMixer(), nullptr);
        EXPECT_EQ(c.dev.mInputPostProcessor, nullptr);
        // The log reaches back to before DriverData::create, so the missing message covers the
        // whole life of the driver data, not just the configuration step.
        EXPECT_FALSE(logged("DriverData::setOutMixer"));
    }
}

}  // namespace
