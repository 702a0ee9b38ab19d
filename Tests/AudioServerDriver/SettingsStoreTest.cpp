// The Audio Server plug-in's variant of the settings store: no import, the
// same domain and encodings.
#include <gtest/gtest.h>

#include <OSXAsioRegistry.h>

#include <ProcessFixture.h>

#include <filesystem>
#include <fstream>

using AudioServerStore = ProcessFixture;

TEST_F(AudioServerStore, LogsItselfImportsNothingAndSharesTheDomain) {
    {
        // An old settings file with a rate in it, in place before the store is constructed. An
        // import would have to pick it up there.
        std::ofstream legacy(hostPath("/Users/tester/Library/Preferences/TEMBRAORVEX.usbsettings.xml"));
        legacy << "<Settings><Device SampleRate=\"44100\"/></Settings>";
    }
    OSXAsioRegistry store("TEMBRAORVEX.usbsettings");
    EXPECT_EQ(
        lines(),
        (std::vector<std::string>{
            "AudioServer: AsioRegistry::AsioRegistry(const KVString  &sFolder) TEMBRAORVEX.usbsettings"}));
    CFTypeRef version = CFPreferencesCopyValue(CFSTR("Version"), CFSTR("com.tembra.orvex.hal"),
                                               kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    // No Version key was written to the new domain, and the rate of the old file is not found
    // below: the constructor left the old settings alone.
    EXPECT_EQ(version, nullptr);
    unsigned int v = 7;
    EXPECT_FALSE(store.getUInt32Value(v, CFSTR("SampleRate")));
    store.setRouting(1, 0, 2);
    store.setMixerMode(3);
    int mode = 0;
    EXPECT_TRUE(store.getMixerMode(mode));
    EXPECT_EQ(mode, 3);
    // Zeroed first, so the 1 expected below can only come from the value setClockSource stored.
    QsWqExtData ext{};
    store.setClockSource(1);
    store.loadWqExt(ext);
    EXPECT_EQ(ext.mClockSource, 1u);
    EXPECT_EQ(lines().size(), 1u);  // mixer mode and loadWqExt write no lines here
    // The setters must have reached the disk under the domain's own name, not just memory.
    EXPECT_TRUE(
        std::filesystem::exists(hostPath("/Users/tester/Library/Preferences/com.tembra.orvex.hal.plist")));
}
