// The HAL device's copy of the kernel service's registry properties, and its
// mirror file in "/Users/Shared/Korvane/", which only one kind of host
// process writes.
#include <gtest/gtest.h>

#include <KVIORegistryPrefs.h>
#include <sim/ProcessLog.h>
#include <sim/Task.h>
#include <sim/Users.h>
#include <syslog.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ServiceFixture.h"

namespace {

// Checks KVIORegistryPrefs from inside a simulated task named "coreaudiod", with the simulated
// file system rooted in an emptied temporary folder. A test that needs the kernel service calls
// plugOrvex before it constructs the prefs object, whose flag decides whether it may make the
// folder and write the file. Results are read from the task's log and from the files that appear
// under the root.
class RegistryMirror : public ServiceFixture {
  protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        root = std::filesystem::temp_directory_path() / ("orvex-mirror-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        sim::setFileRoot(root.string());
        task = sim::createTask(kPid, "coreaudiod");
        scope = std::make_unique<sim::TaskScope>(task);
    }
    void TearDown() override {
        // The scope was made from the task, so it ends before the task is killed and released.
        scope.reset();
        sim::clearProcessLog(kPid);
        sim::killTask(task);
        sim::releaseTask(task);
        ServiceFixture::TearDown();
        std::filesystem::remove_all(root);
    }
    void plugOrvex() {
        loadExtension();
        ASSERT_NE(serviceOn(plug()), nullptr);
    }
    bool logged(int priority, const std::string& text) const {
        for (const sim::LogLine& l : sim::processLog(kPid))
            if (l.priority == priority && l.text == text) return true;
        return false;
    }
    std::filesystem::path folder() const { return sim::hostPath("/Users/Shared/Korvane"); }
    std::filesystem::path file() const { return folder() / "com.tembra.orvex.plist"; }

    static constexpr int kPid = 28400;
    std::filesystem::path root;
    task_t task = nullptr;
    std::unique_ptr<sim::TaskScope> scope;
};

}  // namespace

TEST_F(RegistryMirror, AReadOnlyCopyFollowsTheServiceAndWritesNothing) {
    plugOrvex();
    KVIORegistryPrefs prefs(false);
    EXPECT_TRUE(logged(LOG_WARNING,
                       "Found a device of class KVKernelDeviceTEMBRAORVEX (won't write), result 00000000."));
    CFDictionaryRef first = prefs.getProperties();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(CFDictionaryContainsKey(first, CFSTR("deviceUID")));
    // This reference keeps the first dictionary alive while update replaces the one that prefs
    // holds. Without it the comparisons below could touch a freed object, or a new dictionary
    // could turn up at the old address.
    CFRetain(first);
    EXPECT_EQ(prefs.update(), 0);
    EXPECT_NE(prefs.getProperties(), first);             // replaced, never changed in place
    EXPECT_TRUE(CFEqual(prefs.getProperties(), first));  // the same settings
    CFRelease(first);
    // Both calls refuse by returning false although the service was found, because the object was
    // constructed with false.
    EXPECT_FALSE(prefs.createDirectory());
    EXPECT_FALSE(prefs.writeProperties());
    EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(RegistryMirror, AWritableCopyMakesTheFolderAndWritesTheWholeDictionary) {
    plugOrvex();
    {
        // The inner block destroys the prefs object before the file is opened, so the text checked
        // below is what stays on disk after it.
        KVIORegistryPrefs prefs(true);
        EXPECT_TRUE(
            logged(LOG_WARNING,
                   "Found a device of class KVKernelDeviceTEMBRAORVEX Will write file, result 00000000."));
        EXPECT_TRUE(std::filesystem::is_directory(folder()));
        EXPECT_FALSE(std::filesystem::exists(file()));  // written only when asked
        EXPECT_EQ(prefs.update(), 0);
        EXPECT_TRUE(prefs.writeProperties());
    }
    std::ifstream in(file());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("<?xml"), std::string::npos);
    EXPECT_NE(text.str().find("<key>IOClass</key>"), std::string::npos);  // the platform's entries too
    EXPECT_NE(text.str().find("<key>deviceUID</key>"), std::string::npos);
}

TEST_F(RegistryMirror, WithoutAServiceThereIsNothingToWrite) {
    KVIORegistryPrefs prefs(true);
    EXPECT_TRUE(std::filesystem::is_directory(folder()));  // made all the same
    // The result is 0 even with no service to copy from, so only the null dictionary on the next
    // line shows that nothing was found.
    EXPECT_EQ(prefs.update(), 0);
    EXPECT_EQ(prefs.getProperties(), nullptr);
    // With no dictionary the write fails, logs at LOG_ERR and leaves no file behind, although the
    // folder exists.
    EXPECT_FALSE(prefs.writeProperties());
    EXPECT_TRUE(logged(LOG_ERR, "KVIORegistryPrefs: Could not create CFData"));
    EXPECT_FALSE(std::filesystem::exists(file()));
}
