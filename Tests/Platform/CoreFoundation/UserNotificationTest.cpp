// Notices shown to the person at the machine are kept, with their texts.
#include <gtest/gtest.h>

#include <CoreFoundation/CoreFoundation.h>
#include <sim/CoreFoundationSim.h>
#include <sim/Task.h>

TEST(UserNotification, ANoticeIsKeptAndDismissed) {
    // The size of 2 and the indices below count from an empty store, so earlier notices have to go
    // first.
    sim::clearUserNotices();
    CFStringRef path = CFSTR("/Applications/Utilities/Audio MIDI Setup.app/Contents/Resources/USB.tiff");
    CFURLRef icon = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, false);
    task_t task = sim::createTask(321, "Notifier");
    {
        // A notice is kept under the pid of the task in scope: 321 inside this block, -1 for the
        // second call, which runs after the scope has closed.
        sim::TaskScope in(task);
        EXPECT_EQ(CFUserNotificationDisplayNotice(2.0, kCFUserNotificationPlainAlertLevel, icon, nullptr,
                                                  nullptr, CFSTR("Header"), CFSTR("The message."), nullptr),
                  0);
    }
    // Null texts and a null icon are accepted, and the notice still counts; its null header is
    // read back below as an empty string.
    EXPECT_EQ(CFUserNotificationDisplayNotice(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    CFRelease(icon);
    const auto notices = sim::userNotices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].pid, 321);
    EXPECT_EQ(notices[0].timeout, 2.0);
    // The plain alert level passed above has the value 3.
    EXPECT_EQ(notices[0].flags, 3u);
    EXPECT_EQ(notices[0].icon, "/Applications/Utilities/Audio MIDI Setup.app/Contents/Resources/USB.tiff");
    EXPECT_EQ(notices[0].header, "Header");
    EXPECT_EQ(notices[0].message, "The message.");
    EXPECT_EQ(notices[1].pid, -1);
    EXPECT_EQ(notices[1].header, "");
    sim::killTask(task);
    sim::releaseTask(task);
    sim::clearUserNotices();
}
