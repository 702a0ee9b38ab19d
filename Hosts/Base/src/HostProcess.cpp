/*
 * Carries one simulated process from creation to death. The constructor makes the task and gives
 * it a user, loadPlugIn() adds bundles to m_plugIns, and end() lets both go, at the latest from
 * the destructor. m_task is null once the process has ended, so loading must come before that.
 */
#include <sim/Dispatch.h>
#include <sim/HostProcess.h>
#include <sim/PlugIns.h>

namespace sim {

HostProcess::HostProcess(int pid, const std::string& name, int uid)
    : m_pid(pid), m_uid(uid), m_task(createTask(pid, name)) {
    captureStandardOutput();
    installDispatch();
    if (m_uid < 0) m_uid = createUser(name + "-" + std::to_string(pid));
    setTaskUser(m_task, m_uid);
}

HostProcess::~HostProcess() {
    end();
}

void* HostProcess::loadPlugIn(const std::string& machinePath, CFUUIDRef type) {
    return run([&]() -> void* {
        CFStringRef path = CFStringCreateWithCString(nullptr, machinePath.c_str(), kCFStringEncodingUTF8);
        CFURLRef url =
            path ? CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, true) : nullptr;
        if (path) CFRelease(path);
        CFPlugInRef plugIn = url ? CFPlugInCreate(nullptr, url) : nullptr;
        if (url) CFRelease(url);
        if (!plugIn) {
            m_error = machinePath + ": no bundle there";
            return nullptr;
        }
        // Kept before the factory search, so end() releases the plug-in even when no instance
        // comes of it.
        m_plugIns.push_back(plugIn);
        CFArrayRef factories = CFPlugInFindFactoriesForPlugInTypeInPlugIn(type, plugIn);
        void* instance = nullptr;
        if (factories && CFArrayGetCount(factories) > 0) {
            auto factory = static_cast<CFUUIDRef>(CFArrayGetValueAtIndex(factories, 0));
            instance = CFPlugInInstanceCreate(nullptr, factory, type);
            if (!instance)
                m_error = machinePath + ": the factory made nothing (" + lastBundleLoadError() + ")";
        } else {
            m_error = machinePath + ": no factory for the type";
        }
        // The factory UUID is borrowed from this array, so the array must outlive the instance
        // call.
        if (factories) CFRelease(factories);
        return instance;
    });
}

bool HostProcess::runQueues(uint64_t timeoutNs) {
    return m_task && waitForQueuesIdle(m_task, timeoutNs);
}

void HostProcess::end() {
    if (!m_task) return;
    // Queued work may still call into bundle code, so it runs before the plug-ins are released and
    // the task is killed.
    runQueues();
    run([&] {
        for (CFPlugInRef p : m_plugIns) CFRelease(p);
    });
    m_plugIns.clear();
    killTask(m_task);  // unloads the process's bundle copies
    releaseTask(m_task);
    m_task = nullptr;
}

}  // namespace sim
