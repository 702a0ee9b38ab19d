// The uninstaller as a user runs it: the window's texts and buttons, the
// 21 privileged commands in order with their pauses, what it logs for
// failures, a second attempt, a failed authorization; and, in the sandbox,
// a fixture install removed under its install root and nothing else.
#include <gtest/gtest.h>

#include <sim/Clock.h>
#include <sim/UninstallerHost.h>
#include <sim/Users.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sim::security::AuthorizationEvent;
using sim::security::Command;

const char* const kInvitation = "Click 'Uninstall' to\ncompletely remove\nthe Tembra Orvex audio drivers.";
const char* const kRemoved = "The driver has been\ncompletly removed.\nYou should reboot your\ncomputer now.";
const char* const kNotRemoved = "The driver has NOT\nbeen removed.";

// The 21 commands, each with the pause before it (seconds, from the one
// before) and the error line it logs for status %d.
struct Expected {
    // Checked against the gap between two neighbouring commands, so the value of the first entry
    // is not compared.
    double pause;
    std::vector<std::string> argv;
    std::string error;
};

// The tests count on the positions: two kexts with four commands each take 0 to 7, two plug-ins
// with three each 8 to 13, the panel application 14 to 16, the MIDI driver 17 to 19 and the
// leftover receipt files 20. A command added or moved here shifts the indexes used to script
// failures.
std::vector<Expected> expectedCommands() {
    const std::string rm = "/bin/rm", pkgutil = "/usr/sbin/pkgutil";
    const std::string touch = "sudo touch /System/Library/Extensions";
    std::vector<Expected> e;
    // The receipt is the same for both kext locations, so its removal, its forgetting and the
    // touch are expected twice.
    for (const char* kext :
         {"/System/Library/Extensions/TembraOrvexAudio.kext", "/Library/Extensions/TembraOrvexAudio.kext"}) {
        e.push_back({0, {rm, "-r", kext}, "\nError removing the\ndriver %d"});
        e.push_back({0.5,
                     {rm, "-r", "/Library/Receipts/Tembra_Orvex_driver.pkg"},
                     "\nError removing the\npackage (< 10.6) %d"});
        e.push_back({0.5,
                     {pkgutil, "-f", "--forget", "com.korvane.pkg.TembraOrvexAudiodriver"},
                     "\nError forgetting receipt %d"});
        // bash takes the whole touch command as one string after -c, so argv has three elements
        // here, whatever the number of words.
        e.push_back({0, {"/bin/bash", "-c", touch}, "\nError removing the\nExtension package %d"});
    }
    const struct {
        const char *installed, *package, *id;
    } plugIns[] = {{"/Library/Audio/Plug-Ins/HAL/TembraOrvexAudioHAL.plugin",
                    "/Library/Receipts/Tembra_Orvex_plugin.pkg", "com.korvane.pkg.TembraOrvexAudioHALplugin"},
                   {"/Library/Audio/Plug-Ins/HAL/Tembra_Orvex.driver",
                    "/Library/Receipts/Tembra_Orvex_coreaudio.pkg", "com.korvane.pkg.Tembra_Orvexplugin"}};
    for (const auto& p : plugIns) {
        e.push_back({0.5, {rm, "-r", p.installed}, "\nError removing the\nplugin %d"});
        // The package path is part of the logged text, so the two plug-ins give different lines.
        // It goes in before withStatus formats the line and so must not contain a percent sign.
        e.push_back({0.5,
                     {rm, "-r", p.package},
                     std::string("\nError removing the\nplugin package ") + p.package + " %d"});
        e.push_back({0.5, {pkgutil, "-f", "--forget", p.id}, "\nError forgetting receipt %d"});
    }
    e.push_back({0.5,
                 {rm, "-r", "/Applications/Tembra Orvex USB Audio Panel.app"},
                 "\nError removing the\napplication %d"});
    e.push_back({0,
                 {rm, "-r", "/Library/Receipts/Tembra_Orvex_control.pkg"},
                 "\nError removing the application package %d"});
    e.push_back({0.5,
                 {pkgutil, "-f", "--forget", "com.korvane.pkg.Tembra Orvex USB Audio Panelcontrol"},
                 "\nError forgetting receipt %d"});
    e.push_back({0.5,
                 {rm, "-r", "/Library/Audio/MIDI Drivers/Tembra Orvex MIDI Driver.plugin"},
                 "\nError removing the\nMIDI driver %d"});
    e.push_back(
        {0.5, {rm, "-r", "/Library/Receipts/Tembra_Orvex_midi.pkg"}, "\nError removing the MIDI package %d"});
    e.push_back({0.5,
                 {pkgutil, "-f", "--forget", "com.korvane.pkg.Tembra Orvex MIDI Drivermidi"},
                 "\nError forgetting receipt %d"});
    // One rm takes all eight files, so they count as a single command of ten elements and share
    // one error line.
    std::vector<std::string> files{rm, "-f"};
    for (const char* s : {".control.bom", ".control.plist", ".driver.bom", ".driver.plist",
                          ".midi.plugin.bom", ".midi.plugin.plist", ".plugin.bom", ".plugin.plist"})
        files.push_back(std::string("/var/db/receipts/com.korvane.pkg.Tembra_Orvex") + s);
    e.push_back({0.5, files, "\nError removing the\nfiles %d"});
    return e;
}

// Puts the tool in front of its arguments, as Expected does; in an "rm -r path" command the path
// is therefore element 2.
std::vector<std::string> argvOf(const Command& c) {
    std::vector<std::string> v{c.tool};
    v.insert(v.end(), c.arguments.begin(), c.arguments.end());
    return v;
}

// The format is used as it stands, so it must hold one %d and no other conversion. "\nError
// forgetting receipt %d" with -60031 ends in "receipt -60031"; text beyond 511 characters is cut.
std::string withStatus(const std::string& format, int status) {
    char text[512];
    std::snprintf(text, sizeof text, format.c_str(), status);
    return text;
}

// Each test gets its own file root with the uninstaller installed. A test scripts its failures, if
// it has some, before the click they are meant for, then drives the window through launch and
// uninstall and reads back the recorded commands, authorizations and log.
class Uninstaller : public ::testing::Test {
  protected:
    void SetUp() override {
        static int run = 0;
        // The pid keeps test programs that run at the same time apart, the counter the tests
        // within one program. A leftover directory of an earlier program with the same pid is
        // removed first.
        root = fs::temp_directory_path() /
               ("orvex-uninstall-test-" + std::to_string(::getpid()) + "-" + std::to_string(++run));
        fs::remove_all(root);
        sim::setFileRoot(root.string());
        std::string error;
        ASSERT_TRUE(sim::installUninstaller(&error)) << error;
        sim::useRecordMode();
    }
    void TearDown() override {
        // The process goes before the files under its root are deleted. In a test that did not
        // launch, app is null and reset does nothing.
        app.reset();
        // Undoes the sandbox mode that Sandboxed turns on, so that it does not carry over to a
        // later test.
        sim::useRecordMode();
        sim::Clock::settle();
        fs::remove_all(root);
    }

    void launch() {
        app = std::make_unique<sim::UninstallerProcess>();
        ASSERT_TRUE(app->launch()) << app->error();
        pass(0.5);
    }
    // A click on Uninstall; the whole removal runs in it.
    void uninstall() {
        ASSERT_TRUE(app->click("uninstallButton"));
        // Ten simulated seconds are more than the 8 that the pauses of a full run add up to.
        pass(10);
    }
    // Turns seconds into the clock's nanoseconds: 0.5 becomes 500000000. The value must not be
    // negative, because it is cast to an unsigned type.
    static void pass(double seconds) { sim::Clock::advance(uint64_t(seconds * 1e9)); }

    std::string message() const { return app->text("textField"); }
    std::vector<std::string> log() const { return app->syslogLines(); }
    // The log lines that name a command's error.
    std::vector<std::string> commandErrors() const {
        // rfind from position 0 matches only at the start of a line. Step lines such as "Failed to
        // remove HAL" have no leading line break and drop out.
        std::vector<std::string> out;
        for (const std::string& l : log())
            if (l.rfind("\nError", 0) == 0) out.push_back(l);
        return out;
    }

    // Host directory that stands for the simulated machine's "/": its /Library/Extensions is found
    // at root / "Library/Extensions".
    fs::path root;
    std::unique_ptr<sim::UninstallerProcess> app;
};

TEST_F(Uninstaller, OpensWithTheInvitation) {
    launch();
    auto w = app->window();
    ASSERT_TRUE(w);
    EXPECT_EQ(message(), kInvitation);
    EXPECT_TRUE(app->enabled("uninstallButton"));
    EXPECT_TRUE(app->enabled("cancelButton"));
    EXPECT_TRUE(sim::security::commands().empty());
}

TEST_F(Uninstaller, RunsThe21CommandsInOrderWithTheirPauses) {
    launch();
    uninstall();
    const std::vector<Command> commands = sim::security::commands();
    const std::vector<Expected> expected = expectedCommands();
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(commands.size(), expected.size());
    ASSERT_EQ(expected.size(), 21u);
    double paused = 0;
    int pauses = 0;
    for (size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(argvOf(commands[i]), expected[i].argv);
        if (i > 0) {
            // The subtraction is done in whole nanoseconds before the conversion to double, so a
            // gap of 500000000 gives exactly 0.5.
            const double gap = double(commands[i].timeNs - commands[i - 1].timeNs) / 1e9;
            EXPECT_DOUBLE_EQ(gap, expected[i].pause);
            paused += gap;
            pauses += gap > 0;
        }
        EXPECT_EQ(commands[i].pid, app->pid());
    }
    // Four pauses come from the kexts, six from the plug-ins and six from the last seven commands;
    // 16 times 0.5 makes the 8 seconds.
    EXPECT_EQ(pauses, 16);
    EXPECT_DOUBLE_EQ(paused, 8.0);
    EXPECT_EQ(message(), kRemoved);
    EXPECT_FALSE(app->enabled("uninstallButton")) << "no second click after success";
    EXPECT_TRUE(log().empty());

    const std::vector<AuthorizationEvent> a = sim::security::authorizations();
    // One authorization serves all 21 commands: it is created once, then freed with its rights
    // destroyed, and both events carry the same reference.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].kind, AuthorizationEvent::Kind::Create);
    EXPECT_EQ(a[0].flags, kAuthorizationFlagDefaults);
    EXPECT_EQ(a[1].kind, AuthorizationEvent::Kind::Free);
    EXPECT_EQ(a[1].flags, kAuthorizationFlagDestroyRights);
    EXPECT_EQ(a[1].reference, a[0].reference);
    EXPECT_EQ(a[1].status, errAuthorizationSuccess);
}

TEST_F(Uninstaller, Step2Or4FailingIsLoggedButTheRemovalStillSucceeds) {
    // Statuses are handed out by position, so a failure is aimed at a command by its index in
    // expectedCommands; 0 lets the others succeed.
    std::vector<OSStatus> statuses(21, 0);
    statuses[7] = errAuthorizationToolExecuteFailure;   // step 2's last command
    statuses[13] = errAuthorizationToolExecuteFailure;  // step 4's last command
    sim::security::scriptCommands(statuses);
    launch();
    uninstall();
    EXPECT_EQ(message(), kRemoved);
    // Each failing command gives its own error line, followed by the line of the step it belongs
    // to.
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "\nError removing the\nExtension package -60031",
                         "Failed to remove driver",
                         "\nError forgetting receipt -60031",
                         "Failed to remove HAL",
                     }));
}

TEST_F(Uninstaller, ACancelledPasswordLogsEveryCommandAndAllowsASecondTry) {
    // With an empty list, the second argument is the status that every command gets.
    sim::security::scriptCommands({}, errAuthorizationCanceled);
    launch();
    uninstall();
    EXPECT_EQ(message(), kNotRemoved);
    EXPECT_TRUE(app->enabled("uninstallButton"));
    const std::vector<Expected> expected = expectedCommands();
    std::vector<std::string> errors;
    // A failure does not stop the run, so all 21 error lines are expected, in order and with the
    // same status.
    for (const Expected& e : expected) errors.push_back(withStatus(e.error, errAuthorizationCanceled));
    EXPECT_EQ(commandErrors(), errors);
    for (const char* failure : {"Failed to remove driver", "Failed to remove HAL", "Failed to remove Control",
                                "Failed to remove MIDI", "Failed to remove receipts"})
        EXPECT_NE(std::find(log().begin(), log().end(), failure), log().end()) << failure;

    sim::security::scriptCommands({}, 0);
    uninstall();
    EXPECT_EQ(message(), kRemoved);
    // The record adds up over both attempts, failed commands included: 21 and 21. The
    // authorizations do too, as two pairs of create and free, so events 0 and 2 are the creations.
    EXPECT_EQ(sim::security::commands().size(), 42u);
    const std::vector<AuthorizationEvent> a = sim::security::authorizations();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_NE(a[2].reference, a[0].reference) << "a new reference for the second try";
    EXPECT_EQ(a[3].reference, a[2].reference);
}

// The tool environment error is not worth a line; the steps still fail.
TEST_F(Uninstaller, AToolEnvironmentErrorIsNotLoggedAndNothingIsRemoved) {
    sim::security::scriptCommands({}, errAuthorizationToolEnvironmentError);
    launch();
    uninstall();
    EXPECT_EQ(message(), kNotRemoved);
    EXPECT_TRUE(commandErrors().empty());
    EXPECT_TRUE(app->enabled("uninstallButton"));
}

TEST_F(Uninstaller, AFailedAuthorizationSaysSoAndRunsNothing) {
    sim::security::scriptCreate(errAuthorizationInternal);
    launch();
    uninstall();
    EXPECT_EQ(message(), "Failed to create the\nauthorization reference.");
    // The error text has a line break in it and so arrives as two lines; -60008 is
    // errAuthorizationInternal.
    EXPECT_EQ(app->errorLines(), (std::vector<std::string>{"Failed to create the", "authref: -60008."}));
    EXPECT_TRUE(sim::security::commands().empty());
    const std::vector<AuthorizationEvent> a = sim::security::authorizations();
    // The failed creation is itself recorded, and a free would show up as a second event.
    ASSERT_EQ(a.size(), 1u) << "nothing to free";
    EXPECT_EQ(a[0].status, errAuthorizationInternal);
    EXPECT_TRUE(app->enabled("uninstallButton"));
}

TEST_F(Uninstaller, CancelQuits) {
    launch();
    ASSERT_TRUE(app->click("cancelButton"));
    EXPECT_TRUE(app->waitForExit(2));
    EXPECT_FALSE(app->running());
    EXPECT_TRUE(sim::security::commands().empty());
}

// ---- the sandbox ----

class Sandboxed : public Uninstaller {
  protected:
    void SetUp() override {
        // The base turns record mode on, so the sandbox has to be chosen after it.
        Uninstaller::SetUp();
        sim::useSandbox();
    }
    static std::set<std::string> files() {
        const auto v = sim::listMachineFiles();
        return {v.begin(), v.end()};
    }
};

TEST_F(Sandboxed, AFixtureInstallIsRemovedAndNothingElse) {
    ASSERT_TRUE(sim::installFixture());
    launch();
    // Taken after the launch, so that a change made by the launch itself is not put down to the
    // removal.
    const std::set<std::string> before = files();
    uninstall();
    EXPECT_EQ(message(), kRemoved);
    const std::set<std::string> after = files();
    for (const std::string& p : sim::fixturePackagePaths()) EXPECT_FALSE(after.count(p)) << p;
    for (const std::string& p : sim::fixtureOtherPaths()) EXPECT_TRUE(after.count(p)) << p;
    // Nothing that is not the package's (or inside it) went.
    for (const std::string& p : before) {
        if (after.count(p)) continue;
        bool package = false;
        // The added slash keeps out a neighbour whose name merely begins like a package path:
        // "/a/b.kext" covers "/a/b.kext/Contents" but not "/a/b.kext2".
        for (const std::string& q : sim::fixturePackagePaths())
            package = package || p == q || p.rfind(q + "/", 0) == 0;
        EXPECT_TRUE(package) << "removed though not the package's: " << p;
    }
    for (const Command& c : sim::security::commands()) EXPECT_FALSE(c.refused) << sim::security::describe(c);
}

TEST_F(Sandboxed, OnlyTheLibraryKextInstalledIsRemovedAndTheRestFailsUnseen) {
    sim::FixtureOptions only{};
    // Only the library kext stays, so the rm commands for the other parts name something that is
    // not there.
    only.systemKext = only.halPlugIn = only.audioServerPlugIn = only.controlPanel = only.midiDriver = false;
    only.receipts = false;
    ASSERT_TRUE(sim::installFixture(only));
    // Without this check, the EXPECT_FALSE after the removal would also pass if the fixture had
    // installed nothing.
    ASSERT_TRUE(fs::exists(root / "Library/Extensions/TembraOrvexAudio.kext"));
    launch();
    uninstall();
    EXPECT_FALSE(fs::exists(root / "Library/Extensions/TembraOrvexAudio.kext"));
    // An rm for a missing path starts and then fails. The uninstaller learns only that it started,
    // so it logs nothing and reports success.
    EXPECT_EQ(message(), kRemoved) << "only the start of a tool counts";
    EXPECT_TRUE(log().empty());
    for (const std::string& p : sim::fixtureOtherPaths()) EXPECT_TRUE(fs::exists(sim::hostPath(p))) << p;
}

TEST_F(Sandboxed, AMidiDriversFolderThatLinksOutOfTheRootIsRefusedAndNothingOutsideIsTouched) {
    ASSERT_TRUE(sim::installFixture());
    // A sibling of root, because the suffix is appended to the string and not added as a path
    // component. TearDown does not cover it, so the test deletes it itself at the end.
    const fs::path outside = root.string() + "-outside";
    fs::remove_all(outside);
    fs::create_directories(outside / "Tembra Orvex MIDI Driver.plugin/Contents");
    std::ofstream(outside / "Tembra Orvex MIDI Driver.plugin/Contents/Info.plist") << "outside\n";
    // The real folder must go first: a link cannot be created under a name that is already taken.
    fs::remove_all(root / "Library/Audio/MIDI Drivers");
    fs::create_directory_symlink(outside, root / "Library/Audio/MIDI Drivers");
    launch();
    uninstall();
    EXPECT_TRUE(fs::exists(outside / "Tembra Orvex MIDI Driver.plugin/Contents/Info.plist"));
    bool refused = false;
    for (const Command& c : sim::security::commands())
        if (c.refused) {
            refused = true;
            EXPECT_EQ(argvOf(c)[2], "/Library/Audio/MIDI Drivers/Tembra Orvex MIDI Driver.plugin");
        }
    EXPECT_TRUE(refused);
    // The refusal reaches the uninstaller as a tool that could not be started. It is the only
    // error, so the MIDI package and receipt commands after it still succeed.
    EXPECT_EQ(commandErrors(), (std::vector<std::string>{"\nError removing the\nMIDI driver -60031"}));
    EXPECT_FALSE(fs::exists(root / "Applications/Tembra Orvex USB Audio Panel.app")) << "the rest went";
    fs::remove_all(outside);
}

}  // namespace
