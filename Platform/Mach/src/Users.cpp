/*
 * Keeps the simulated machine's users, the user each task runs as, and the host directory that
 * stands for the machine's file system. All of it lives in one record behind one mutex. Asking for
 * a task's user creates one when none is recorded, creating a user makes its home folder, and that
 * makes a temporary root if no directory was set. Helpers ending in Locked expect the mutex to be
 * held already. Setting a new root forgets users and task assignments, so it belongs before either
 * is set up.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <sim/Task.h>
#include <sim/Users.h>

namespace fs = std::filesystem;

namespace sim {
namespace {

struct Machine {
    std::mutex m;
    std::string root;
    bool ownRoot = false;  // a temporary root made here, removed at exit
    std::map<int, UserInfo> users;
    std::map<std::string, int> byName;
    int nextUid = 501;
    // task -> (pid, uid); the pid guards against a task address being reused.
    std::map<task_t, std::pair<int, int>> taskUsers;
    // Set once the death observer is registered, so that later calls do not add another.
    bool observing = false;
};
Machine& machine() {
    static Machine* m = new Machine;  // never destroyed: threads may outlive main
    return *m;
}

void removeTemporaryRoot() {
    Machine& m = machine();
    std::lock_guard<std::mutex> g(m.m);
    // setFileRoot clears ownRoot, so a directory supplied by the host is not deleted at exit.
    if (m.ownRoot && !m.root.empty()) {
        std::error_code ec;
        fs::remove_all(m.root, ec);
    }
}

// The folders every machine has.
void populate(const std::string& root) {
    std::error_code ec;
    for (const char* folder : {"Users/Shared", "Library/Preferences", "Applications"})
        fs::create_directories(fs::path(root) / folder, ec);
}

// Caller holds m.m.
const std::string& rootLocked(Machine& m) {
    if (m.root.empty()) {
        // mkdtemp replaces the X characters in place, so it needs this writable string.
        std::string pattern = (fs::temp_directory_path() / "orvex-machine-XXXXXX").string();
        if (char* made = mkdtemp(pattern.data())) {
            m.root = made;
            m.ownRoot = true;
            populate(m.root);
            std::atexit(removeTemporaryRoot);
        } else {
            // ownRoot stays false here: this is the host's shared temporary directory, and the
            // exit handler must not remove it.
            m.root = fs::temp_directory_path().string();
        }
    }
    return m.root;
}

std::string joinLocked(Machine& m, const std::string& machinePath) {
    std::string p = machinePath;
    while (!p.empty() && p.front() == '/') p.erase(p.begin());
    return rootLocked(m) + "/" + p;
}

// A name maps to one uid: asking again for an existing name returns the first uid and creates
// nothing.
int createUserLocked(Machine& m, const std::string& name) {
    auto it = m.byName.find(name);
    if (it != m.byName.end()) return it->second;
    UserInfo u;
    u.uid = m.nextUid++;
    u.name = name;
    u.home = "/Users/" + name;
    // A new home holds no files, only the folders every account has.
    std::error_code ec;
    fs::create_directories(joinLocked(m, u.home + "/Library/Preferences"), ec);
    m.users[u.uid] = u;
    m.byName[name] = u.uid;
    return u.uid;
}

}  // namespace

void setFileRoot(const std::string& hostDirectory) {
    Machine& m = machine();
    std::lock_guard<std::mutex> g(m.m);
    std::error_code ec;
    fs::create_directories(hostDirectory, ec);
    populate(hostDirectory);
    m.root = hostDirectory;
    m.ownRoot = false;
    // Homes belong to the old root's users; the new root starts without them.
    m.users.clear();
    // nextUid is not reset, so a uid from the old root finds no user afterwards instead of naming
    // a new one.
    m.byName.clear();
    m.taskUsers.clear();
}

std::string fileRoot() {
    Machine& m = machine();
    std::lock_guard<std::mutex> g(m.m);
    return rootLocked(m);
}

std::string hostPath(const std::string& machinePath) {
    Machine& m = machine();
    std::lock_guard<std::mutex> g(m.m);
    return joinLocked(m, machinePath);
}

int createUser(const std::string& name) {
    Machine& m = machine();
    std::lock_guard<std::mutex> g(m.m);
    return createUserLocked(m, name);
}

UserInfo userInfo(int uid) {
    Machine& m = machine();
    std::lock_guard<std::mutex> g(m.m);
    auto it = m.users.find(uid);
    return it == m.users.end() ? UserInfo{} : it->second;
}

void setTaskUser(task_t task, int uid) {
    Machine& m = machine();
    bool observe = false;
    {
        std::lock_guard<std::mutex> g(m.m);
        m.taskUsers[task] = {taskPid(task), uid};
        // Decided under the lock so that one caller alone registers the observer. The registration
        // waits until the lock is released, because the observer takes the same mutex.
        observe = !m.observing;
        m.observing = true;
    }
    if (observe)
        addTaskDeathObserver([](task_t dead) {
            Machine& mm = machine();
            std::lock_guard<std::mutex> g(mm.m);
            mm.taskUsers.erase(dead);
        });
}

int taskUser(task_t task) {
    Machine& m = machine();
    int uid;
    {
        std::lock_guard<std::mutex> g(m.m);
        auto it = m.taskUsers.find(task);
        // With (7, 501) stored and the address now held by a task of pid 9, the pids differ, so
        // the old entry is ignored and a new user is made.
        if (it != m.taskUsers.end() && it->second.first == taskPid(task)) return it->second.second;
        uid = createUserLocked(m, "user" + std::to_string(m.nextUid));
    }
    // setTaskUser locks the same non-recursive mutex, so calling it inside the block above would
    // deadlock.
    setTaskUser(task, uid);
    return uid;
}

UserInfo currentUser() {
    return userInfo(taskUser(current_task()));
}

}  // namespace sim
