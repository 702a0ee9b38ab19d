/*
 * Records user notices instead of showing them: the display call turns its arguments into plain
 * strings, adds the calling task's pid and appends the result to one process-wide list. The sim
 * functions copy or empty that list, and one mutex guards it throughout.
 */
#include <CoreFoundation/CFUserNotification.h>
#include <sim/CoreFoundationSim.h>
#include <sim/Task.h>

#include <mutex>

namespace {

struct Notices {
    std::mutex m;
    std::vector<sim::UserNotice> shown;
};
Notices& notices() {
    static Notices* n = new Notices;  // never destroyed: threads may outlive main
    return *n;
}

std::string text(CFStringRef s) {
    if (!s) return "";
    char buffer[1024] = {};
    // Text that does not fit in 1023 bytes plus the terminator yields an empty string, not a
    // shortened one.
    if (!CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8)) return "";
    return buffer;
}

std::string path(CFURLRef url) {
    if (!url) return "";
    UInt8 buffer[1024] = {};
    if (!CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)) return "";
    return reinterpret_cast<const char*>(buffer);
}

}  // namespace

SInt32 CFUserNotificationDisplayNotice(CFTimeInterval timeout, CFOptionFlags flags, CFURLRef iconURL,
                                       CFURLRef, CFURLRef, CFStringRef alertHeader, CFStringRef alertMessage,
                                       CFStringRef) {
    const task_t task = current_task();
    // The kernel task is given -1 in place of a pid.
    const int pid = task == sim::kernelTask() ? -1 : sim::taskPid(task);
    sim::UserNotice n{pid, timeout, flags, path(iconURL), text(alertHeader), text(alertMessage)};
    Notices& all = notices();
    std::lock_guard<std::mutex> g(all.m);
    all.shown.push_back(std::move(n));
    return 0;
}

std::vector<sim::UserNotice> sim::userNotices() {
    Notices& all = notices();
    std::lock_guard<std::mutex> g(all.m);
    // Returns a copy, so the caller can walk it after the lock is gone.
    return all.shown;
}

void sim::clearUserNotices() {
    Notices& all = notices();
    std::lock_guard<std::mutex> g(all.m);
    all.shown.clear();
}
