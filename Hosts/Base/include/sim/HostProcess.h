// The base of every host program that loads the package's plug-ins: one
// simulated process with its task, its user (and home) and its kept log
// lines, which loads a plug-in bundle through CFPlugIn the way the system's
// hosts do, runs the work its dispatch queues hold, and ends.
//
// Calls come from the host's own thread; what runs "as the process" runs in
// its task (run()).
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <sim/ProcessLog.h>
#include <sim/Task.h>
#include <sim/Users.h>

#include <string>
#include <utility>
#include <vector>

namespace sim {

class HostProcess {
  public:
    // uid < 0: a new user with an empty home.
    HostProcess(int pid, const std::string& name, int uid = -1);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    int pid() const { return m_pid; }
    task_t task() const { return m_task; }
    UserInfo user() const { return userInfo(m_uid); }

    // Runs f in the process's task.
    template <class F>
    auto run(F&& f) {
        TaskScope in(m_task);
        return std::forward<F>(f)();
    }

    // Registers the plug-in bundle at a machine path and makes an instance of
    // the type with its first factory for that type; null (see error()) when
    // any step fails.
    void* loadPlugIn(const std::string& machinePath, CFUUIDRef type);
    const std::string& error() const { return m_error; }

    // Waits until the process's queues have run all their work.
    bool runQueues(uint64_t timeoutNs = 10'000'000'000ull);
    std::vector<LogLine> log() const { return processLog(m_pid); }

    // Runs the queues dry, then the process dies: its bundles are unloaded,
    // its IOKit names and connections go. Nothing of it may run afterwards.
    void end();
    bool ended() const { return m_task == nullptr; }

  private:
    int m_pid;
    int m_uid;
    task_t m_task;
    std::vector<CFPlugInRef> m_plugIns;
    std::string m_error;
};

}  // namespace sim
