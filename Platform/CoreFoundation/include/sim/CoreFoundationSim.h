// Test and platform hooks of the CoreFoundation stand-in.
#pragma once

#include <CoreFoundation/CFRunLoop.h>

#include <string>
#include <vector>

namespace sim {

// A notice the machine showed (CFUserNotificationDisplayNotice).
struct UserNotice {
    int pid;  // the process that showed it (-1 outside any)
    double timeout;
    unsigned long flags;
    std::string icon;  // the icon's file-system path, empty without one
    std::string header;
    std::string message;
};
std::vector<UserNotice> userNotices();
void clearUserNotices();

// CF objects alive now (constant strings, booleans and run loops are not
// counted).
long liveCFObjects();

// Signals a source and wakes every run loop it is in: what a port-backed
// source does when a message arrives. Any thread.
void signalRunLoopSource(CFRunLoopSourceRef source);

// Every simulated process has its own main run loop (CFRunLoopGetMain in any
// of its threads); it goes when the process dies. The calling thread becomes
// the main thread of its process, the one that CFRunLoopGetCurrent gives the
// main run loop. The host's first thread (a test running as the process,
// say) is given it too: run it from one of the two only.
void becomeMainThread();

}  // namespace sim
