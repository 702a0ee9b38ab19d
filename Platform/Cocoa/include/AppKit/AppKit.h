// AppKit of the simulated machine: the application object with its delegate
// and main run loop, windows, text fields and buttons with target and
// action, and the nib that NSApplicationMain loads. The widgets are a model:
// what they hold is what the machine's display shows (sim/Cocoa.h), be it a
// GTK window, a text rendering or nothing, and what tests read.
//
// Threads: everything here belongs to the application's main thread (the
// thread that runs NSApplicationMain); the display and the host read the
// model from other threads only through sim/Cocoa.h.
#pragma once

#include <Foundation/Foundation.h>

#include <functional>
#include <string>
#include <vector>

struct NSPoint {
    double x = 0, y = 0;
};
struct NSSize {
    double width = 0, height = 0;
};
// Origin at the bottom left, as the window's content area counts it.
struct NSRect {
    NSPoint origin;
    NSSize size;
};
inline NSRect NSMakeRect(double x, double y, double width, double height) {
    return NSRect{{x, y}, {width, height}};
}

class NSWindow;
class NSApplication;

// An action: the target's method that takes the sender ("doThis:").
struct NSSelector {
    const char* name = nullptr;
    std::function<void(NSObject* target, NSObject* sender)> call;
    explicit operator bool() const { return bool(call); }
};
template <class Target>
NSSelector NSAction(void (Target::*method)(NSObject* sender), const char* name) {
    return NSSelector{name, [method](NSObject* target, NSObject* sender) {
                          if (auto* t = dynamic_cast<Target*>(target)) (t->*method)(sender);
                      }};
}

enum NSTextAlignment { NSLeftTextAlignment = 0, NSRightTextAlignment = 1, NSCenterTextAlignment = 2 };

class NSResponder : public NSObject {};

class NSView : public NSResponder {
  public:
    NSRect frame() const { return m_frame; }
    void setFrame(NSRect frame);
    void setHidden(BOOL hidden);
    BOOL isHidden() const { return m_hidden ? YES : NO; }
    NSWindow* window() const { return m_window; }
    // The name the window's description gives the view.
    const std::string& identifier() const { return m_identifier; }
    void setIdentifier(const std::string& identifier) { m_identifier = identifier; }
    // "NSTextField", "NSButton"
    virtual const char* className() const;

  protected:
    friend class NSWindow;
    void changed();

    NSRect m_frame;
    bool m_hidden = false;
    NSWindow* m_window = nullptr;
    std::string m_identifier;
};

class NSControl : public NSView {
  public:
    // Raises NSInvalidArgumentException for nullptr, as Cocoa does.
    void setStringValue(NSString* value);
    NSString* stringValue() const;  // autoreleased
    const std::string& text() const { return m_text; }
    void setEnabled(BOOL enabled);
    BOOL isEnabled() const { return m_enabled ? YES : NO; }
    void setAlignment(NSTextAlignment alignment);
    NSTextAlignment alignment() const { return m_alignment; }
    void setTarget(NSObject* target) { m_target = target; }  // not retained
    NSObject* target() const { return m_target; }
    void setAction(NSSelector action) { m_action = std::move(action); }
    const NSSelector& action() const { return m_action; }
    // Sends the action to the target (the application's delegate when the
    // target is nullptr); NO when nobody took it.
    BOOL sendAction();

  protected:
    std::string m_text;
    bool m_enabled = true;
    NSTextAlignment m_alignment = NSLeftTextAlignment;
    NSObject* m_target = nullptr;
    NSSelector m_action;
};

// A label (not editable, no bezel) or a value field.
class NSTextField : public NSControl {
  public:
    const char* className() const override;
    void setEditable(BOOL editable) { m_editable = editable; }
    BOOL isEditable() const { return m_editable ? YES : NO; }
    void setBezeled(BOOL bezeled);
    BOOL isBezeled() const { return m_bezeled ? YES : NO; }

  private:
    bool m_editable = false;
    bool m_bezeled = false;
};

class NSButton : public NSControl {
  public:
    const char* className() const override;
    void setTitle(NSString* title) { setStringValue(title); }
    NSString* title() const { return stringValue(); }
    // As a click of the user: the action, when the button is enabled and shown.
    void performClick(NSObject* sender);
};

class NSWindow : public NSResponder {
  public:
    NSWindow(NSRect contentRect, const std::string& title);
    void setTitle(NSString* title);
    const std::string& title() const { return m_title; }
    NSRect contentRect() const { return m_contentRect; }
    // The window keeps a reference on each view.
    void addSubview(NSView* view);
    const std::vector<NSView*>& subviews() const { return m_views; }
    NSView* viewWithIdentifier(const std::string& identifier) const;

    void makeKeyAndOrderFront(NSObject* sender);
    void orderOut(NSObject* sender);
    BOOL isVisible() const { return m_visible ? YES : NO; }
    // The close box: closes the window, and when it was the last one and the
    // delegate wants it, ends the application.
    void performClose(NSObject* sender);
    void close();

    // The display's bookkeeping: whether something changed since it last
    // looked (reset by taking it).
    bool takeChanged();
    void markChanged() { m_changed = true; }

  protected:
    ~NSWindow() override;

  private:
    std::string m_title;
    NSRect m_contentRect;
    std::vector<NSView*> m_views;
    bool m_visible = false;
    bool m_changed = true;
};

// What the application object tells its delegate.
class NSApplicationDelegate {
  public:
    virtual void applicationDidFinishLaunching(NSNotification*) {}
    virtual void applicationWillTerminate(NSNotification*) {}
    virtual BOOL applicationShouldTerminateAfterLastWindowClosed(NSApplication*) { return NO; }

  protected:
    ~NSApplicationDelegate() = default;
};

class NSApplication : public NSResponder {
  public:
    // The calling process's application object (made on first use).
    static NSApplication* sharedApplication();

    void setDelegate(NSApplicationDelegate* delegate) { m_delegate = delegate; }  // not retained
    NSApplicationDelegate* delegate() const { return m_delegate; }
    // Tells the delegate the application has launched.
    void finishLaunching();
    // The main run loop: events, run-loop sources and timers of the calling
    // thread until terminate: (or stop:).
    void run();
    void stop(NSObject* sender);
    // Tells the delegate, then ends the main run loop; NSApplicationMain
    // returns (where the real one would exit the process).
    void terminate(NSObject* sender);
    BOOL isRunning() const { return m_running ? YES : NO; }
    bool isTerminating() const { return m_terminating; }

    const std::vector<NSWindow*>& windows() const { return m_windows; }
    void addWindow(NSWindow* window);  // keeps a reference
    void removeWindow(NSWindow* window);
    // The window's last close: terminate when the delegate wants it.
    void lastWindowClosed();

  protected:
    ~NSApplication() override;

  private:
    friend struct NSApplicationAccess;
    NSApplicationDelegate* m_delegate = nullptr;
    std::vector<NSWindow*> m_windows;
    bool m_running = false;
    bool m_stopRequested = false;
    bool m_inRunLoop = false;
    bool m_terminating = false;
};

#define NSApp (NSApplication::sharedApplication())

// The main window as a nib describes it: the window, its views, the custom
// object the nib makes (its owner) and the owner's outlets and actions. It
// stands in for the compiled nib file of the application's bundle.
enum class NSNibViewKind { Label, TextField, Button };

struct NSNibView {
    NSNibViewKind kind = NSNibViewKind::Label;
    std::string identifier;
    NSRect frame;
    std::string text;  // the label's text or the button's title
    NSTextAlignment alignment = NSLeftTextAlignment;
    // Stores the view into the owner's outlet.
    std::function<void(NSObject* owner, NSView* view)> outlet;
    NSSelector action;  // sent to the owner
};

struct NSNib {
    std::string windowTitle;
    NSRect contentRect;
    // Allocates the owner (count 1); NSApplicationMain sends it init.
    std::function<NSObject*()> makeOwner;
    std::vector<NSNibView> views;
};

template <class Owner, class View>
std::function<void(NSObject*, NSView*)> NSOutlet(View* Owner::*member) {
    return [member](NSObject* owner, NSView* view) {
        if (auto* o = dynamic_cast<Owner*>(owner)) o->*member = dynamic_cast<View*>(view);
    };
}

// Loads the nib (window and views, then the owner's init, its outlets and
// actions, then awakeFromNib), shows the window, finishes launching
// (applicationDidFinishLaunching:), runs the main run loop until terminate:
// (applicationWillTerminate:), releases the nib's objects and returns 0.
int NSApplicationMain(int argc, const char* argv[], const NSNib& mainNib);
