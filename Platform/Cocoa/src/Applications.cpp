// Application processes: each task's application state, the events posted
// to its main thread, snapshots of its windows, and the launch of an
// application bundle's main on a main thread of its own.
#include <CoreFoundation/CFBundle.h>
#include <sim/CoreFoundationSim.h>
#include <sim/PlugIns.h>
#include <sim/Task.h>
#include <syslog.h>

#include <map>
#include <thread>

#include "CocoaState.h"

namespace sim::cocoa {

// One lock for the models of all tasks. It is not recursive: code that holds it must not call a
// setter or stringValue().
std::mutex& modelLock() {
    static std::mutex* m = new std::mutex;  // never destroyed: threads may outlive main
    return *m;
}

namespace {

// Maps each task to its state. This mutex guards the map alone; the shared pointers let a thread
// go on using a state after forgetState has dropped it.
struct Registry {
    std::mutex m;
    std::map<task_t, std::shared_ptr<AppState>> states;
};
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

NSWindow* windowTitled(NSApplication* app, const std::string& title) {
    for (NSWindow* w : app->windows())
        if (w->title() == title) return w;
    return nullptr;
}

// The application object and its event source go; on the main thread, in the task.
void releaseApplication(AppState& state) {
    if (state.events) {
        if (state.loop) CFRunLoopRemoveSource(state.loop, state.events, kCFRunLoopDefaultMode);
        // A post on another thread may still hold a reference to the source; once invalidated,
        // signalling it no longer runs the callback.
        CFRunLoopSourceInvalidate(state.events);
        CFRelease(state.events);
        state.events = nullptr;
    }
    if (state.app) {
        NSApplication* app = state.app;
        state.app = nullptr;
        app->release();
    }
    state.loop = nullptr;
}

}  // namespace

// Finds or makes the state under one lock, so two threads asking at once get the same one. Queries
// pass false, so that asking about a task does not register it.
std::shared_ptr<AppState> stateOf(task_t task, bool create) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    auto it = r.states.find(task);
    if (it != r.states.end()) return it->second;
    if (!create) return nullptr;
    auto state = std::make_shared<AppState>();
    state->task = task;
    r.states.emplace(task, state);
    return state;
}

void forgetState(task_t task) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    r.states.erase(task);
}

// Runs queued work in order until the queue is empty, including what the work itself posts. A
// terminate: does not cut this short: events queued behind it still run in the same call.
void runEvents(AppState& state) {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> g(state.m);
            if (state.queue.empty()) return;
            // Moved out so that the work runs without the lock; it may then call postToApplication
            // itself.
            work = std::move(state.queue.front());
            state.queue.pop_front();
        }
        NSAutoreleasePool pool;
        try {
            work();
        } catch (const NSException& e) {
            syslog(LOG_ERR, "*** %s: %s", e.name().c_str(), e.reason().c_str());
        }
    }
}

// The caller holds the model lock. The result is a full copy and stays usable after the lock is
// dropped.
WindowSnapshot snapshotLocked(const NSWindow& window) {
    WindowSnapshot s;
    s.title = window.title();
    s.contentRect = window.contentRect();
    s.visible = window.isVisible();
    for (const NSView* v : window.subviews()) {
        ViewSnapshot view;
        view.className = v->className();
        view.identifier = v->identifier();
        view.frame = v->frame();
        view.hidden = v->isHidden();
        if (auto* c = dynamic_cast<const NSControl*>(v)) {
            view.enabled = c->isEnabled();
            // text() rather than stringValue(), which would take the model lock again and hang.
            view.text = c->text();
            view.alignment = c->alignment();
        }
        s.views.push_back(std::move(view));
    }
    return s;
}

void refreshDisplay(AppState& state) {
    if (!state.display || !state.app) return;
    // A copy of the list, because show() may lead back into the model and add or remove windows
    // during the loop.
    std::vector<NSWindow*> windows = state.app->windows();
    for (NSWindow* w : windows) {
        // The mark is taken before the snapshot. A change in between is then shown twice at worst;
        // the other order could lose it.
        if (!w->takeChanged()) continue;
        WindowSnapshot s;
        {
            std::lock_guard<std::mutex> g(modelLock());
            s = snapshotLocked(*w);
        }
        // Called without the model lock, so the display can pass events back to the model from
        // here.
        state.display->show(s);
    }
    state.display->pump();
}

}  // namespace sim::cocoa

namespace sim {

using cocoa::AppState;
using cocoa::stateOf;

// The pointer leads into this snapshot's own list, so it lasts only as long as the snapshot does.
const ViewSnapshot* WindowSnapshot::view(const std::string& identifier) const {
    for (const ViewSnapshot& v : views)
        if (v.identifier == identifier) return &v;
    return nullptr;
}

bool CocoaDisplay::screenshot(const std::string&, const std::string&, std::string* error) {
    if (error) *error = "this display takes no pictures";
    return false;
}

bool launchApplication(task_t task, const std::string& bundlePath, const std::vector<std::string>& arguments,
                       std::shared_ptr<CocoaDisplay> display, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = bundlePath + ": " + why;
        return false;
    };
    // The launched flag stays set after main returns, so a task whose application has finished
    // needs endApplication before it can launch another.
    if (auto existing = stateOf(task, false); existing && (existing->app || existing->launched))
        return fail("the process runs an application already");
    typedef int (*MainFunction)(int, const char**);
    MainFunction entry = nullptr;
    std::string executable;
    {
        TaskScope in(task);
        CFStringRef path = CFStringCreateWithCString(nullptr, bundlePath.c_str(), kCFStringEncodingUTF8);
        CFURLRef url =
            path ? CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, true) : nullptr;
        if (path) CFRelease(path);
        CFBundleRef bundle = url ? CFBundleCreate(nullptr, url) : nullptr;
        if (url) CFRelease(url);
        if (!bundle) return fail("no application bundle there");
        CFTypeRef name = CFBundleGetValueForInfoDictionaryKey(bundle, kCFBundleExecutableKey);
        char text[256] = {};
        if (name && CFGetTypeID(name) == CFStringGetTypeID())
            CFStringGetCString(static_cast<CFStringRef>(name), text, sizeof text, kCFStringEncodingUTF8);
        // Serves only as argv[0]; main itself is looked up through the bundle. A bundle
        // /Applications/Demo.app with the executable name Demo gives
        // /Applications/Demo.app/Contents/MacOS/Demo.
        executable = bundlePath + "/Contents/MacOS/" + text;
        entry = reinterpret_cast<MainFunction>(CFBundleGetFunctionPointerForName(bundle, CFSTR("main")));
        // The process keeps the bundle (and its executable) until it dies.
        CFRelease(bundle);
    }
    if (!entry) return fail("its executable has no main (" + lastBundleLoadError() + ")");

    // The state is made only once main has been found, so a bundle that cannot be loaded leaves
    // none behind.
    auto state = stateOf(task, true);
    state->display = std::move(display);
    {
        std::lock_guard<std::mutex> g(state->m);
        // Set before the thread starts, so events posted right after the launch are queued and a
        // wait does not take the application for one that never ran.
        state->launched = true;
        state->finished = false;
    }
    std::vector<std::string> args;
    args.push_back(executable);
    args.insert(args.end(), arguments.begin(), arguments.end());
    // Announced before the thread exists and taken back by threadStartFailed() if std::thread
    // throws.
    sim::threadStarting();
    try {
        // The thread is detached and outlives this call, so it captures its own copies of the
        // state pointer and the arguments; argv points into that copy.
        std::thread([state, entry, args] {
            sim::threadBegins();
            // Stays 1 when an uncaught NSException ends main.
            int status = 1;
            {
                TaskScope in(state->task);
                std::vector<const char*> argv;
                for (const std::string& a : args) argv.push_back(a.c_str());
                // The terminating null is not counted: two arguments give an argc of 3 and a null
                // argv[3].
                argv.push_back(nullptr);
                try {
                    status = entry(int(args.size()), argv.data());
                } catch (const NSException& e) {
                    syslog(LOG_ERR, "*** Terminating app due to uncaught exception '%s', reason: '%s'",
                           e.name().c_str(), e.reason().c_str());
                }
                // Done on this thread and before finished is set, so whoever waits for the end
                // finds the application object already gone.
                cocoa::releaseApplication(*state);
            }
            {
                std::lock_guard<std::mutex> g(state->m);
                state->finished = true;
                state->status = status;
                state->done.notifyAll();
            }
            sim::threadEnds();
        }).detach();
    } catch (const std::system_error& e) {
        sim::threadStartFailed();
        std::lock_guard<std::mutex> g(state->m);
        // Taken back so that a later launch is not refused.
        state->launched = false;
        return fail(std::string("no main thread: ") + e.what());
    }
    return true;
}

bool applicationRunning(task_t task) {
    auto state = stateOf(task, false);
    if (!state) return false;
    std::lock_guard<std::mutex> g(state->m);
    return state->launched && !state->finished;
}

// True also when the task has no application at all, in which case *status is left alone. After a
// timeout *status is written too, but means nothing until this returns true.
bool waitForApplication(task_t task, uint64_t timeoutNs, int* status) {
    auto state = stateOf(task, false);
    if (!state) return true;
    std::unique_lock<std::mutex> g(state->m);
    // An absolute time, so waking early does not lengthen the wait.
    const uint64_t deadline = Clock::now() + timeoutNs;
    while (state->launched && !state->finished)
        if (!state->done.wait(&g, deadline)) break;
    if (status) *status = state->status;
    return !state->launched || state->finished;
}

bool postToApplication(task_t task, std::function<void()> work) {
    auto state = stateOf(task, false);
    if (!state) return false;
    CFRunLoopSourceRef source;
    {
        std::lock_guard<std::mutex> g(state->m);
        // An application that was not launched but made its object on a caller's thread takes
        // events as well.
        if (state->finished || (!state->launched && !state->app)) return false;
        state->queue.push_back(std::move(work));
        source = state->events;
        // Keeps the source alive between unlocking and signalling, while the main thread may be
        // releasing the application. True from this function means queued, not yet run.
        if (source) CFRetain(source);
    }
    // Without an event source yet, the application object signals it when it is made.
    if (source) {
        signalRunLoopSource(source);
        CFRelease(source);
    }
    return true;
}

bool clickButton(task_t task, const std::string& identifier) {
    // The identifier is copied because the event runs later. The first window with such a button
    // gets the click, and the search ends there even if the button is disabled.
    return postToApplication(task, [identifier] {
        for (NSWindow* w : NSApp->windows())
            if (auto* b = dynamic_cast<NSButton*>(w->viewWithIdentifier(identifier))) {
                b->performClick(nullptr);
                return;
            }
    });
}

bool closeWindow(task_t task) {
    return postToApplication(task, [] {
        for (NSWindow* w : NSApp->windows())
            if (w->isVisible()) {
                // Returns straight after closing, so one event closes one window, the first
                // visible one.
                w->performClose(nullptr);
                return;
            }
    });
}

bool quitApplication(task_t task) {
    return postToApplication(task, [] { NSApp->terminate(nullptr); });
}

std::vector<WindowSnapshot> windows(task_t task) {
    std::vector<WindowSnapshot> out;
    auto state = stateOf(task, false);
    if (!state) return out;
    // Held over all the windows, so the snapshots show one moment. Windows that are not visible
    // are included.
    std::lock_guard<std::mutex> g(cocoa::modelLock());
    if (!state->app) return out;
    for (const NSWindow* w : state->app->windows()) out.push_back(cocoa::snapshotLocked(*w));
    return out;
}

std::optional<WindowSnapshot> firstWindow(task_t task) {
    std::vector<WindowSnapshot> all = windows(task);
    if (all.empty()) return std::nullopt;
    return all.front();
}

void endApplication(task_t task, uint64_t timeoutNs) {
    auto state = stateOf(task, false);
    if (!state) return;
    if (applicationRunning(task)) {
        // The result can be ignored: if the application ended in the meantime, the wait below
        // returns at once.
        quitApplication(task);
        if (!waitForApplication(task, timeoutNs)) {
            // Its thread still runs: the state must stay for it.
            syslog(LOG_ERR, "the application did not end");
            return;
        }
    }
    if (state->app) {
        // An application that ran on the caller's thread.
        TaskScope in(task);
        cocoa::releaseApplication(*state);
    }
    cocoa::forgetState(task);
}

void activateView(const std::string& title, const std::string& identifier) {
    // Acts at once instead of posting, since the display already calls on the main thread. An
    // unknown title, or a view that is no button, is ignored.
    NSWindow* w = cocoa::windowTitled(NSApp, title);
    if (auto* b = w ? dynamic_cast<NSButton*>(w->viewWithIdentifier(identifier)) : nullptr)
        b->performClick(nullptr);
}

void performWindowClose(const std::string& title) {
    if (NSWindow* w = cocoa::windowTitled(NSApp, title)) w->performClose(nullptr);
}

}  // namespace sim
