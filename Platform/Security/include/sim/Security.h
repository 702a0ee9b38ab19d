// Host and test hooks of Authorization Services. Two modes:
//  - Record (the default): nothing runs; every privileged command is kept
//    with its process, tool, arguments, machine time and status.
//  - Sandbox: the commands the host's policy names are carried out at once,
//    under the machine's file root and nowhere else, without any host tool:
//    "rm -r" and "rm -f" of listed paths, "pkgutil -f --forget" of listed
//    package identifiers (their receipts in /var/db/receipts go), and the
//    listed shell line that updates a folder's time. A path with "..", a
//    path through a symbolic link and every other command are refused
//    (errAuthorizationToolExecuteFailure) and touch nothing.
// In both modes scripted statuses stand for what the user or the system
// answers (a cancelled password dialog, a tool that cannot start); a
// command with a non-zero status does not run.
#pragma once

#include <Security/Authorization.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace sim::security {

enum class Mode { Record, Sandbox };

struct SandboxPolicy {
    std::set<std::string> removableTrees;  // "rm -r PATH"
    std::set<std::string> removableFiles;  // "rm -f PATH..."
    std::set<std::string> packages;        // "pkgutil -f --forget ID"
    std::set<std::string> shellLines;      // "bash -c LINE", each a "sudo touch FOLDER"
    std::string receiptsFolder = "/var/db/receipts";
};

struct Command {
    int pid = 0;
    uint64_t timeNs = 0;  // machine time when it was started
    std::string tool;
    std::vector<std::string> arguments;
    OSStatus status = 0;
    // Sandbox: what it did ("removed /x", "no such file /x", "refused: ...").
    std::vector<std::string> outcome;
    bool refused = false;
};

struct AuthorizationEvent {
    enum class Kind { Create, Free } kind = Kind::Create;
    int pid = 0;
    int reference = 0;  // numbered from 1 in the order they were made; 0 when none
    AuthorizationFlags flags = 0;
    OSStatus status = 0;
};

// Forgets records and scripts; the mode becomes Record.
void reset();
void setMode(Mode mode);
Mode mode();
void setSandboxPolicy(const SandboxPolicy& policy);

// The next AuthorizationCreate answers `status` (once).
void scriptCreate(OSStatus status);
// The next commands answer these statuses in order, then `then` for the rest.
void scriptCommands(std::vector<OSStatus> statuses, OSStatus then = 0);

std::vector<Command> commands();
std::vector<AuthorizationEvent> authorizations();
// "tool arg arg" with every argument quoted when it holds a space.
std::string describe(const Command& command);

}  // namespace sim::security
