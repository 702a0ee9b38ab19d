// The File Manager: the user's Preferences folder, references, creation and
// reading by forks, with the codes of its failures.
#include <gtest/gtest.h>

#include <Carbon/Carbon.h>
#include <sim/FileManager.h>
#include <sim/Task.h>
#include <sim/Users.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Widens byte by byte, so it suits ASCII names only; for those, size() is the number of UTF-16
// units the File Manager calls expect.
std::u16string units(const char* s) {
    std::u16string u;
    for (; *s; ++s) u += char16_t(*s);
    return u;
}

class FileManager : public ::testing::Test {
  protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("fm-test-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        // The root is set before the user is created, whose home then lies under it. The task gets
        // that user because the Preferences folder is looked up for the calling task.
        sim::setFileRoot(root.string());
        task = sim::createTask(6101, "loginwindow");
        sim::setTaskUser(task, sim::createUser("carbon"));
    }
    void TearDown() override {
        // Injected failures that a test did not use up would otherwise hit the next one.
        sim::clearFileManagerFailures();
        sim::killTask(task);
        sim::releaseTask(task);
        std::filesystem::remove_all(root);
    }
    std::filesystem::path root;
    task_t task = nullptr;
};

}  // namespace

TEST_F(FileManager, FindsCreatesAndReadsByForks) {
    sim::TaskScope in(task);
    FSRef prefs{};
    ASSERT_EQ(FSFindFolder(kOnSystemDisk, kPreferencesFolderType, kDontCreateFolder, &prefs), noErr);
    // The reference holds the path as the simulated machine sees it; on the host the folder lies
    // under root.
    EXPECT_STREQ(prefs.path, "/Users/carbon/Library/Preferences");
    const std::u16string name = units("TEMBRAORVEX.usbsettings.xml");
    const auto* n = reinterpret_cast<const UniChar*>(name.data());
    FSRef file{};
    EXPECT_EQ(FSMakeFSRefUnicode(&prefs, UniCharCount(name.size()), n, kTextEncodingUnknown, &file), fnfErr);
    EXPECT_EQ(
        FSCreateFileUnicode(&prefs, UniCharCount(name.size()), n, kFSCatInfoNone, nullptr, &file, nullptr),
        noErr);
    EXPECT_EQ(
        FSCreateFileUnicode(&prefs, UniCharCount(name.size()), n, kFSCatInfoNone, nullptr, nullptr, nullptr),
        dupFNErr);
    {
        // Written directly on the host, past the File Manager. The inner block closes the stream,
        // so that the ten bytes are in the file before the fork is opened.
        std::ofstream out(root / "Users/carbon/Library/Preferences/TEMBRAORVEX.usbsettings.xml");
        out << "0123456789";
    }
    ASSERT_EQ(FSMakeFSRefUnicode(&prefs, UniCharCount(name.size()), n, kTextEncodingUnknown, &file), noErr);
    HFSUniStr255 fork;
    ASSERT_EQ(FSGetDataForkName(&fork), noErr);
    FSIORefNum ref = 0;
    ASSERT_EQ(FSOpenFork(&file, fork.length, fork.unicode, fsRdPerm, &ref), noErr);
    EXPECT_EQ(sim::openForks(), 1);
    char buffer[8];
    ByteCount got = 0;
    // Ten bytes read eight at a time: 8 with noErr, the remaining 2 with eofErr, then 0 with
    // eofErr. The mark moves on by what was read.
    EXPECT_EQ(FSReadFork(ref, fsAtMark, 0, 8, buffer, &got), noErr);
    EXPECT_EQ(got, 8u);
    EXPECT_EQ(FSReadFork(ref, fsAtMark, 0, 8, buffer, &got), eofErr);  // the partial count with it
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(std::string(buffer, 2), "89");
    EXPECT_EQ(FSReadFork(ref, fsAtMark, 0, 8, buffer, &got), eofErr);
    EXPECT_EQ(got, 0u);
    // The offset counts from the start wherever the mark stands, so 3 gives the digits 3 and 4.
    EXPECT_EQ(FSReadFork(ref, fsFromStart, 3, 2, buffer, &got), noErr);
    EXPECT_EQ(std::string(buffer, 2), "34");
    ByteCount wrote = 0;
    // The fork was opened with fsRdPerm, which does not allow writing.
    EXPECT_EQ(FSWriteFork(ref, fsAtMark, 0, 1, "x", &wrote), permErr);
    EXPECT_EQ(FSCloseFork(ref), noErr);
    // The number stops being valid with the first close, so a second close is an error and leaves
    // the count of open forks at 0.
    EXPECT_EQ(FSCloseFork(ref), rfNumErr);
    EXPECT_EQ(sim::openForks(), 0);
    const UniChar other[] = {'r', 's', 'r', 'c'};
    EXPECT_EQ(FSOpenFork(&file, 4, other, fsRdPerm, &ref), errFSBadForkName);
}

TEST_F(FileManager, BadNamesMissingFoldersAndInjectedFailures) {
    sim::TaskScope in(task);
    FSRef prefs{};
    ASSERT_EQ(FSFindFolder(kOnSystemDisk, kPreferencesFolderType, kDontCreateFolder, &prefs), noErr);
    FSRef out{};
    const std::u16string up = units("../x");
    // A name has to be a single component, so one that climbs to the parent folder is refused.
    EXPECT_EQ(FSMakeFSRefUnicode(&prefs, UniCharCount(up.size()), reinterpret_cast<const UniChar*>(up.data()),
                                 0, &out),
              paramErr);
    FSRef none{};  // a reference never filled in
    const std::u16string name = units("a");
    EXPECT_EQ(FSCreateFileUnicode(&none, 1, reinterpret_cast<const UniChar*>(name.data()), 0, nullptr,
                                  nullptr, nullptr),
              paramErr);
    // With the folder gone the two flags differ: kDontCreateFolder reports fnfErr, while
    // kCreateFolder makes the folder and succeeds.
    std::filesystem::remove_all(root / "Users/carbon/Library");
    EXPECT_EQ(FSFindFolder(kOnSystemDisk, kPreferencesFolderType, kDontCreateFolder, &out), fnfErr);
    EXPECT_EQ(FSFindFolder(kOnSystemDisk, kPreferencesFolderType, kCreateFolder, &out), noErr);
    // The last argument is the number of calls that fail: two return -35 and the third works
    // again.
    sim::failFileManagerCall("FSFindFolder", -35, 2);
    EXPECT_EQ(FSFindFolder(kOnSystemDisk, kPreferencesFolderType, kCreateFolder, &out), -35);
    EXPECT_EQ(FSFindFolder(kOnSystemDisk, kPreferencesFolderType, kCreateFolder, &out), -35);
    EXPECT_EQ(FSFindFolder(kOnSystemDisk, kPreferencesFolderType, kCreateFolder, &out), noErr);
}
