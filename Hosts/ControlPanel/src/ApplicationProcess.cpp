/*
 * Runs an application bundle inside a HostProcess and passes each call on to it by its task.
 * Queries about views take a new snapshot of the first window every time, so their answers follow
 * the application's current state. Without a task, actions answer false and queries come back
 * empty or false. Output is read from the process's single log, sorted by priority.
 */
#include <sim/ApplicationProcess.h>

#include <sim/Clock.h>
#include <sim/ProcessLog.h>

namespace sim {

ApplicationProcess::ApplicationProcess(int pid, const std::string& name, int uid)
    : m_process(pid, name, uid) {
    captureStandardError();
    // A process that had this pid before left its lines.
    clearProcessLog(pid);
}

ApplicationProcess::~ApplicationProcess() {
    end();
}

bool ApplicationProcess::launch(const std::string& bundlePath, std::shared_ptr<CocoaDisplay> display,
                                const std::vector<std::string>& arguments) {
    // Keeps a reference of its own, since the parameter is moved away below; end() drops it after
    // the application has ended.
    m_display = display;
    m_error.clear();
    return launchApplication(task(), bundlePath, arguments, std::move(display), &m_error);
}

bool ApplicationProcess::running() const {
    return task() && applicationRunning(task());
}

bool ApplicationProcess::waitForExit(double seconds, int* status) {
    // No task counts as already exited: the answer is true and *status is left alone.
    return !task() || waitForApplication(task(), uint64_t(seconds * 1e9), status);
}

std::optional<WindowSnapshot> ApplicationProcess::window() const {
    if (!task()) return std::nullopt;
    return firstWindow(task());
}

std::string ApplicationProcess::text(const std::string& identifier) const {
    auto w = window();
    // v points into the snapshot held by w, so the text is copied out before w goes.
    const ViewSnapshot* v = w ? w->view(identifier) : nullptr;
    return v ? v->text : std::string();
}

bool ApplicationProcess::shown(const std::string& identifier) const {
    auto w = window();
    const ViewSnapshot* v = w ? w->view(identifier) : nullptr;
    // A missing window or view counts as not shown, so false does not prove that the view is
    // hidden.
    return v && !v->hidden;
}

bool ApplicationProcess::enabled(const std::string& identifier) const {
    auto w = window();
    const ViewSnapshot* v = w ? w->view(identifier) : nullptr;
    return v && v->enabled;
}

bool ApplicationProcess::click(const std::string& identifier) {
    return task() && clickButton(task(), identifier);
}

bool ApplicationProcess::closeWindow() {
    // The sim:: is needed: without it the name would find this member, which takes no argument.
    return task() && sim::closeWindow(task());
}

bool ApplicationProcess::quit() {
    return task() && quitApplication(task());
}

// Kind 1 is standard output, 2 standard error and 0 every other priority, which is how system-log
// lines are found.
std::vector<std::string> ApplicationProcess::lines(int kind) const {
    std::vector<std::string> out;
    for (const LogLine& l : m_process.log()) {
        const int k = l.priority == kStandardOutputPriority  ? 1
                      : l.priority == kStandardErrorPriority ? 2
                                                             : 0;
        if (k == kind) out.push_back(l.text);
    }
    return out;
}

std::vector<std::string> ApplicationProcess::syslogLines() const {
    return lines(0);
}

std::vector<std::string> ApplicationProcess::outputLines() const {
    return lines(1);
}

std::vector<std::string> ApplicationProcess::errorLines() const {
    return lines(2);
}

void ApplicationProcess::end() {
    // The destructor calls this too, so it has to cope with a process that has no task.
    if (!task()) return;
    endApplication(task());
    m_display.reset();
    m_process.end();
}

}  // namespace sim
