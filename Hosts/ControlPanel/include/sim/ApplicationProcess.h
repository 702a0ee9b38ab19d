// A simulated process that runs an application bundle installed on the
// machine: its main runs on the process's own main thread, a person's
// events reach it through its run loop, and its windows are read as
// snapshots.
#pragma once

#include <sim/Cocoa.h>
#include <sim/HostProcess.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class ApplicationProcess {
  public:
    ApplicationProcess(int pid, const std::string& name, int uid = -1);
    // Ends the application (terminate:), then the process.
    ~ApplicationProcess();
    ApplicationProcess(const ApplicationProcess&) = delete;
    ApplicationProcess& operator=(const ApplicationProcess&) = delete;

    HostProcess& process() { return m_process; }
    task_t task() const { return m_process.task(); }
    int pid() const { return m_process.pid(); }

    // Starts the bundle at the machine path; see sim::launchApplication.
    bool launch(const std::string& bundlePath, std::shared_ptr<CocoaDisplay> display = nullptr,
                const std::vector<std::string>& arguments = {});
    const std::string& error() const { return m_error; }
    bool running() const;
    // Waits on the machine's clock until main returned.
    bool waitForExit(double seconds, int* status = nullptr);

    std::optional<WindowSnapshot> window() const;
    // The text of a view of the first window ("" when there is none).
    std::string text(const std::string& identifier) const;
    bool shown(const std::string& identifier) const;
    bool enabled(const std::string& identifier) const;

    bool click(const std::string& identifier);
    bool closeWindow();
    bool quit();

    // System-log lines, standard output and standard error of the process.
    std::vector<std::string> syslogLines() const;
    std::vector<std::string> outputLines() const;
    std::vector<std::string> errorLines() const;

    // The application ends, then the process dies.
    void end();

  private:
    std::vector<std::string> lines(int priorityKind) const;
    HostProcess m_process;
    std::shared_ptr<CocoaDisplay> m_display;
    std::string m_error;
};

}  // namespace sim
