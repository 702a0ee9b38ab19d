// The Cocoa stand-in's own state: the lock of the widget model and each
// process's application (its object, main run loop, event queue, display and
// the main thread that a launch started).
#pragma once

#include <AppKit/AppKit.h>
#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach_types.h>
#include <sim/Clock.h>
#include <sim/Cocoa.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace sim::cocoa {

// Guards every field of the views and windows that a snapshot reads. Never
// held across a wait or a call out of the model.
std::mutex& modelLock();

struct AppState {
    task_t task = nullptr;
    NSApplication* app = nullptr;
    CFRunLoopRef loop = nullptr;  // the main thread's, once the application object exists
    CFRunLoopSourceRef events = nullptr;
    std::shared_ptr<CocoaDisplay> display;

    std::mutex m;  // guards the fields below
    std::deque<std::function<void()>> queue;
    bool launched = false;
    bool finished = false;
    int status = 0;
    sim::WaitQueue done;
};

// The task's state; made when `create`.
std::shared_ptr<AppState> stateOf(task_t task, bool create);
void forgetState(task_t task);

// Runs the queued events (main thread).
void runEvents(AppState& state);
// Tells the display of every window that changed, then lets it pump (main thread).
void refreshDisplay(AppState& state);

// Under modelLock().
WindowSnapshot snapshotLocked(const NSWindow& window);

}  // namespace sim::cocoa
