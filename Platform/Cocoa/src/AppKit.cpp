/*
 * Holds the widget model and drives it from nib to exit. A setter takes the model lock, stores its
 * value and marks the view's window as changed; the main run loop takes that mark on its next turn
 * and hands the display a snapshot. Clicks come back through performClick and sendAction to a
 * target or the delegate. The model lock is one plain mutex that cannot be taken twice by a
 * thread, so handlers, delegates and releases run without it.
 */
#include <AppKit/AppKit.h>

#include <sim/Task.h>
#include <syslog.h>

#include <algorithm>

#include "CocoaState.h"

using sim::cocoa::modelLock;

// ---- views ----

const char* NSView::className() const {
    return "NSView";
}
const char* NSTextField::className() const {
    return "NSTextField";
}
const char* NSButton::className() const {
    return "NSButton";
}

// The caller holds the model lock, since markChanged() takes none. A view outside a window records
// nothing; addSubview marks the window when the view joins it.
void NSView::changed() {
    if (m_window) m_window->markChanged();
}

void NSView::setFrame(NSRect frame) {
    std::lock_guard<std::mutex> g(modelLock());
    m_frame = frame;
    changed();
}

void NSView::setHidden(BOOL hidden) {
    std::lock_guard<std::mutex> g(modelLock());
    m_hidden = hidden != NO;
    changed();
}

void NSControl::setStringValue(NSString* value) {
    // Raised before anything is stored, so the old text stays in place.
    if (!value) NSException::raise(NSInvalidArgumentException, "-[NSControl setStringValue:]: nil argument");
    std::lock_guard<std::mutex> g(modelLock());
    m_text = value->text();
    changed();
}

NSString* NSControl::stringValue() const {
    std::string text;
    {
        // The lock covers only the copy; the new string then belongs to the current autorelease
        // pool, and a caller that keeps it longer must retain it.
        std::lock_guard<std::mutex> g(modelLock());
        text = m_text;
    }
    return static_cast<NSString*>(NSString::create(text)->autorelease());
}

void NSControl::setEnabled(BOOL enabled) {
    std::lock_guard<std::mutex> g(modelLock());
    m_enabled = enabled != NO;
    changed();
}

void NSControl::setAlignment(NSTextAlignment alignment) {
    std::lock_guard<std::mutex> g(modelLock());
    m_alignment = alignment;
    changed();
}

BOOL NSControl::sendAction() {
    if (!m_action) return NO;
    NSObject* target = m_target;
    // A cross-cast: the delegate interface is not an NSObject itself, so a delegate that does not
    // also derive from NSObject gives nullptr here and the action is not sent.
    if (!target) target = dynamic_cast<NSObject*>(NSApp->delegate());
    if (!target) return NO;
    // No lock is held, so the handler may call setters such as setStringValue. YES means that a
    // target was found; an NSAction wrapper still does nothing when the target is of another
    // class.
    m_action.call(target, this);
    return YES;
}

void NSTextField::setBezeled(BOOL bezeled) {
    std::lock_guard<std::mutex> g(modelLock());
    m_bezeled = bezeled != NO;
    changed();
}

void NSButton::performClick(NSObject*) {
    if (!isEnabled() || isHidden()) return;
    sendAction();
}

// ---- windows ----

NSWindow::NSWindow(NSRect contentRect, const std::string& title)
    : m_title(title), m_contentRect(contentRect) {}

NSWindow::~NSWindow() {
    for (NSView* v : m_views) {
        // Someone else may still hold the view. Without this its next setter would mark a window
        // that is gone.
        v->m_window = nullptr;
        v->release();
    }
}

void NSWindow::setTitle(NSString* title) {
    if (!title) NSException::raise(NSInvalidArgumentException, "-[NSWindow setTitle:]: nil argument");
    std::lock_guard<std::mutex> g(modelLock());
    m_title = title->text();
    m_changed = true;
}

void NSWindow::addSubview(NSView* view) {
    if (!view) return;
    view->retain();
    std::lock_guard<std::mutex> g(modelLock());
    view->m_window = this;
    m_views.push_back(view);
    m_changed = true;
}

// Views are searched in the order they were added, so of two with the same identifier the first is
// returned.
NSView* NSWindow::viewWithIdentifier(const std::string& identifier) const {
    for (NSView* v : m_views)
        if (v->identifier() == identifier) return v;
    return nullptr;
}

void NSWindow::makeKeyAndOrderFront(NSObject*) {
    std::lock_guard<std::mutex> g(modelLock());
    m_visible = true;
    m_changed = true;
}

void NSWindow::orderOut(NSObject*) {
    std::lock_guard<std::mutex> g(modelLock());
    m_visible = false;
    m_changed = true;
}

// Hides the window and tells the display, but the application keeps the window in its list with
// its reference. Only performClose goes on to ask about ending the application.
void NSWindow::close() {
    if (!isVisible()) return;
    orderOut(nullptr);
    if (auto state = sim::cocoa::stateOf(current_task(), false))
        if (state->display) state->display->closed(m_title);
}

void NSWindow::performClose(NSObject*) {
    if (!isVisible()) return;
    close();
    NSApplication* app = NSApp;
    // Hidden windows count as closed. With two windows shown, closing the first finds the second
    // still visible and returns; closing the second reaches lastWindowClosed().
    for (NSWindow* w : app->windows())
        if (w->isVisible()) return;
    app->lastWindowClosed();
}

bool NSWindow::takeChanged() {
    std::lock_guard<std::mutex> g(modelLock());
    // Read and reset under one lock: a change made after this sets the mark again and is shown on
    // the next turn.
    const bool was = m_changed;
    m_changed = false;
    return was;
}

// ---- the application ----

NSApplication* NSApplication::sharedApplication() {
    auto state = sim::cocoa::stateOf(current_task(), true);
    if (!state->app) {
        state->app = new NSApplication;
        // The main thread is the one that first asks for the application.
        state->loop = CFRunLoopGetCurrent();
        CFRunLoopSourceContext context{};
        // The source carries a bare pointer to the state, so it has to be invalidated before the
        // state goes, as releaseApplication does.
        context.info = state.get();
        context.perform = [](void* info) {
            sim::cocoa::runEvents(*static_cast<sim::cocoa::AppState*>(info));
        };
        state->events = CFRunLoopSourceCreate(nullptr, 0, &context);
        CFRunLoopAddSource(state->loop, state->events, kCFRunLoopDefaultMode);
        std::lock_guard<std::mutex> g(state->m);
        // Work posted before the source existed was queued without a signal; this makes the first
        // turn run it.
        if (!state->queue.empty()) CFRunLoopSourceSignal(state->events);
    }
    return state->app;
}

NSApplication::~NSApplication() {
    for (NSWindow* w : m_windows) w->release();
}

void NSApplication::addWindow(NSWindow* window) {
    if (!window) return;
    window->retain();
    std::lock_guard<std::mutex> g(modelLock());
    m_windows.push_back(window);
}

void NSApplication::removeWindow(NSWindow* window) {
    {
        std::lock_guard<std::mutex> g(modelLock());
        auto it = std::find(m_windows.begin(), m_windows.end(), window);
        if (it == m_windows.end()) return;
        m_windows.erase(it);
    }
    // Released after the lock is dropped, because a last release runs dealloc and destructors,
    // which may reach code that takes the lock. A window not in the list returned earlier and is
    // not released.
    window->release();
}

namespace {

// What Cocoa does with an exception that an event handler lets through: it
// is logged and the run loop goes on.
template <class F>
void guarded(F&& f) {
    // Only NSException stops here; any other C++ exception passes on to the caller.
    try {
        f();
    } catch (const NSException& e) {
        syslog(LOG_ERR, "*** %s: %s", e.name().c_str(), e.reason().c_str());
    }
}

}  // namespace

void NSApplication::finishLaunching() {
    if (m_delegate)
        guarded([&] {
            m_delegate->applicationDidFinishLaunching(
                NSNotification::notificationWithName(NSApplicationDidFinishLaunchingNotification, this));
        });
}

void NSApplication::run() {
    auto state = sim::cocoa::stateOf(current_task(), true);
    m_running = true;
    while (!m_stopRequested) {
        {
            // What launching or the last turn changed is shown before the loop waits.
            NSAutoreleasePool pool;
            guarded([&] { sim::cocoa::refreshDisplay(*state); });
        }
        // Refreshing pumps the display, which may deliver a click or close that calls stop(). No
        // run-loop turn is in progress then, so without this test the loop would go on to wait.
        if (m_stopRequested) break;
        const double interval = state->display ? state->display->pumpInterval() : 0;
        NSAutoreleasePool pool;
        m_inRunLoop = true;
        // Returns after one handled source, so each event's changes are shown before the next
        // wait. A pump interval of 0.02 gives a turn at least every 20 ms; with 0 the limit is
        // 1e10 seconds, over 300 years, in effect until an event or a stop.
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, interval > 0 ? interval : 1e10, true);
        m_inRunLoop = false;
    }
    m_stopRequested = false;
    m_running = false;
}

void NSApplication::stop(NSObject*) {
    m_stopRequested = true;
    // Only a turn in progress needs stopping; a stop left pending would end
    // the thread's next run of its loop at once.
    if (m_inRunLoop) CFRunLoopStop(CFRunLoopGetCurrent());
}

void NSApplication::terminate(NSObject*) {
    if (m_terminating) return;
    // Set before the delegate is told, so a terminate: from within applicationWillTerminate
    // returns at once and the delegate hears of it once.
    m_terminating = true;
    if (m_delegate)
        guarded([&] {
            m_delegate->applicationWillTerminate(
                NSNotification::notificationWithName(NSApplicationWillTerminateNotification, this));
        });
    stop(nullptr);
}

void NSApplication::lastWindowClosed() {
    if (m_delegate && m_delegate->applicationShouldTerminateAfterLastWindowClosed(this)) terminate(nullptr);
}

// ---- the main nib and NSApplicationMain ----

namespace {

NSView* makeView(const NSNibView& d) {
    NSControl* control;
    if (d.kind == NSNibViewKind::Button) {
        control = new NSButton;
    } else {
        auto* field = new NSTextField;
        field->setBezeled(d.kind == NSNibViewKind::TextField ? YES : NO);
        control = field;
    }
    control->init();
    control->setIdentifier(d.identifier);
    control->setFrame(d.frame);
    control->setAlignment(d.alignment);
    // Text that is not valid UTF-8 gives nullptr, which setStringValue would raise on; the control
    // then keeps its empty text.
    if (NSString* text = NSString::stringWithUTF8String(d.text.c_str())) control->setStringValue(text);
    return control;
}

}  // namespace

int NSApplicationMain(int, const char*[], const NSNib& nib) {
    NSAutoreleasePool pool;
    NSApplication* app = NSApplication::sharedApplication();

    auto* window = new NSWindow(nib.contentRect, nib.windowTitle);
    // Runs parallel to nib.views, so views[i] is the view made from nib.views[i]. The window's
    // references keep these pointers valid.
    std::vector<NSView*> views;
    for (const NSNibView& d : nib.views) {
        NSView* v = makeView(d);
        window->addSubview(v);
        views.push_back(v);
        v->release();
    }
    NSObject* owner = nib.makeOwner ? nib.makeOwner() : nullptr;
    if (owner) guarded([&] { owner->init(); });
    // Outlets are connected after init and before awakeFromNib, so the owner's init cannot use
    // them yet.
    for (size_t i = 0; i < nib.views.size() && owner; ++i) {
        const NSNibView& d = nib.views[i];
        if (d.outlet) d.outlet(owner, views[i]);
        if (d.action)
            if (auto* control = dynamic_cast<NSControl*>(views[i])) {
                control->setTarget(owner);
                control->setAction(d.action);
            }
    }
    if (owner) guarded([&] { owner->awakeFromNib(); });
    app->addWindow(window);
    window->release();
    window->makeKeyAndOrderFront(nullptr);

    // The owner may already have called terminate: in init or awakeFromNib. The test is repeated
    // before run() because applicationDidFinishLaunching may do so too.
    if (!app->isTerminating()) app->finishLaunching();
    if (!app->isTerminating()) app->run();

    // The real one exits here; the process's objects go instead.
    app->setDelegate(nullptr);
    // The window goes before the owner, so no button is left with a freed target. Outlets are not
    // retained, so the owner's dealloc must not count on its views.
    app->removeWindow(window);
    if (owner) owner->release();
    return 0;
}
