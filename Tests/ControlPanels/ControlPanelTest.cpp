// The control panel's window in the states a user meets: no device, the
// device in its configurations, unplugged and plugged in again, a second
// device, the kernel extension's Info.plist as it may be found, and the
// firmware build letter; Close and the close box end it.
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>

#include "PanelFixture.h"

namespace {

// What the window shows: each item's field (nullopt while hidden) and
// whether the captions that can hide are shown.
struct PanelView {
    // A field holding "" is shown but blank, which is not the same as nullopt for a hidden one;
    // the tests rely on that difference.
    std::optional<std::string> status, device, inputs, outputs, width, rate, firmware, driver;
    bool deviceCaption = false, widthCaption = false, rateCaption = false, firmwareCaption = false,
         driverCaption = false;
    // Compares all fields and captions, so one EXPECT_EQ checks the whole view. A member added
    // here is compared automatically, but viewOf, the expected views and the printer must be
    // extended by hand.
    bool operator==(const PanelView&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of PanelView.
std::ostream& operator<<(std::ostream& os, const PanelView& v) {
    auto item = [&](const char* name, const std::optional<std::string>& s) {
        // Only real text gets quotes, so a field that reads hidden on screen prints as "hidden" in
        // quotes and a field that is hidden prints the bare word.
        os << name << "=" << (s ? "\"" + *s + "\"" : std::string("hidden")) << " ";
    };
    item("status", v.status);
    item("device", v.device);
    item("inputs", v.inputs);
    item("outputs", v.outputs);
    item("width", v.width);
    item("rate", v.rate);
    item("firmware", v.firmware);
    item("driver", v.driver);
    // Five digits, 1 for shown, in the order device, width, rate, firmware, driver: 11011 means
    // the rate caption alone is hidden.
    return os << "captions " << v.deviceCaption << v.widthCaption << v.rateCaption << v.firmwareCaption
              << v.driverCaption;
}

// Without a window the result is the default view, all hidden. It equals neither noDevice() nor
// connected(), so the test fails on the comparison instead of dereferencing nothing.
PanelView viewOf(const sim::ControlPanelProcess& panel) {
    PanelView v;
    auto w = panel.window();
    if (!w) return v;
    // An identifier the window doesn't have counts as hidden, so a renamed view shows up as a
    // mismatch against the expected text.
    auto field = [&](const char* id) -> std::optional<std::string> {
        const sim::ViewSnapshot* s = w->view(id);
        if (!s || s->hidden) return std::nullopt;
        return s->text;
    };
    auto caption = [&](const char* id) {
        const sim::ViewSnapshot* s = w->view(id);
        return s && !s->hidden;
    };
    v.status = field("MrStatusField");
    v.device = field("MrDeviceField");
    v.inputs = field("MrInputsField");
    v.outputs = field("MrOutputsField");
    v.width = field("MrSampleWidthField");
    v.rate = field("MrSampleRateField");
    v.firmware = field("MrFirmwareVersionField");
    v.driver = field("MrDriverVersionField");
    v.deviceCaption = caption("MrDeviceFieldTitle");
    v.widthCaption = caption("MrSampleWidthFieldTitle");
    v.rateCaption = caption("MrSampleRateFieldTitle");
    v.firmwareCaption = caption("MrFirmwareVersionFieldTitle");
    v.driverCaption = caption("MrDriverVersionFieldTitle");
    return v;
}

// Device, inputs and outputs stay visible but blank, while width, rate and firmware are left at
// nullopt and so must be hidden. The captions are expected in both states, even beside a hidden
// field.
PanelView noDevice(const std::string& driver = "3.2.0") {
    PanelView v;
    v.status = "Status: NO DEVICE";
    v.device = v.inputs = v.outputs = "";
    v.driver = driver;
    v.deviceCaption = v.widthCaption = v.rateCaption = v.firmwareCaption = v.driverCaption = true;
    return v;
}

// The default firmware text carries the build byte 3 raw after the k. The escape \x03 ends at the
// parenthesis because that is no hex digit; a letter from a to f placed there would be taken into
// the escape.
PanelView connected(const std::string& inputs, const std::string& outputs, const std::string& width,
                    const std::string& rate, const std::string& firmware = "1.1.2(k\x03)") {
    PanelView v;
    v.status = "Status: CONNECTED";
    v.device = "Orvex";
    v.inputs = inputs;
    v.outputs = outputs;
    v.width = width;
    v.rate = rate;
    v.firmware = firmware;
    v.driver = "3.2.0";
    v.deviceCaption = v.widthCaption = v.rateCaption = v.firmwareCaption = v.driverCaption = true;
    return v;
}

using ControlPanel = PanelFixture;

TEST_F(ControlPanel, WithoutADeviceItShowsNoDeviceAndTheInstalledDriverVersion) {
    launch();
    EXPECT_EQ(viewOf(*panel), noDevice());
    auto w = panel->window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->title, "Tembra Orvex USB Audio Panel");
    EXPECT_TRUE(w->visible);
}

// Plugged before the launch and never reconfigured, so these values are the ones the kernel side
// starts with and the panel has to find them by itself.
TEST_F(ControlPanel, ThePluggedDeviceAsTheKernelConfiguredIt) {
    plug();
    launch();
    EXPECT_EQ(viewOf(*panel), connected("2", "2", "24", "44.1 kHz"));
}

// The settings give the rate, then channels and width for input, then the same for output; the
// strings are what the window should make of them.
struct ConfigurationCase {
    QsChannelSettings settings;
    const char *inputs, *outputs, *width, *rate;
};

class Configurations : public PanelFixture, public ::testing::WithParamInterface<ConfigurationCase> {};

// The settings change after the launch, so the panel must follow the change message; pass(1) gives
// it the time to do so. One width is shown for both directions, the larger: 16 in and 24 out gives
// "24".
TEST_P(Configurations, AreShownWithTheirRateTextAndTheWiderResolution) {
    const ConfigurationCase& c = GetParam();
    const int n = plug();
    launch();
    configureKernel(n, c.settings);
    pass(1);
    EXPECT_EQ(viewOf(*panel), connected(c.inputs, c.outputs, c.width, c.rate));
}

INSTANTIATE_TEST_SUITE_P(
    Rates, Configurations,
    ::testing::Values(ConfigurationCase{{44100, 4, 24, 4, 16, 0}, "4", "4", "24", "44.1 kHz"},
                      ConfigurationCase{{48000, 2, 16, 2, 24, 0}, "2", "2", "24", "48 kHz"},
                      ConfigurationCase{{88200, 2, 24, 2, 24, 0}, "2", "2", "24", "88.2 kHz"},
                      ConfigurationCase{{96000, 0, 0, 8, 32, 0}, "0", "8", "32", "96 kHz"},
                      ConfigurationCase{{192000, 2, 24, 2, 24, 0}, "2", "2", "24", "44.1 kHz"}));

TEST_F(ControlPanel, UnpluggingReturnsToNoDeviceAndPluggingInShowsItAgain) {
    const int n = plug();
    launch();
    // Proves the panel had connected; otherwise the NO DEVICE view after the unplug could be the
    // one it started with.
    ASSERT_EQ(viewOf(*panel).status, "Status: CONNECTED");
    unplug(n);
    pass(1);
    EXPECT_EQ(viewOf(*panel), noDevice());
    plug();
    pass(1);
    EXPECT_EQ(viewOf(*panel), connected("2", "2", "24", "44.1 kHz"));
}

TEST_F(ControlPanel, ASecondDeviceIsNeverShown) {
    const int first = plug();
    launch();
    const int second = plug();
    pass(1);
    // Both devices start with the same settings, so the second is moved to 48 kHz to make a switch
    // to it visible in the rate.
    configureKernel(second, {48000, 2, 24, 2, 24, 0});
    pass(1);
    EXPECT_EQ(viewOf(*panel).rate, "44.1 kHz") << "the first device's configuration";
    unplug(first);
    pass(1);
    EXPECT_EQ(viewOf(*panel), noDevice()) << "not even once the first one went";
    // With the second device gone too, NO DEVICE would prove nothing.
    EXPECT_TRUE(station->plugged(second));
}

// Minor 23 is split into its two digits and 0x61 is the letter a, so major 1 gives "1.2.3(ka)".
TEST_F(ControlPanel, AFirmwareBuildByteIsShownAsItsLetter) {
    sim::OrvexOptions o;
    o.firmwareBuild = 0x61;
    o.firmwareMajor = 1;
    o.firmwareMinor = 23;
    plug(o);
    launch();
    EXPECT_EQ(text("MrFirmwareVersionField"), "1.2.3(ka)");
}

TEST_F(ControlPanel, AFirmwareTextThatDoesNotDecodeIsShownEmpty) {
    sim::OrvexOptions o;
    // In UTF-8 this byte opens a three-byte sequence, and the closing parenthesis after it cannot
    // continue one, so the whole text fails to convert.
    o.firmwareBuild = 0xE9;  // not UTF-8 on its own
    plug(o);
    launch();
    // Empty, not nullopt: the field stays visible.
    EXPECT_EQ(viewOf(*panel).firmware, "");
    EXPECT_EQ(viewOf(*panel).status, "Status: CONNECTED") << "the rest of the window was filled";
    // An exception that was logged and survived could leave the window looking right, so the log
    // is searched as well.
    for (const std::string& line : panel->syslogLines())
        EXPECT_EQ(line.find("NSInvalidArgumentException"), std::string::npos) << line;
}

struct PlistCase {
    const char* name;
    std::string contents;  // empty: no file
    std::string driver;    // shown without a device
};

// The fragment goes in unchanged just before the closing dict tag, so it must bring its own tabs
// and final newline. An empty one leaves a well-formed file without the version key.
std::string plist(const std::string& value) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>com.tembra.orvex.usb</string>\n" +
           value + "</dict>\n</plist>\n";
}

class KextInfoPlist : public PanelFixture, public ::testing::WithParamInterface<PlistCase> {};

TEST_P(KextInfoPlist, GivesTheDriverVersionWithoutADevice) {
    const PlistCase& c = GetParam();
    // Replaces the file SetUp installed, and has to happen before the launch so the panel starts
    // with it.
    ASSERT_TRUE(sim::writeKextInfoPlist(c.contents));
    launch();
    EXPECT_EQ(viewOf(*panel), noDevice(c.driver));
}

// A missing file, a missing key, a value that is no string and XML cut off inside a tag all give a
// blank version. A string is shown as it stands up to 255 characters, so 300 sevens become 255.
INSTANTIATE_TEST_SUITE_P(
    Files, KextInfoPlist,
    ::testing::Values(
        PlistCase{"missing", "", ""}, PlistCase{"without the key", plist(""), ""},
        PlistCase{"a number", plist("\t<key>QSModuleVersionString</key>\n\t<integer>320</integer>\n"), ""},
        PlistCase{"a dictionary", plist("\t<key>QSModuleVersionString</key>\n\t<dict/>\n"), ""},
        PlistCase{"damaged", "<?xml version=\"1.0\"?><plist><dict><key>QSModule", ""},
        PlistCase{"another version", plist("\t<key>QSModuleVersionString</key>\n\t<string>3.3.1b</string>\n"),
                  "3.3.1b"},
        PlistCase{
            "300 characters",
            plist("\t<key>QSModuleVersionString</key>\n\t<string>" + std::string(300, '7') + "</string>\n"),
            std::string(255, '7')}),
    [](const ::testing::TestParamInfo<PlistCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "a number" becomes
        // "a_number". Names must still differ after the replacement.
        std::string name;
        for (char c : std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST_F(ControlPanel, OnlyTheSystemLocationIsRead) {
    // Empty contents take away the file that SetUp installed, leaving the copy made below as the
    // only one under the root.
    ASSERT_TRUE(sim::writeKextInfoPlist(""));
    const auto library = root / "Library/Extensions/TembraOrvexAudio.kext/Contents";
    std::filesystem::create_directories(library);
    std::filesystem::copy_file(sim::builtKextPath() + "/Contents/Info.plist", library / "Info.plist");
    launch();
    EXPECT_EQ(viewOf(*panel).driver, "");
}

TEST_F(ControlPanel, TheDevicesVersionReplacesTheInstalledOne) {
    // 9.9 differs from the 3.2.0 a connected device reports, so each check tells which source the
    // text came from.
    ASSERT_TRUE(
        sim::writeKextInfoPlist(plist("\t<key>QSModuleVersionString</key>\n\t<string>9.9</string>\n")));
    launch();
    EXPECT_EQ(viewOf(*panel).driver, "9.9");
    const int n = plug();
    pass(1);
    EXPECT_EQ(viewOf(*panel).driver, "3.2.0") << "the running kernel extension's word";
    unplug(n);
    pass(1);
    EXPECT_EQ(viewOf(*panel).driver, "9.9");
}

TEST_F(ControlPanel, CloseEndsTheApplicationAndItsConnection) {
    plug();
    launch();
    ASSERT_TRUE(panel->click("CloseButton"));
    // Starts at a value the test doesn't accept, so a status that was never filled in cannot pass
    // as 0.
    int status = -1;
    ASSERT_TRUE(panel->waitForExit(2, &status));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(panel->running());
}

TEST_F(ControlPanel, TheCloseBoxOfItsOnlyWindowEndsTheApplication) {
    launch();
    ASSERT_TRUE(panel->closeWindow());
    ASSERT_TRUE(panel->waitForExit(2));
    EXPECT_FALSE(panel->running());
}

TEST_F(ControlPanel, TheBundleIsTheOneTheHALOpens) {
    const auto info = root / "Applications/Tembra Orvex USB Audio Panel.app/Contents/Info.plist";
    ASSERT_TRUE(std::filesystem::exists(info));
    std::ifstream in(info);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<string>com.korvane.control</string>"), std::string::npos);
}

}  // namespace
