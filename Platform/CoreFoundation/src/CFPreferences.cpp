// Preferences domains as property-list files under the users' homes, with a
// view of each domain per process.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "CFRuntime.h"
#include <sim/Task.h>
#include <sim/Users.h>

namespace fs = std::filesystem;

// These constants are markers, not names: domainPath recognises them by their text and turns them
// into a folder, a file name or the name of the running task.
const CFStringRef kCFPreferencesCurrentUser = CFSTR("kCFPreferencesCurrentUser");
const CFStringRef kCFPreferencesAnyUser = CFSTR("kCFPreferencesAnyUser");
const CFStringRef kCFPreferencesCurrentHost = CFSTR("kCFPreferencesCurrentHost");
const CFStringRef kCFPreferencesAnyHost = CFSTR("kCFPreferencesAnyHost");
const CFStringRef kCFPreferencesCurrentApplication = CFSTR("kCFPreferencesCurrentApplication");

namespace {

// Null, an object that is not a string, and a string without a direct UTF-8 pointer all give empty
// text, which the callers take as an invalid argument.
std::string textOf(CFStringRef s) {
    if (!s || CFGetTypeID(s) != CFStringGetTypeID()) return {};
    const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
    return p ? p : "";
}

// Owns one reference to a CF object, so that the maps below release their values by themselves.
// The constructor from a CFTypeRef takes over a reference the caller already has and does not
// retain; copying does retain.
struct Held {
    CFTypeRef cf = nullptr;
    Held() = default;
    explicit Held(CFTypeRef c) : cf(c) {}
    Held(const Held& o) : cf(o.cf ? CFRetain(o.cf) : nullptr) {}
    Held& operator=(const Held& o) {
        // The copy retains the new object first, and after the swap its destructor releases the
        // old one, so assigning a Held to itself is harmless.
        Held copy(o);
        std::swap(cf, copy.cf);
        return *this;
    }
    ~Held() {
        if (cf) CFRelease(cf);
    }
};

// One process's view of one domain file.
struct View {
    // Set once the file has been read. An empty map alone could not tell an empty domain from one
    // not yet read.
    bool loaded = false;
    std::map<std::string, Held> values;
    std::map<std::string, std::optional<Held>> pending;  // empty optional: removed
};

struct Store {
    std::mutex m;                                       // also serialises the read-modify-write of the files
    // The pid in the key gives each process its own view, so a change one process has not
    // synchronised is invisible to the others.
    std::map<std::pair<int, std::string>, View> views;  // (pid, machine path)
};
void processDied(task_t task);

Store& store() {
    static Store* s = [] {
        auto* made = new Store;  // never destroyed: threads may outlive main
        // Registered together with the creation of the store, so it happens exactly once and
        // before any view can exist.
        sim::addTaskDeathObserver(processDied);
        return made;
    }();
    return *s;
}

// A process's views go with it (what it had not synchronised is lost, as
// with a process that exits).
void processDied(task_t task) {
    const int pid = sim::taskPid(task);
    // Declared outside the locked block so that the views, and the CF objects they hold, are
    // released after the mutex is free again.
    std::map<std::pair<int, std::string>, View> gone;
    {
        Store& s = store();
        std::lock_guard<std::mutex> g(s.m);
        for (auto it = s.views.begin(); it != s.views.end();) {
            if (it->first.first == pid) {
                // The iterator is advanced before its node is taken out, so the loop can go on
                // from it. The node moves over without copying its values.
                gone.insert(s.views.extract(it++));
            } else {
                ++it;
            }
        }
    }
}

int currentPid() {
    return sim::taskPid(current_task());
}

// The domain's file, or empty for arguments that name none.
std::string domainPath(CFStringRef application, CFStringRef user, CFStringRef host) {
    std::string app = textOf(application);
    if (application == kCFPreferencesCurrentApplication ||
        CFEqual(application, kCFPreferencesCurrentApplication))
        app = sim::taskName(current_task());
    // The name becomes part of a file name, so a slash, which would lead to another folder, makes
    // the domain invalid.
    if (app.empty() || app.find('/') != std::string::npos) return {};
    std::string base;
    if (CFEqual(user, kCFPreferencesCurrentUser))
        base = sim::currentUser().home + "/Library/Preferences";
    else if (CFEqual(user, kCFPreferencesAnyUser))
        base = "/Library/Preferences";
    else if (!textOf(user).empty() && textOf(user).find('/') == std::string::npos)
        base = "/Users/" + textOf(user) + "/Library/Preferences";
    else
        return {};
    // For example, application com.example.app with any user and any host gives
    // /Library/Preferences/com.example.app.plist. The current host has its own file in the ByHost
    // subfolder, and another host value names no domain.
    if (CFEqual(host, kCFPreferencesAnyHost)) return base + "/" + app + ".plist";
    if (CFEqual(host, kCFPreferencesCurrentHost)) return base + "/ByHost/" + app + ".orvex-sim.plist";
    return {};
}

// Returns the domain's values, each with a reference of its own. A missing file, one that does not
// parse and one whose top level is not a dictionary all give an empty map.
std::map<std::string, Held> readFile(const std::string& path) {
    std::map<std::string, Held> out;
    std::ifstream in(sim::hostPath(path), std::ios::binary);
    if (!in) return out;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CFDataRef data =
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), CFIndex(bytes.size()));
    CFPropertyListRef plist =
        CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    if (!plist) return out;  // an unreadable file counts as an empty domain
    if (CFGetTypeID(plist) == CFDictionaryGetTypeID()) {
        auto d = static_cast<CFDictionaryRef>(plist);
        // The second vector takes its size from the first, which is declared before it. Both need
        // the full count because CFDictionaryGetKeysAndValues does not check the room.
        std::vector<const void*> keys(size_t(CFDictionaryGetCount(d))), values(keys.size());
        CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
        for (size_t i = 0; i < keys.size(); ++i)
            out[textOf(static_cast<CFStringRef>(keys[i]))] = Held(CFRetain(values[i]));
    }
    CFRelease(plist);
    return out;
}

// Writes the whole domain, replacing the file, so values must hold all keys that are to remain and
// not just the changed ones.
bool writeFile(const std::string& path, const std::map<std::string, Held>& values) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    for (auto& [key, value] : values) {
        CFStringRef k = CFStringCreateWithCString(nullptr, key.c_str(), kCFStringEncodingUTF8);
        CFDictionarySetValue(d, k, value.cf);
        // The dictionary has retained the key, so the reference from its creation is given back
        // here.
        CFRelease(k);
    }
    CFDataRef data = CFPropertyListCreateData(nullptr, d, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    CFRelease(d);
    if (!data) return false;
    const fs::path host = sim::hostPath(path);
    std::error_code ec;
    fs::create_directories(host.parent_path(), ec);
    // Written beside and renamed, so a reader never sees half a file.
    const fs::path temporary = host.string() + ".new";
    bool ok;
    {
        // The enclosing block ends the stream, which flushes and closes the file before it is
        // renamed.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                  std::streamsize(CFDataGetLength(data)));
        ok = bool(out);
    }
    CFRelease(data);
    if (ok) fs::rename(temporary, host, ec);
    return ok && !ec;
}

// Caller holds the store's lock.
View& viewOf(const std::string& path) {
    // Creates an empty view on first use. The reference is valid only while the lock is held,
    // since the death of the process removes the view.
    View& v = store().views[{currentPid(), path}];
    if (!v.loaded) {
        v.values = readFile(path);
        v.loaded = true;
    }
    return v;
}

}  // namespace

CFPropertyListRef CFPreferencesCopyValue(CFStringRef key, CFStringRef applicationID, CFStringRef userName,
                                         CFStringRef hostName) {
    const std::string path = domainPath(applicationID, userName, hostName);
    const std::string k = textOf(key);
    if (path.empty() || k.empty()) return nullptr;
    // Held until the copy below is made, because found is a borrowed pointer into the view.
    std::lock_guard<std::mutex> g(store().m);
    View& v = viewOf(path);
    CFTypeRef found = nullptr;
    auto p = v.pending.find(k);
    // A pending change hides the loaded value. One that stands for a removal gives null even
    // though the file still has the key.
    if (p != v.pending.end()) {
        found = p->second ? p->second->cf : nullptr;
    } else {
        auto it = v.values.find(k);
        if (it != v.values.end()) found = it->second.cf;
    }
    return found ? CFPropertyListCreateDeepCopy(nullptr, found, kCFPropertyListImmutable) : nullptr;
}

void CFPreferencesSetValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID,
                           CFStringRef userName, CFStringRef hostName) {
    const std::string path = domainPath(applicationID, userName, hostName);
    const std::string k = textOf(key);
    if (path.empty() || k.empty()) return;
    // A deep copy detaches the stored value from the caller's object, which may be changed
    // afterwards. It is made before the lock is taken, and its reference passes to the Held below.
    CFTypeRef copy = value ? CFPropertyListCreateDeepCopy(nullptr, value, kCFPropertyListImmutable) : nullptr;
    if (value && !copy) return;  // not a property list: nothing is stored
    std::lock_guard<std::mutex> g(store().m);
    View& v = viewOf(path);
    if (copy)
        v.pending[k] = Held(copy);
    else
        v.pending[k] = std::nullopt;
}

Boolean CFPreferencesSynchronize(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName) {
    const std::string path = domainPath(applicationID, userName, hostName);
    if (path.empty()) return false;
    std::lock_guard<std::mutex> g(store().m);
    View& v = store().views[{currentPid(), path}];
    // The file is read again and only this process's pending changes are laid over it, so keys
    // other processes wrote are kept. If the view was loaded with a=1, b=2, another process has
    // since written b=3 and a=5 is pending here, the result is a=5, b=3.
    std::map<std::string, Held> values = readFile(path);
    bool ok = true;
    // Without pending changes nothing is written, and the call only refreshes the view from the
    // file.
    if (!v.pending.empty()) {
        for (auto& [k, change] : v.pending) {
            if (change)
                values[k] = *change;
            else
                values.erase(k);
        }
        ok = writeFile(path, values);
    }
    // After a failed write the changes stay pending, so the next call tries them again.
    if (ok) v.pending.clear();
    v.values = std::move(values);
    v.loaded = true;
    return ok;
}

// The three App calls work on one domain only, that of the current user and any host.
CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID) {
    return CFPreferencesCopyValue(key, applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID) {
    CFPreferencesSetValue(key, value, applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

Boolean CFPreferencesAppSynchronize(CFStringRef applicationID) {
    return CFPreferencesSynchronize(applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}
