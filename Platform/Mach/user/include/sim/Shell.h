// The simulated machine's shell, which system() hands its command to. It
// records every command and runs none of the host's programs: the one
// command it knows is "open -b ID", which starts the application that a
// host program registered for that bundle identifier (exit status 0; 1 when
// none is registered). Any other command is not found (status 127).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sim {

struct ShellCommand {
    int pid;  // the process that ran it (-1 outside any)
    std::string command;
    int status;  // as system() answered it (the exit status in bits 8..15)
};

// The launcher runs on the thread that called system(), outside every lock
// of the shell; it may start a process of its own. A second registration
// replaces the first; an empty launcher removes it.
void registerApplication(const std::string& bundleIdentifier, std::function<void()> launch);
std::vector<ShellCommand> shellCommands();
void clearShellCommands();

}  // namespace sim
