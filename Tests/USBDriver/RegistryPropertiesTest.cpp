// The service's registry properties as user space reads them without a
// connection (IORegistryEntryCreateCFProperty), after each change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ControlsFixture.h"

namespace {

// Each test reads the properties from the service object itself, so a key that has not been
// published yet is simply absent.
class RegistryProperties : public ControlsFixture {};

// A null or non-string value leaves the zeroed buffer as it is and gives an empty string, so the
// caller's prefix check fails with a readable message.
std::string text(CFTypeRef value) {
    char buffer[64] = {};
    if (value && CFGetTypeID(value) == CFStringGetTypeID())
        CFStringGetCString(static_cast<CFStringRef>(value), buffer, sizeof buffer, kCFStringEncodingUTF8);
    return buffer;
}

TEST_F(RegistryProperties, AFreshServiceShowsOnlyItsUID) {
    CFTypeRef uid = sim::copyOrvexProperty(orvex->service(), "deviceUID");
    const std::string value = text(uid);
    // The property is a copy that the test owns. It is released before the ASSERT below, whose
    // early return would otherwise skip the release and leak it.
    if (uid) CFRelease(uid);
    // This has to be an ASSERT: the next line reads from offset 4, which is only sure to lie
    // inside the text once the four-character prefix is there.
    ASSERT_EQ(value.rfind("CH -", 0), 0u) << value;
    // The dash belongs to the skipped prefix, so "CH -123" gives 123 and not -123.
    const long number = std::strtol(value.c_str() + 4, nullptr, 10);
    EXPECT_GE(number, 0);
    EXPECT_LE(number, 99999);
    for (const char* key : {"ChannelSettings", "WqExtData", "WolfsonRegisters", "MixerMode"})
        EXPECT_FALSE(hasProperty(key)) << key;
}

TEST_F(RegistryProperties, ANewConfigurationPublishesBothSettings) {
    configure();
    const std::pair<const char*, int64_t> channels[] = {{"Frequency", 44100},  {"InChannels", 2},
                                                        {"InResolution", 24},  {"OutChannels", 2},
                                                        {"OutResolution", 24}, {"Configuration", 0}};
    for (const auto& [key, value] : channels) EXPECT_EQ(propertyNumber("ChannelSettings", key), value) << key;
    const std::pair<const char*, int64_t> ext[] = {
        {"DigitalLockFrequency", 0}, {"ClockSource", 0}, {"USB1Mode", 0},   {"DigitalOutMode", 0},
        {"DigitalOutSelector", 0},   {"RoutingIn0", 0},  {"RoutingIn1", 1}, {"RoutingIn2", 2},
        {"RoutingOut0", 0},          {"RoutingOut1", 1}, {"DigitalLock", 0}};
    for (const auto& [key, value] : ext) EXPECT_EQ(propertyNumber("WqExtData", key), value) << key;
    CFTypeRef dictionary = sim::copyOrvexProperty(orvex->service(), "WqExtData");
    ASSERT_NE(dictionary, nullptr);
    // The loop above checks eleven keys by name, so a count of 11 proves that the dictionary holds
    // no further key.
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(dictionary)), 11);
    CFRelease(dictionary);
}

TEST_F(RegistryProperties, ControlCodesRepublishTheExtensionSettings) {
    // The first code that publishes makes the property appear.
    control(26, 1);
    EXPECT_EQ(propertyNumber("WqExtData", "USB1Mode"), 1);
    // Code 26 publishes the extension settings alone; the channel settings stay absent because
    // nothing has been configured.
    EXPECT_FALSE(hasProperty("ChannelSettings"));
    control(16, 1);
    EXPECT_EQ(propertyNumber("WqExtData", "ClockSource"), 1);
    control(28, 1);
    EXPECT_EQ(propertyNumber("WqExtData", "DigitalOutMode"), 1);
}

// The registry entry keeps the only references: repeated updates do not grow
// the kernel's object count.
TEST_F(RegistryProperties, UpdatesLeaveNoKernelObjectBehind) {
    // Everything the loop updates is published once before the count is taken, so first-time
    // objects belong to the baseline and only growth from repeated updates can show.
    control(26, 1);
    configure();
    QS_Dispatch codec = sim::orvexControl(42);
    control(codec);
    const int objects = sim::liveOSObjects();
    for (int i = 0; i < 100; ++i) {
        // The value alternates between 0 and 1, so the setting changes on each pass. The last pass
        // has i = 99 and sends 1, which is the value expected after the loop.
        control(26, uint32_t(i & 1));
        service->setChannelSettingsProperty();
        control(codec);
    }
    EXPECT_EQ(sim::liveOSObjects(), objects);
    EXPECT_EQ(propertyNumber("WqExtData", "USB1Mode"), 1);
}

}  // namespace
