// Authorization Services: references, the record mode's scripts, and the
// sandbox, which carries out only the forms its policy lists, under the
// machine's file root, and refuses everything else without touching a file.
#include <Security/Security.h>
#include <gtest/gtest.h>

#include <sim/Clock.h>
#include <sim/Security.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ProcessFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace sim::security;

// Gives each test an authorization of its own in a reset state. The tests count recorded commands
// and references exactly and script the coming answers, so leftovers of a neighbour would break
// them; hence the reset at both ends.
class Authorization : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        // Comes before the creation below, so that this creation is the first entry in the list of
        // authorizations.
        reset();
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref),
                  errAuthorizationSuccess);
    }
    void TearDown() override {
        // A test that has freed the reference itself sets it to null, which keeps it from being
        // freed a second time here.
        if (ref) AuthorizationFree(ref, kAuthorizationFlagDestroyRights);
        reset();
        ProcessFixture::TearDown();
    }
    // Builds the null-terminated argument array that the call expects, without the tool's own name
    // in it. The arguments are taken by value, so the pointers lead into strings that can be
    // written to and that live until the call returns.
    OSStatus run(const char* tool, std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return AuthorizationExecuteWithPrivileges(ref, tool, kAuthorizationFlagDefaults, argv.data(),
                                                  nullptr);
    }
    void file(const std::string& machinePath) {
        fs::create_directories(hostPath(machinePath).parent_path());
        // The stream is a temporary and closes at the end of the statement, so the content is on
        // disk before the next step.
        std::ofstream(hostPath(machinePath)) << "x";
    }
    // Looks at the entry itself and does not follow a link, so a link with a missing target still
    // counts as existing. The error code keeps a failed lookup from throwing.
    bool exists(const std::string& machinePath) {
        std::error_code ec;
        return fs::symlink_status(hostPath(machinePath), ec).type() != fs::file_type::not_found;
    }
    // Sets the policy before the mode, so the sandbox starts with its lists in place. "../escape"
    // is listed on purpose: its refusal then has to come from the check of the name, not from its
    // absence in the list.
    void sandbox() {
        SandboxPolicy p;
        p.removableTrees = {"/Library/A.kext", "/Library/Links/B.plugin"};
        p.removableFiles = {"/var/db/receipts/r.bom", "/var/db/receipts/r.plist"};
        p.packages = {"com.x.pkg", "../escape"};
        p.shellLines = {"sudo touch /System/Library/Extensions"};
        setSandboxPolicy(p);
        setMode(Mode::Sandbox);
    }

    AuthorizationRef ref = nullptr;
};

TEST_F(Authorization, RecordModeKeepsEveryCommandAndRunsNone) {
    file("/Library/A.kext/Contents/Info.plist");
    // The first two commands get the listed answers in order, and the third, past the end of the
    // list, gets the fallback.
    scriptCommands({0, errAuthorizationCanceled}, errAuthorizationToolEnvironmentError);
    EXPECT_EQ(run("/bin/rm", {"-r", "/Library/A.kext"}), 0);
    sim::Clock::advance(500 * sim::kNsPerMs);
    EXPECT_EQ(run("/bin/rm", {"-r", "/Library/A.kext"}), errAuthorizationCanceled);
    EXPECT_EQ(run("/bin/bash", {"-c", "rm -rf /"}), errAuthorizationToolEnvironmentError);
    // The first command was answered with success, yet the file is still there: in this mode the
    // status is made up and nothing is carried out.
    EXPECT_TRUE(exists("/Library/A.kext/Contents/Info.plist"));
    const auto c = commands();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].pid, pid);
    EXPECT_EQ(c[1].timeNs - c[0].timeNs, 500 * sim::kNsPerMs);
    // The argument with spaces is quoted in the description, so it can be told from three separate
    // ones.
    EXPECT_EQ(describe(c[2]), "/bin/bash -c \"rm -rf /\"");
}

TEST_F(Authorization, ReferencesAreCheckedAndFreedOnce) {
    // Starts as a pointer that is not null, so the check below proves that the call wrote null to
    // it.
    FILE* pipe = reinterpret_cast<FILE*>(1);
    char* none[] = {nullptr};
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "/bin/true", 0, none, &pipe), 0);
    EXPECT_EQ(pipe, nullptr);
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, nullptr, 0, none, nullptr),
              errAuthorizationInvalidPointer);
    EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDestroyRights), 0);
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "/bin/true", 0, none, nullptr),
              errAuthorizationInvalidRef);
    EXPECT_EQ(AuthorizationFree(ref, 0), errAuthorizationInvalidRef);
    // Already freed above, so TearDown has to leave it alone.
    ref = nullptr;
    // Applies to the next creation. The stale pointer in other must be overwritten with null when
    // that creation is denied.
    scriptCreate(errAuthorizationDenied);
    AuthorizationRef other = reinterpret_cast<AuthorizationRef>(1);
    EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &other), errAuthorizationDenied);
    EXPECT_EQ(other, nullptr);
    const auto a = authorizations();
    // The fixture's creation, the good free, the refused second free and the denied creation:
    // refused calls are recorded as well.
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[1].flags, kAuthorizationFlagDestroyRights);
    EXPECT_EQ(a[1].reference, a[0].reference);
}

// One command and what it should leave behind, in machine paths: those in gone must be missing
// afterwards, those in kept must still exist. The name becomes part of the test's name, so it has
// to be unique and made of letters, digits and underscores.
struct SandboxCase {
    const char* name;
    const char* tool;
    std::vector<std::string> args;
    OSStatus status;
    std::vector<std::string> gone, kept;
};

class Sandbox : public Authorization, public ::testing::WithParamInterface<SandboxCase> {};

TEST_P(Sandbox, RunsOnlyItsFormsUnderTheRoot) {
    const SandboxCase& c = GetParam();
    // Made anew for each case, so a command that went too far would have something to remove. The
    // listed /Library/Links/B.plugin is left out for the case of a missing path, and escape.bom is
    // where "../escape" would lead from the receipts folder.
    for (const char* f :
         {"/Library/A.kext/Contents/Info.plist", "/Library/Other.kext/Contents/Info.plist",
          "/var/db/receipts/r.bom", "/var/db/receipts/r.plist", "/var/db/receipts/com.x.pkg.bom",
          "/var/db/receipts/com.x.pkg.plist", "/var/db/escape.bom"})
        file(f);
    fs::create_directories(hostPath("/System/Library/Extensions"));
    sandbox();
    EXPECT_EQ(run(c.tool, c.args), c.status);
    for (const std::string& p : c.gone) EXPECT_FALSE(exists(p)) << p;
    for (const std::string& p : c.kept) EXPECT_TRUE(exists(p)) << p;
    // The flag goes with the execute failure alone: removing a listed path that is missing is an
    // accepted command with status 0, not a refusal.
    EXPECT_EQ(commands().back().refused, c.status == errAuthorizationToolExecuteFailure);
}

// A file deep inside the tree, so that a partial removal is noticed too.
const std::string kKext = "/Library/A.kext/Contents/Info.plist";
const std::string kOther = "/Library/Other.kext/Contents/Info.plist";

// The refused cases stay close to accepted ones, to show that the whole form is compared. "-rf" is
// not "-r", a second path spoils a listed first one, and pkgutil counts at one location.
// "/Library/A.kext/../Other.kext" begins like a listed tree but names another. With "-f", one
// unlisted path keeps the listed one from being removed as well.
INSTANTIATE_TEST_SUITE_P(
    Forms, Sandbox,
    ::testing::Values(
        SandboxCase{"rm_r_listed", "/bin/rm", {"-r", "/Library/A.kext"}, 0, {"/Library/A.kext"}, {kOther}},
        SandboxCase{
            "rm_r_missing_fails_unseen", "/bin/rm", {"-r", "/Library/Links/B.plugin"}, 0, {}, {kKext}},
        SandboxCase{"rm_r_unlisted",
                    "/bin/rm",
                    {"-r", "/Library/Other.kext"},
                    errAuthorizationToolExecuteFailure,
                    {},
                    {kOther}},
        SandboxCase{"rm_r_dot_dot",
                    "/bin/rm",
                    {"-r", "/Library/A.kext/../Other.kext"},
                    errAuthorizationToolExecuteFailure,
                    {},
                    {kOther, kKext}},
        SandboxCase{"rm_rf_is_another_form",
                    "/bin/rm",
                    {"-rf", "/Library/A.kext"},
                    errAuthorizationToolExecuteFailure,
                    {},
                    {kKext}},
        SandboxCase{"rm_r_two_paths",
                    "/bin/rm",
                    {"-r", "/Library/A.kext", "/Library/Other.kext"},
                    errAuthorizationToolExecuteFailure,
                    {},
                    {kKext, kOther}},
        SandboxCase{"rm_f_listed",
                    "/bin/rm",
                    {"-f", "/var/db/receipts/r.bom", "/var/db/receipts/r.plist"},
                    0,
                    {"/var/db/receipts/r.bom", "/var/db/receipts/r.plist"},
                    {}},
        SandboxCase{"rm_f_one_unlisted_removes_none",
                    "/bin/rm",
                    {"-f", "/var/db/receipts/r.bom", "/Library/A.kext"},
                    errAuthorizationToolExecuteFailure,
                    {},
                    {"/var/db/receipts/r.bom", kKext}},
        SandboxCase{"pkgutil_forget",
                    "/usr/sbin/pkgutil",
                    {"-f", "--forget", "com.x.pkg"},
                    0,
                    {"/var/db/receipts/com.x.pkg.bom", "/var/db/receipts/com.x.pkg.plist"},
                    {"/var/db/receipts/r.bom"}},
        SandboxCase{"pkgutil_name_with_dot_dot",
                    "/usr/sbin/pkgutil",
                    {"-f", "--forget", "../escape"},
                    errAuthorizationToolExecuteFailure,
                    {},
                    {"/var/db/escape.bom"}},
        SandboxCase{"pkgutil_other_path",
                    "/usr/bin/pkgutil",
                    {"-f", "--forget", "com.x.pkg"},
                    errAuthorizationToolExecuteFailure,
                    {},
                    {"/var/db/receipts/com.x.pkg.bom"}},
        SandboxCase{"touch_line",
                    "/bin/bash",
                    {"-c", "sudo touch /System/Library/Extensions"},
                    0,
                    {},
                    {"/System/Library/Extensions"}},
        SandboxCase{"another_shell_line",
                    "/bin/bash",
                    {"-c", "rm -rf /Library/A.kext"},
                    errAuthorizationToolExecuteFailure,
                    {},
                    {kKext}},
        SandboxCase{"a_shell_string_as_the_tool",
                    "/bin/rm -r /Library/A.kext",
                    {},
                    errAuthorizationToolExecuteFailure,
                    {},
                    {kKext}},
        SandboxCase{"another_tool",
                    "/bin/mv",
                    {"/Library/A.kext", "/tmp"},
                    errAuthorizationToolExecuteFailure,
                    {},
                    {kKext}}),
    [](const ::testing::TestParamInfo<SandboxCase>& info) { return std::string(info.param.name); });

TEST_F(Authorization, APathThroughALinkOutOfTheRootIsRefused) {
    // Next to the root and filled with a real file, so that following the link would do visible
    // damage.
    const fs::path outside = root.string() + "-outside";
    fs::create_directories(outside / "B.plugin");
    std::ofstream(outside / "B.plugin/file") << "outside";
    fs::create_directories(hostPath("/Library"));
    // The policy lists /Library/Links/B.plugin, so the text of the path passes, and the link in
    // its middle is what has to stop the command.
    fs::create_directory_symlink(outside, hostPath("/Library/Links"));
    sandbox();
    EXPECT_EQ(run("/bin/rm", {"-r", "/Library/Links/B.plugin"}), errAuthorizationToolExecuteFailure);
    EXPECT_TRUE(fs::exists(outside / "B.plugin/file"));
    EXPECT_EQ(commands().back().outcome,
              (std::vector<std::string>{"refused: a symbolic link in the path: /Library/Links"}));

    // A listed tree that is itself a link is refused as well.
    fs::create_directories(hostPath("/Library"));
    // Now the link is the last part of the path, and the listed tree A.kext would lead outside.
    fs::create_directory_symlink(outside / "B.plugin", hostPath("/Library/A.kext"));
    EXPECT_EQ(run("/bin/rm", {"-r", "/Library/A.kext"}), errAuthorizationToolExecuteFailure);
    EXPECT_TRUE(fs::exists(outside / "B.plugin/file"));
    // This folder lies beside the root, not in it, so the test clears it away itself.
    fs::remove_all(outside);
}

TEST_F(Authorization, ACancelledCommandDoesNotRunInTheSandbox) {
    file(kKext);
    sandbox();
    // One answer, used up by the first command. The second finds none waiting and is carried out,
    // which shows that the command itself was acceptable and the cancellation alone held it back.
    scriptCommands({errAuthorizationCanceled});
    EXPECT_EQ(run("/bin/rm", {"-r", "/Library/A.kext"}), errAuthorizationCanceled);
    EXPECT_TRUE(exists(kKext));
    EXPECT_EQ(run("/bin/rm", {"-r", "/Library/A.kext"}), 0);
    EXPECT_FALSE(exists(kKext));
}

}  // namespace
