/*
 * Keeps a table of bundles, plug-in factories and instance counts for each simulated process, and
 * loads bundle executables with the host's dlopen. Creating a bundle reads its Info.plist and
 * stores the object under the caller's pid and path; creating a plug-in then adds the factories
 * and types that plist names. Making an instance looks the factory up in the caller's table, loads
 * its bundle when needed and calls the function found there. A single registry lock guards these
 * tables and the load handles, and the death of a task removes its whole entry.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <CoreFoundation/CFPlugIn.h>
#include <sim/PlugIns.h>
#include <sim/Task.h>
#include <sim/Users.h>

#include "CFRuntime.h"

namespace fs = std::filesystem;

// These definitions get external linkage from the extern declarations in the included headers; a
// const at namespace scope would otherwise be private to its source file.
const CFStringRef kCFBundleIdentifierKey = CFSTR("CFBundleIdentifier");
const CFStringRef kCFBundleExecutableKey = CFSTR("CFBundleExecutable");
const CFStringRef kCFBundleVersionKey = CFSTR("CFBundleVersion");
const CFStringRef kCFPlugInFactoriesKey = CFSTR("CFPlugInFactories");
const CFStringRef kCFPlugInTypesKey = CFSTR("CFPlugInTypes");

namespace {
// Atomic because loadedBundleCopies reads it without the registry lock, and a bundle's destructor
// can lower it outside that lock too.
std::atomic<int> gLoadedCopies{0};
}

struct __CFBundle : __CFObject {
    ~__CFBundle() override {
        // Covers a bundle whose last reference goes while its executable is still loaded. After
        // unload the handle is null, so the image is not closed or counted twice.
        if (handle) {
            dlclose(handle);
            --gLoadedCopies;
        }
        if (info) CFRelease(info);
    }
    CFTypeID typeID() const override { return kCFTypeIDBundle; }
    std::string describe() const override { return "<CFBundle " + path + ">"; }
    std::string path;  // machine path of the bundle folder
    // The owning process, recorded at creation; load puts it into the name of the temporary copy.
    int pid = 0;
    // Owned by the bundle and released in the destructor. CFBundleCreate makes no bundle without
    // one, so the other functions read it unchecked.
    CFDictionaryRef info = nullptr;
    void* handle = nullptr;  // this process's private copy of the executable
};

namespace {

// One way to make instances: either a bundle with the name of an exported function, or a direct
// function pointer with no bundle.
struct Factory {
    // Being the constant object for its bytes, it can be compared by pointer and is not released
    // here.
    CFUUIDRef uuid;                // constant
    CFBundleRef bundle = nullptr;  // null for a registered function
    std::string function;
    CFPlugInFactoryFunction direct = nullptr;
    // Constant UUIDs of the types this factory may be asked for. Registering a plug-in again can
    // repeat an entry, which changes no lookup result.
    std::vector<CFUUIDRef> types;
};

struct Process {
    std::map<std::string, CFBundleRef> bundles;  // by path, one reference each
    std::vector<Factory> factories;
    // Keyed by pointer, so a UUID must go through constantUUID before it is used as a key.
    std::map<CFUUIDRef, int> instances;
};

struct Registry {
    // Loading also needs the recursion: dlopen runs the image's initialisers on this thread while
    // the lock is held, and they may call back into these functions.
    std::recursive_mutex m;  // factories may create instances of other factories
    std::map<int, Process> processes;
    // Shared by all processes and overwritten by the next failure; a successful load does not
    // clear it.
    std::string lastError;
    bool observing = false;
};
Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: threads may outlive main
    return *r;
}

// Picks the table entry for the calling task, so the same call made from two tasks works on
// different bundles and factories.
int currentPid() {
    return sim::taskPid(current_task());
}

// Gives an empty string for null, for an object that is not a string, and for text that does not
// fit the buffer: up to 1023 UTF-8 bytes plus the terminator. Callers treat empty as missing.
std::string textOf(CFTypeRef s) {
    if (!s || CFGetTypeID(s) != CFStringGetTypeID()) return {};
    char buffer[1024];
    return CFStringGetCString(static_cast<CFStringRef>(s), buffer, sizeof buffer, kCFStringEncodingUTF8)
               ? buffer
               : "";
}

// Equal bytes give the same constant object, which CoreFoundation keeps for good. That is what
// makes pointer comparison and pointer map keys work, and why the result must not be released.
CFUUIDRef constantUUID(CFUUIDRef u) {
    const CFUUIDBytes b = CFUUIDGetUUIDBytes(u);
    return CFUUIDGetConstantUUIDWithBytes(nullptr, b.byte0, b.byte1, b.byte2, b.byte3, b.byte4, b.byte5,
                                          b.byte6, b.byte7, b.byte8, b.byte9, b.byte10, b.byte11, b.byte12,
                                          b.byte13, b.byte14, b.byte15);
}

CFUUIDRef uuidFromText(CFTypeRef text) {
    if (!text || CFGetTypeID(text) != CFStringGetTypeID()) return nullptr;
    CFUUIDRef u = CFUUIDCreateFromString(nullptr, static_cast<CFStringRef>(text));
    if (!u) return nullptr;
    CFUUIDRef c = constantUUID(u);
    // The parsed UUID was only needed for its bytes; the constant one lives on by itself.
    CFRelease(u);
    return c;
}

// Returns a dictionary the caller must release, or null when the file cannot be opened, does not
// parse or has something other than a dictionary at its top.
CFDictionaryRef readInfo(const std::string& path) {
    std::ifstream in(sim::hostPath(path + "/Contents/Info.plist"), std::ios::binary);
    if (!in) return nullptr;
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CFDataRef data =
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), CFIndex(bytes.size()));
    CFPropertyListRef plist =
        CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    if (plist && CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
        CFRelease(plist);
        return nullptr;
    }
    return static_cast<CFDictionaryRef>(plist);
}

// Registers the death observer once for the whole registry, not once per process. The caller must
// hold the lock, which protects the flag.
void watchTasks(Registry& r) {
    if (r.observing) return;
    r.observing = true;
    sim::addTaskDeathObserver([](task_t t) { sim::unloadBundles(t); });
}

// Caller holds the registry lock.
bool load(Registry& r, CFBundleRef b) {
    // Loading is idempotent: a second call keeps the handle and makes no further copy, so a single
    // unload undoes any number of loads.
    if (b->handle) return true;
    const std::string exe = textOf(CFDictionaryGetValue(b->info, kCFBundleExecutableKey));
    // The name must be a plain file name, since a slash could lead out of Contents/MacOS.
    if (exe.empty() || exe.find('/') != std::string::npos) {
        r.lastError = b->path + ": no executable named";
        return false;
    }
    // A copy of the file, so the loader makes a new image (own globals)
    // instead of handing back the one another process has.
    std::error_code ec;
    const fs::path source = sim::hostPath(b->path + "/Contents/MacOS/" + exe);
    std::string pattern =
        (fs::temp_directory_path() / ("orvex-" + std::to_string(b->pid) + "-XXXXXX")).string();
    // mkstemp replaces the X's in place, so from here on pattern holds the real path of a new,
    // empty file. Only the name is needed, so the descriptor is closed at once.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        r.lastError = "cannot make a copy of " + source.string();
        return false;
    }
    ::close(fd);
    // Overwriting must be allowed because mkstemp has already created the target.
    fs::copy_file(source, pattern, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        fs::remove(pattern, ec);
        r.lastError = "cannot copy " + source.string();
        return false;
    }
    // RTLD_NOW makes an unresolved symbol fail here instead of at its first call. RTLD_LOCAL keeps
    // the image's symbols from serving other images, so they are reached through dlsym on this
    // handle.
    b->handle = dlopen(pattern.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!b->handle) {
        const char* why = dlerror();
        r.lastError = why ? why : "dlopen failed";
    } else {
        ++gLoadedCopies;
    }
    fs::remove(pattern, ec);  // the mapping stays
    return b->handle != nullptr;
}

// Caller holds the registry lock. Function pointers obtained from this copy are dead afterwards; a
// later load starts again with fresh globals.
void unload(CFBundleRef b) {
    if (!b->handle) return;
    dlclose(b->handle);
    b->handle = nullptr;
    --gLoadedCopies;
}

// Works in two passes, as types are attached to factory entries that must exist first. With a type
// T listing factories F1 and F2, both entries get T if both belong to this bundle. Malformed
// entries are skipped one by one. Caller holds the registry lock.
void registerFactories(Process& p, CFBundleRef b) {
    auto factories = static_cast<CFDictionaryRef>(CFDictionaryGetValue(b->info, kCFPlugInFactoriesKey));
    auto types = static_cast<CFDictionaryRef>(CFDictionaryGetValue(b->info, kCFPlugInTypesKey));
    if (!factories || CFGetTypeID(factories) != CFDictionaryGetTypeID()) return;
    std::vector<const void*> keys(size_t(CFDictionaryGetCount(factories))), values(keys.size());
    CFDictionaryGetKeysAndValues(factories, keys.data(), values.data());
    for (size_t i = 0; i < keys.size(); ++i) {
        CFUUIDRef id = uuidFromText(keys[i]);
        const std::string function = textOf(values[i]);
        if (!id || function.empty()) continue;
        // The first registration of a factory UUID wins, whether it came from another bundle, a
        // direct function or an earlier call for this same bundle.
        bool known = false;
        for (auto& f : p.factories) known = known || f.uuid == id;
        if (known) continue;
        Factory f{id, b, function, nullptr, {}};
        p.factories.push_back(f);
    }
    if (!types || CFGetTypeID(types) != CFDictionaryGetTypeID()) return;
    keys.assign(size_t(CFDictionaryGetCount(types)), nullptr);
    values.assign(keys.size(), nullptr);
    CFDictionaryGetKeysAndValues(types, keys.data(), values.data());
    for (size_t i = 0; i < keys.size(); ++i) {
        CFUUIDRef type = uuidFromText(keys[i]);
        auto list = static_cast<CFArrayRef>(values[i]);
        if (!type || !list || CFGetTypeID(list) != CFArrayGetTypeID()) continue;
        for (CFIndex k = 0; k < CFArrayGetCount(list); ++k) {
            // An unreadable UUID gives null, which matches no entry. The bundle test below keeps a
            // plist from adding types to a factory that another bundle registered.
            CFUUIDRef id = uuidFromText(CFArrayGetValueAtIndex(list, k));
            for (auto& f : p.factories)
                if (f.uuid == id && f.bundle == b) f.types.push_back(type);
        }
    }
}

}  // namespace

CFTypeID CFBundleGetTypeID(void) {
    return kCFTypeIDBundle;
}
// A plug-in is the same object as its bundle, so both share one type ID.
CFTypeID CFPlugInGetTypeID(void) {
    return kCFTypeIDBundle;
}

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
    CFStringRef pathString = bundleURL ? CFURLCopyFileSystemPath(bundleURL, kCFURLPOSIXPathStyle) : nullptr;
    if (!pathString) return nullptr;
    const std::string path = textOf(pathString);
    CFRelease(pathString);
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.m);
    watchTasks(r);
    Process& p = r.processes[currentPid()];
    auto it = p.bundles.find(path);
    // The table keeps its own reference, so each caller gets an extra one to release. A cached
    // bundle is returned without reading Info.plist again.
    if (it != p.bundles.end()) return static_cast<CFBundleRef>(const_cast<void*>(CFRetain(it->second)));
    CFDictionaryRef info = readInfo(path);
    if (!info) return nullptr;
    auto* b = new __CFBundle;
    b->path = path;
    b->pid = currentPid();
    b->info = info;
    // The table takes over the reference the new object starts with; the retain below makes the
    // caller's.
    p.bundles[path] = b;
    return static_cast<CFBundleRef>(const_cast<void*>(CFRetain(b)));
}

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.m);
    auto it = r.processes.find(currentPid());
    // Uses find rather than indexing, so a mere question does not create an entry for the process.
    if (it == r.processes.end()) return nullptr;
    for (auto& [path, b] : it->second.bundles)
        if (CFEqual(CFDictionaryGetValue(b->info, kCFBundleIdentifierKey), bundleID)) return b;
    return nullptr;
}

CFStringRef CFBundleGetIdentifier(CFBundleRef b) {
    return b ? static_cast<CFStringRef>(CFDictionaryGetValue(b->info, kCFBundleIdentifierKey)) : nullptr;
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef b) {
    return b ? b->info : nullptr;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef b, CFStringRef key) {
    return b ? CFDictionaryGetValue(b->info, key) : nullptr;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef b) {
    if (!b) return nullptr;
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(b->path.c_str()),
                                                   CFIndex(b->path.size()), true);
}

// Builds the URL from the plist alone, without checking that the file exists.
CFURLRef CFBundleCopyExecutableURL(CFBundleRef b) {
    if (!b) return nullptr;
    const std::string exe = textOf(CFDictionaryGetValue(b->info, kCFBundleExecutableKey));
    if (exe.empty()) return nullptr;
    const std::string p = b->path + "/Contents/MacOS/" + exe;
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(p.c_str()),
                                                   CFIndex(p.size()), false);
}

Boolean CFBundleLoadExecutable(CFBundleRef b) {
    if (!b) return false;
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.m);
    return load(r, b);
}

Boolean CFBundleIsExecutableLoaded(CFBundleRef b) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.m);
    return b && b->handle;
}

void CFBundleUnloadExecutable(CFBundleRef b) {
    if (!b) return;
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.m);
    unload(b);
}

void* CFBundleGetFunctionPointerForName(CFBundleRef b, CFStringRef functionName) {
    const std::string name = textOf(functionName);
    if (!b || name.empty()) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.m);
    // The executable stays loaded even when the symbol is not found. A pointer returned here is
    // good until the bundle is unloaded.
    if (!load(r, b)) return nullptr;
    return dlsym(b->handle, name.c_str());
}

// Only checks that the plist has the factories key; it registers nothing, which is the work of
// CFPlugInCreate.
CFPlugInRef CFBundleGetPlugIn(CFBundleRef b) {
    return b && CFDictionaryGetValue(b->info, kCFPlugInFactoriesKey) ? b : nullptr;
}

CFPlugInRef CFPlugInCreate(CFAllocatorRef allocator, CFURLRef plugInURL) {
    CFBundleRef b = CFBundleCreate(allocator, plugInURL);
    if (!b) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.m);
    // Runs on every call, even for a bundle already in the table, because plain CFBundleCreate
    // does not register factories.
    registerFactories(r.processes[currentPid()], b);
    return b;
}

CFBundleRef CFPlugInGetBundle(CFPlugInRef plugIn) {
    return plugIn;
}

// Returns a new array that the caller releases, empty when nothing matches or the type is null. A
// null plug-in means no filter.
static CFArrayRef findFactories(CFUUIDRef typeUUID, CFPlugInRef only) {
    CFMutableArrayRef out = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    if (!typeUUID) return out;
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.m);
    for (auto& f : r.processes[currentPid()].factories) {
        if (only && f.bundle != only) continue;
        for (CFUUIDRef t : f.types)
            if (CFEqual(t, typeUUID)) {
                CFArrayAppendValue(out, f.uuid);
                // Stops at the first match so that a factory holding the type twice is listed
                // once.
                break;
            }
    }
    return out;
}

CFArrayRef CFPlugInFindFactoriesForPlugInType(CFUUIDRef typeUUID) {
    return findFactories(typeUUID, nullptr);
}

CFArrayRef CFPlugInFindFactoriesForPlugInTypeInPlugIn(CFUUIDRef typeUUID, CFPlugInRef plugIn) {
    // Null is refused here because findFactories would take it as a search through all plug-ins.
    return plugIn ? findFactories(typeUUID, plugIn) : nullptr;
}

void* CFPlugInInstanceCreate(CFAllocatorRef allocator, CFUUIDRef factoryUUID, CFUUIDRef typeUUID) {
    if (!factoryUUID || !typeUUID) return nullptr;
    CFPlugInFactoryFunction function = nullptr;
    {
        Registry& r = registry();
        std::lock_guard<std::recursive_mutex> g(r.m);
        for (auto& f : r.processes[currentPid()].factories) {
            if (!CFEqual(f.uuid, factoryUUID)) continue;
            bool makesType = false;
            for (CFUUIDRef t : f.types) makesType = makesType || CFEqual(t, typeUUID);
            // Decided before loading, so asking for a type the factory does not make never brings
            // in the executable.
            if (!makesType) return nullptr;
            if (f.direct) {
                // A direct function needs no bundle and no load. Otherwise a failed load leaves
                // function null, with the reason already in lastError.
                function = f.direct;
            } else if (load(r, f.bundle)) {
                function =
                    reinterpret_cast<CFPlugInFactoryFunction>(dlsym(f.bundle->handle, f.function.c_str()));
                if (!function) r.lastError = f.bundle->path + ": no factory function " + f.function;
            }
            break;
        }
    }
    // Called without the registry's lock: the factory may call back into it.
    return function ? function(allocator, typeUUID) : nullptr;
}

Boolean CFPlugInRegisterFactoryFunction(CFUUIDRef factoryUUID, CFPlugInFactoryFunction func) {
    if (!factoryUUID || !func) return false;
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.m);
    auto& factories = r.processes[currentPid()].factories;
    for (auto& f : factories)
        if (CFEqual(f.uuid, factoryUUID)) return false;
    // Starts without types, so CFPlugInInstanceCreate refuses this factory until
    // CFPlugInRegisterPlugInType adds one.
    factories.push_back(Factory{constantUUID(factoryUUID), nullptr, {}, func, {}});
    return true;
}

Boolean CFPlugInRegisterPlugInType(CFUUIDRef factoryUUID, CFUUIDRef typeUUID) {
    if (!factoryUUID || !typeUUID) return false;
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.m);
    for (auto& f : r.processes[currentPid()].factories)
        if (CFEqual(f.uuid, factoryUUID)) {
            f.types.push_back(constantUUID(typeUUID));
            return true;
        }
    return false;
}

void CFPlugInAddInstanceForFactory(CFUUIDRef factoryID) {
    if (!factoryID) return;
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.m);
    // Indexing creates a missing count at zero, so the factory need not be registered.
    ++r.processes[currentPid()].instances[constantUUID(factoryID)];
}

void CFPlugInRemoveInstanceForFactory(CFUUIDRef factoryID) {
    if (!factoryID) return;
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.m);
    int& n = r.processes[currentPid()].instances[constantUUID(factoryID)];
    // The count stops at zero, so a surplus removal does not cancel a later add.
    if (n > 0) --n;
}

namespace sim {

// The last part of hostBundlePath must be the bundle's own name: /build/X.bundle installed in
// /Library/Audio/Plug-Ins/HAL becomes /Library/Audio/Plug-Ins/HAL/X.bundle.
std::string installBundle(const std::string& hostBundlePath, const std::string& machineFolder) {
    const fs::path source(hostBundlePath);
    const std::string machinePath = machineFolder + "/" + source.filename().string();
    std::error_code ec;
    const fs::path target = hostPath(machinePath);
    fs::create_directories(target.parent_path(), ec);
    // The old install goes first, since the copy below reports an error on files that already
    // exist and would leave stale ones behind.
    fs::remove_all(target, ec);
    fs::copy(source, target, fs::copy_options::recursive, ec);
    // Each call above overwrites ec, so this reports the result of the copy.
    return ec ? std::string() : machinePath;
}

int loadedBundleCopies() {
    return gLoadedCopies.load();
}

int plugInInstanceCount(CFUUIDRef factoryID) {
    if (!factoryID) return 0;
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.m);
    auto& instances = r.processes[currentPid()].instances;
    auto it = instances.find(constantUUID(factoryID));
    return it == instances.end() ? 0 : it->second;
}

std::string lastBundleLoadError() {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.m);
    return r.lastError;
}

void unloadBundles(task_t task) {
    Process gone;
    {
        Registry& r = registry();
        std::lock_guard<std::recursive_mutex> g(r.m);
        auto it = r.processes.find(taskPid(task));
        if (it == r.processes.end()) return;
        // Taking the entry out of the table makes the process unknown at once; its factories,
        // types and counts go with it, and a later process with the same pid starts empty.
        gone = std::move(it->second);
        r.processes.erase(it);
        // Executables are closed explicitly because a reference held elsewhere may keep the bundle
        // object alive beyond the release below.
        for (auto& [path, b] : gone.bundles) unload(b);
    }
    // Drops the table's references after the lock is released.
    for (auto& [path, b] : gone.bundles) CFRelease(b);
}

}  // namespace sim
