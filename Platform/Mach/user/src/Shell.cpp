/*
 * Answers system() without starting a host process. The command is split at white space and only
 * one form is recognised, open -b with a bundle identifier, which calls the function registered
 * for it. Each non-null command is recorded with its caller's pid and its status, recognised or
 * not, until the list is cleared.
 */
#include <sim/Shell.h>
#include <sim/Task.h>

#include <map>
#include <mutex>
#include <sstream>

extern "C" int sim_system(const char* command);

namespace {

struct Shell {
    std::mutex m;
    std::map<std::string, std::function<void()>> applications;
    std::vector<sim::ShellCommand> commands;
};
Shell& shell() {
    static Shell* s = new Shell;  // never destroyed: threads may outlive main
    return *s;
}

constexpr int exitStatus(int code) {
    // The exit code sits in the second byte of a wait status: 127, a shell's answer for an unknown
    // command, becomes 32512.
    return code << 8;
}

}  // namespace

void sim::registerApplication(const std::string& bundleIdentifier, std::function<void()> launch) {
    Shell& s = shell();
    std::lock_guard<std::mutex> g(s.m);
    if (launch)
        s.applications[bundleIdentifier] = std::move(launch);
    else
        s.applications.erase(bundleIdentifier);
}

std::vector<sim::ShellCommand> sim::shellCommands() {
    Shell& s = shell();
    std::lock_guard<std::mutex> g(s.m);
    return s.commands;
}

void sim::clearShellCommands() {
    Shell& s = shell();
    std::lock_guard<std::mutex> g(s.m);
    s.commands.clear();
}

int sim_system(const char* command) {
    // system(NULL) asks whether there is a shell: there is.
    if (!command) return 1;
    std::istringstream words(command);
    std::vector<std::string> argv;
    for (std::string w; words >> w;) argv.push_back(w);
    std::function<void()> launch;
    int status = exitStatus(127);
    Shell& s = shell();
    {
        std::lock_guard<std::mutex> g(s.m);
        if (argv.size() == 3 && argv[0] == "open" && argv[1] == "-b") {
            auto it = s.applications.find(argv[2]);
            if (it != s.applications.end()) {
                launch = it->second;
                status = 0;
            } else {
                status = exitStatus(1);
            }
        }
        const task_t task = current_task();
        const int pid = task == sim::kernelTask() ? -1 : sim::taskPid(task);
        s.commands.push_back({pid, command, status});
    }
    // Called with the lock released, because the launched code may itself come back to sim_system
    // or registerApplication, which lock m. The copy stays valid if the application is
    // unregistered meanwhile.
    if (launch) launch();
    return status;
}
