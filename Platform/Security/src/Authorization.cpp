/*
 * Hands out authorization references, and records each request to create one, free one or run a
 * tool with one. One locked State holds the live references, the scripted answers and the records.
 * A command passes the reference check, then the script, and reaches the sandbox only if its
 * status is still success and the mode is Sandbox. The sandbox compares the arguments with the
 * policy, checks the paths and does the work through std::filesystem on paths mapped by
 * sim::hostPath. Whatever the result, the command is recorded with its final status.
 */
#include <Security/Authorization.h>

#include <sim/Clock.h>
#include <sim/Security.h>
#include <sim/Task.h>
#include <sim/Users.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

namespace fs = std::filesystem;
using namespace sim::security;

// Created by AuthorizationCreate and deleted by AuthorizationFree or reset. Callers hold only the
// pointer, which is looked up in State::live before it is followed.
struct AuthorizationOpaqueRef {
    int number = 0;
    int pid = 0;
};

namespace {

// Everything here is guarded by m. A script's front entry is the next answer; commandsThen answers
// once commandScript is empty.
struct State {
    std::mutex m;
    Mode mode = Mode::Record;
    SandboxPolicy policy;
    std::deque<OSStatus> createScript;
    std::deque<OSStatus> commandScript;
    OSStatus commandsThen = 0;
    std::vector<Command> commands;
    std::vector<AuthorizationEvent> events;
    std::set<AuthorizationRef> live;
    int made = 0;
};
State& state() {
    static State* s = new State;  // never destroyed: threads may outlive main
    return *s;
}

int currentPid() {
    return sim::taskPid(current_task());
}

// A path the sandbox may touch: absolute, made of plain names (no "..",
// ".", empty names), and no part of it below the root a symbolic link.
// Empty when it may; else why not.
std::string unsafePath(const std::string& path) {
    // Returns the reason as text, so an empty result means the path passed. "/a/../b" fails at its
    // second name, and "/" and "/a/" fail because the loop also looks at the empty name after the
    // last slash.
    if (path.empty() || path[0] != '/') return "not an absolute path: " + path;
    std::string prefix;
    size_t at = 1;
    bool exists = true;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(at, end - at);
        if (name.empty() || name == "." || name == "..") return "not a plain path: " + path;
        prefix += "/" + name;
        // Once a part is missing, nothing below it can be a link, so the rest is checked by name
        // only.
        if (exists) {
            std::error_code ec;
            const fs::file_status s = fs::symlink_status(sim::hostPath(prefix), ec);
            if (s.type() == fs::file_type::symlink) return "a symbolic link in the path: " + prefix;
            exists = !ec && s.type() != fs::file_type::not_found;
        }
        at = end + 1;
    }
    return {};
}

// Runs one command in the sandbox. Caller holds state().m.
OSStatus runSandboxed(const SandboxPolicy& policy, Command& c) {
    // Marks the command and gives the status to return, so each refusal is a single return
    // statement.
    auto refuse = [&](const std::string& why) {
        c.refused = true;
        c.outcome.push_back("refused: " + why);
        return errAuthorizationToolExecuteFailure;
    };
    const std::vector<std::string>& a = c.arguments;
    // The path must be listed exactly as written; only then are its names and links looked at. On
    // false, why holds the reason.
    auto checked = [&](const std::set<std::string>& listed, const std::string& path, std::string& why) {
        if (!listed.count(path)) {
            why = "not a path it may remove: " + path;
            return false;
        }
        why = unsafePath(path);
        return why.empty();
    };

    if (c.tool == "/bin/rm" && a.size() == 2 && a[0] == "-r") {
        std::string why;
        if (!checked(policy.removableTrees, a[1], why)) return refuse(why);
        std::error_code ec;
        const fs::path host = sim::hostPath(a[1]);
        // symlink_status does not follow a link in the last place, so the entry itself is tested.
        // A missing tree is noted in the outcome but still counts as success, since the caller
        // learns only that the tool started.
        if (fs::symlink_status(host, ec).type() == fs::file_type::not_found) {
            c.outcome.push_back("no such file " + a[1]);
        } else {
            fs::remove_all(host, ec);
            c.outcome.push_back((ec ? "not removed " : "removed ") + a[1]);
        }
        return errAuthorizationSuccess;
    }
    if (c.tool == "/bin/rm" && a.size() >= 2 && a[0] == "-f") {
        std::string why;
        // All paths are checked before the first is removed, so one bad path in the list refuses
        // the command with nothing touched.
        for (size_t i = 1; i < a.size(); ++i)
            if (!checked(policy.removableFiles, a[i], why)) return refuse(why);
        for (size_t i = 1; i < a.size(); ++i) {
            std::error_code ec;
            const fs::path host = sim::hostPath(a[i]);
            // Tested first because fs::remove would also delete an empty directory, which rm -f
            // does not.
            if (fs::is_directory(fs::symlink_status(host, ec))) {
                c.outcome.push_back("is a directory " + a[i]);
            } else if (fs::remove(host, ec)) {
                c.outcome.push_back("removed " + a[i]);
            } else {
                c.outcome.push_back("no such file " + a[i]);
            }
        }
        return errAuthorizationSuccess;
    }
    if (c.tool == "/usr/sbin/pkgutil" && a.size() == 3 && a[0] == "-f" && a[1] == "--forget") {
        const std::string& id = a[2];
        if (!policy.packages.count(id)) return refuse("not a package it may forget: " + id);
        // The identifier becomes part of a file name below, so it must not be able to name another
        // folder.
        if (id.find('/') != std::string::npos || id == "." || id == "..")
            return refuse("not a package name: " + id);
        std::string why = unsafePath(policy.receiptsFolder);
        if (!why.empty()) return refuse(why);
        bool forgot = false;
        for (const char* suffix : {".plist", ".bom"}) {
            std::error_code ec;
            const std::string receipt = policy.receiptsFolder + "/" + id + suffix;
            why = unsafePath(receipt);
            if (!why.empty()) return refuse(why);
            // The removal stands left of the || so that it runs for both suffixes; with forgot
            // first, removing the .plist would skip the .bom.
            forgot = fs::remove(sim::hostPath(receipt), ec) || forgot;
        }
        c.outcome.push_back(forgot ? "forgot " + id : "No receipt for '" + id + "' found");
        return errAuthorizationSuccess;
    }
    const std::string touch = "sudo touch ";
    if (c.tool == "/bin/bash" && a.size() == 2 && a[0] == "-c" && policy.shellLines.count(a[1]) &&
        a[1].compare(0, touch.size(), touch) == 0) {
        // The rest of the line after the prefix is taken as one path, spaces included: "sudo touch
        // /a b" names the folder "/a b". No shell parses it.
        const std::string folder = a[1].substr(touch.size());
        const std::string why = unsafePath(folder);
        if (!why.empty()) return refuse(why);
        std::error_code ec;
        const fs::path host = sim::hostPath(folder);
        if (fs::is_directory(host, ec)) {
            fs::last_write_time(host, fs::file_time_type::clock::now(), ec);
            c.outcome.push_back("touched " + folder);
        } else {
            c.outcome.push_back("no such folder " + folder);
        }
        return errAuthorizationSuccess;
    }
    return refuse("not a command the sandbox runs");
}

}  // namespace

OSStatus AuthorizationCreate(const AuthorizationRights*, const AuthorizationEnvironment*,
                             AuthorizationFlags flags, AuthorizationRef* authorization) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    AuthorizationEvent e;
    e.kind = AuthorizationEvent::Kind::Create;
    e.pid = currentPid();
    e.flags = flags;
    // A null pointer is answered before the script is looked at, so such a call uses up no
    // scripted status.
    if (!authorization) {
        e.status = errAuthorizationInvalidPointer;
    } else if (!s.createScript.empty()) {
        e.status = s.createScript.front();
        s.createScript.pop_front();
    }
    if (e.status == errAuthorizationSuccess) {
        // The number comes from a counter that reset leaves alone, so numbers are not repeated
        // after a reset.
        auto* ref = new AuthorizationOpaqueRef{++s.made, e.pid};
        s.live.insert(ref);
        *authorization = ref;
        e.reference = ref->number;
    } else if (authorization) {
        *authorization = nullptr;
    }
    s.events.push_back(e);
    return e.status;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    AuthorizationEvent e;
    e.kind = AuthorizationEvent::Kind::Free;
    e.pid = currentPid();
    e.flags = flags;
    // Compares pointers without following them, so a reference already freed is answered with an
    // error and its event keeps reference 0.
    if (!authorization || !s.live.count(authorization)) {
        e.status = errAuthorizationInvalidRef;
    } else {
        e.reference = authorization->number;
        s.live.erase(authorization);
        delete authorization;
    }
    s.events.push_back(e);
    return e.status;
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags, char* const* arguments,
                                            FILE** communicationsPipe) {
    if (communicationsPipe) *communicationsPipe = nullptr;
    State& s = state();
    // Held while the sandbox works too, so commands run one at a time and are recorded in that
    // order.
    std::lock_guard<std::mutex> g(s.m);
    Command c;
    c.pid = currentPid();
    c.timeNs = sim::Clock::now();
    if (pathToTool) c.tool = pathToTool;
    for (char* const* a = arguments; a && *a; ++a) c.arguments.emplace_back(*a);
    if (!authorization || !s.live.count(authorization)) {
        c.status = errAuthorizationInvalidRef;
    } else if (!pathToTool) {
        c.status = errAuthorizationInvalidPointer;
    } else {
        // Only a command with a live reference and a tool uses up a scripted status. After
        // scriptCommands({-60006}, 0) the first such command answers -60006 and does not run;
        // later ones start from 0.
        if (!s.commandScript.empty()) {
            c.status = s.commandScript.front();
            s.commandScript.pop_front();
        } else {
            c.status = s.commandsThen;
        }
        if (c.status == errAuthorizationSuccess && s.mode == Mode::Sandbox)
            c.status = runSandboxed(s.policy, c);
    }
    s.commands.push_back(c);
    return c.status;
}

namespace sim::security {

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    s.mode = Mode::Record;
    s.policy = SandboxPolicy{};
    s.createScript.clear();
    s.commandScript.clear();
    s.commandsThen = 0;
    s.commands.clear();
    s.events.clear();
    // References still held by callers end here as well; they must not be used after a reset.
    for (AuthorizationRef r : s.live) delete r;
    s.live.clear();
}

void setMode(Mode mode) {
    std::lock_guard<std::mutex> g(state().m);
    state().mode = mode;
}

Mode mode() {
    std::lock_guard<std::mutex> g(state().m);
    return state().mode;
}

void setSandboxPolicy(const SandboxPolicy& policy) {
    std::lock_guard<std::mutex> g(state().m);
    state().policy = policy;
}

void scriptCreate(OSStatus status) {
    std::lock_guard<std::mutex> g(state().m);
    state().createScript.push_back(status);
}

void scriptCommands(std::vector<OSStatus> statuses, OSStatus then) {
    std::lock_guard<std::mutex> g(state().m);
    // Replaces what was left of an earlier script, whereas scriptCreate adds to the end of its
    // queue.
    state().commandScript.assign(statuses.begin(), statuses.end());
    state().commandsThen = then;
}

std::vector<Command> commands() {
    std::lock_guard<std::mutex> g(state().m);
    return state().commands;
}

std::vector<AuthorizationEvent> authorizations() {
    std::lock_guard<std::mutex> g(state().m);
    return state().events;
}

std::string describe(const Command& c) {
    std::string out = c.tool;
    // For reading, not for a shell: quotes inside an argument are not escaped. Arguments -f and /a
    // b of /bin/rm give /bin/rm -f "/a b".
    for (const std::string& a : c.arguments)
        out += " " + (a.find(' ') != std::string::npos ? "\"" + a + "\"" : a);
    return out;
}

}  // namespace sim::security
