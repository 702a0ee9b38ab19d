// Kernel extensions as bundles: their Info.plist personalities and, when
// needed, their executable.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sim/KernelLog.h>

#include "KernelTestSupport.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The ids are the decimal forms of those in the other tests: 27449 is 0x6B39 and 38 is 0x0026. The
// executable key is left out when no name is given, which is a case of its own for loadBundle.
std::string infoPlist(const char* ioClass, const char* executable = nullptr) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\"><dict>\n"
        "<key>CFBundleIdentifier</key><string>com.tembra.orvex.usb</string>\n";
    if (executable) s += std::string("<key>CFBundleExecutable</key><string>") + executable + "</string>\n";
    s += std::string(
             "<key>IOKitPersonalities</key><dict>\n"
             "  <key>Orvex</key><dict>\n"
             "    <key>IOClass</key><string>") +
         ioClass +
         "</string>\n"
         "    <key>IOProviderClass</key><string>TestNub</string>\n"
         "    <key>idVendor</key><integer>27449</integer>\n"
         "    <key>idProduct</key><integer>38</integer>\n"
         "    <key>IOProbeScore</key><integer>20</integer>\n"
         "    <key>TestName</key><string>Plist</string>\n"
         "  </dict>\n"
         "</dict></dict></plist>\n";
    return s;
}

// A bundle folder in a fresh temporary directory.
class BundleDir {
  public:
    explicit BundleDir(const std::string& plist) {
        // mkdtemp writes the new name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/orvex-kext-XXXXXX";
        m_root = mkdtemp(tmpl);
        m_bundle = m_root + "/Test.kext";
        std::filesystem::create_directories(m_bundle + "/Contents/MacOS");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a test loads the bundle.
        std::ofstream(m_bundle + "/Contents/Info.plist") << plist;
    }
    // Removes the temporary root, not just the bundle inside it.
    ~BundleDir() { std::filesystem::remove_all(m_root); }
    const std::string& path() const { return m_bundle; }

  private:
    std::string m_root, m_bundle;
};

}  // namespace

using KextCatalogueTest = IOKitKernelTest;

TEST_F(KextCatalogueTest, PersonalitiesFromAnInfoPlistMatchAndNameTheirBundle) {
    std::string error;
    ASSERT_TRUE(sim::KextCatalogue::addPersonalitiesFromPlist(infoPlist("TestDriver"), &error)) << error;
    EXPECT_EQ(sim::KextCatalogue::personalityCount(), 1u);
    EXPECT_THAT(sim::KextCatalogue::loadedBundles(), ElementsAre("com.tembra.orvex.usb"));

    // Product 0x0027 differs from the 38 (0x0026) in the list, so this nub stays without a driver.
    TestNub* other = plugNub(0x6B39, 0x0027);
    EXPECT_EQ(other->getClient(), nullptr);
    TestNub* nub = plugNub(0x6B39, 0x0026);
    IOService* driver = nub->getClient();
    ASSERT_NE(driver, nullptr);
    // The personality in the list has no such key. The catalogue adds it from the bundle's top
    // level, which is how a driver can be traced to its bundle.
    OSString* bundle = OSDynamicCast(OSString, driver->getProperty("CFBundleIdentifier"));
    ASSERT_NE(bundle, nullptr);
    EXPECT_TRUE(bundle->isEqualTo("com.tembra.orvex.usb"));
    unplug(nub);
    unplug(other);

    // Returns how many personalities were removed, here the single one. An equal nub plugged
    // afterwards finds no driver.
    EXPECT_EQ(sim::KextCatalogue::removePersonalities("com.tembra.orvex.usb"), 1u);
    nub = plugNub(0x6B39, 0x0026);
    EXPECT_EQ(nub->getClient(), nullptr);
    unplug(nub);
}

// Each case gets past the check that stops the one before it: no text, no property list, no
// dictionary at the top, no personalities. The final count shows that none of them left an entry
// behind.
TEST_F(KextCatalogueTest, BadPropertyListsAreRefusedWithAReason) {
    struct Case {
        std::string plist;
        const char* reason;
    } cases[] = {
        {"", "empty"},
        {"this is not a plist", "not a property list"},
        {"<plist version=\"1.0\"><array/></plist>", "not a dictionary"},
        {"<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>x</string></dict></plist>",
         "no IOKitPersonalities"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(sim::KextCatalogue::addPersonalitiesFromPlist(c.plist, &error));
        EXPECT_THAT(error, HasSubstr(c.reason));
    }
    EXPECT_EQ(sim::KextCatalogue::personalityCount(), 0u);
}

TEST_F(KextCatalogueTest, ABundleWhoseClassesAreLinkedInNeedsNoExecutable) {
    // The list names an executable that BundleDir does not create. Loading still succeeds because
    // TestDriver is part of the test program, so the file isn't needed.
    BundleDir dir(infoPlist("TestDriver", "Missing"));
    std::string error;
    ASSERT_TRUE(sim::KextCatalogue::loadBundle(dir.path(), &error)) << error;
    TestNub* nub = plugNub(0x6B39, 0x0026);
    EXPECT_NE(OSDynamicCast(TestDriver, nub->getClient()), nullptr);
    unplug(nub);
}

// The class is unknown in the first two bundles, and the error tells which step failed: a named
// executable that isn't there, loading that is not allowed (the error then names the class), or no
// executable named at all.
TEST_F(KextCatalogueTest, ABundleThatCannotProvideItsClassIsRefused) {
    {
        BundleDir dir(infoPlist("NoSuchDriverClass", "Missing"));
        std::string error;
        EXPECT_FALSE(sim::KextCatalogue::loadBundle(dir.path(), &error));
        EXPECT_THAT(error, HasSubstr("cannot load"));
        EXPECT_FALSE(sim::KextCatalogue::loadBundle(dir.path(), &error, sim::KextCatalogue::Load::Never));
        EXPECT_THAT(error, HasSubstr("NoSuchDriverClass"));
    }
    {
        BundleDir dir(infoPlist("NoSuchDriverClass"));
        std::string error;
        EXPECT_FALSE(sim::KextCatalogue::loadBundle(dir.path(), &error));
        EXPECT_THAT(error, HasSubstr("CFBundleExecutable"));
    }
    std::string error;
    // With no folder there is no list to read, so this fails before any class is looked up.
    EXPECT_FALSE(sim::KextCatalogue::loadBundle("/nonexistent/X.kext", &error));
    EXPECT_THAT(error, HasSubstr("cannot read"));
    EXPECT_EQ(sim::KextCatalogue::personalityCount(), 0u);
}

TEST_F(KextCatalogueTest, ABundleExecutableIsLoadedAndItsClassesRegisterThemselves) {
    std::string bundle = std::string(TEST_EXTENSIONS_DIR) + "/TestKext.kext";
    // The class must be unknown before the load; otherwise finding it afterwards would not prove
    // that the executable registered it.
    ASSERT_EQ(OSMetaClass::getMetaClassWithName("TestKextDriver"), nullptr);
    std::string error;
    ASSERT_TRUE(sim::KextCatalogue::loadBundle(bundle, &error)) << error;
    ASSERT_NE(OSMetaClass::getMetaClassWithName("TestKextDriver"), nullptr);

    // Emptied so that the message looked for below can come only from this start.
    sim::KernelLog::clear();
    TestNub* nub = plugNub(0x1234, 0x5678, "bundle-nub");
    IOService* driver = nub->getClient();
    ASSERT_NE(driver, nullptr);
    // The test has no declaration of this class to cast to, so it compares the name from the
    // metaclass.
    EXPECT_STREQ(driver->getMetaClass()->getClassName(), "TestKextDriver");
    EXPECT_EQ(driver->getProperty("StartedFromBundle"), kOSBooleanTrue);
    EXPECT_TRUE(sim::KernelLog::contains("TestKextDriver started on bundle-nub"));
    unplug(nub);
}
