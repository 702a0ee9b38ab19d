// Host and test hooks of the Cocoa stand-in: starting an application bundle
// in a simulated process, the events a person makes (clicks, the close box,
// quitting), the windows as they are (snapshots), and the machine's display
// of them: a GTK window that mirrors the model, a text rendering, or none.
#pragma once

#include <AppKit/AppKit.h>
#include <mach/mach_types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct ViewSnapshot {
    std::string className;  // "NSTextField", "NSButton"
    std::string identifier;
    NSRect frame;
    bool hidden = false;
    bool enabled = true;
    std::string text;
    NSTextAlignment alignment = NSLeftTextAlignment;
};

struct WindowSnapshot {
    std::string title;
    NSRect contentRect;
    bool visible = false;
    std::vector<ViewSnapshot> views;
    // The view with that identifier, or null.
    const ViewSnapshot* view(const std::string& identifier) const;
};

// One line per view ("NSTextField MrStatusField (20,236 320x20) shown enabled
// \"Status: CONNECTED\""), after a line with the window's title and size.
std::string describeSnapshot(const WindowSnapshot& window);
// The window drawn in characters: its frame, each shown view's text at its
// place (8 points a column, 25 a line), buttons in brackets.
std::string renderText(const WindowSnapshot& window);

// What shows a process's windows. Its calls come on the application's main
// thread: show() after each turn of the main run loop in which a window
// changed (and when it opens), pump() on every turn.
class CocoaDisplay {
  public:
    virtual ~CocoaDisplay() = default;
    virtual void show(const WindowSnapshot& window) = 0;
    virtual void closed(const std::string& title) { (void)title; }
    // > 0: the main run loop turns at least this often (seconds) for pump().
    virtual double pumpInterval() const { return 0; }
    virtual void pump() {}
    // A picture of the window with that title as a PNG file.
    virtual bool screenshot(const std::string& title, const std::string& pngPath, std::string* error);
};

// Prints renderText() to `out` whenever a window looks different.
std::shared_ptr<CocoaDisplay> makeTextDisplay(FILE* out);

// A GTK 3 window per Cocoa window, kept like the model (texts, hidden views,
// disabled buttons); clicks and the close box go back to the model. GTK is
// started on the application's main thread at the first show().
struct GtkDisplayOptions {
    // A fixed look for pictures that are compared: the Adwaita theme, DejaVu
    // Sans 10, greyscale antialiasing without hinting, no animations.
    bool referenceLook = false;
};
// Null when the build has no GTK.
std::shared_ptr<CocoaDisplay> makeGtkDisplay(const GtkDisplayOptions& options = {});
bool gtkBuilt();
// Whether an X display is named (DISPLAY) and GTK could open it; call it
// before any GTK display is used, from the thread that will not use GTK.
bool gtkDisplayAvailable();

// Where GTK put each view of the window (its allocation, in GTK's top-left
// coordinates) and what it shows, for the display that made it; a test
// compares it with the model's frames. Call on the application's main thread.
struct GtkViewLayout {
    std::string identifier;
    int x = 0, y = 0, width = 0, height = 0;
    bool visible = false;
    bool sensitive = true;
    std::string text;
};
std::vector<GtkViewLayout> gtkLayout(CocoaDisplay& display, const std::string& title);
// A click on the GTK button of that view, as the pointer makes it; false
// when the display has no such button.
bool gtkClick(CocoaDisplay& display, const std::string& title, const std::string& identifier);

// ---- application processes ----

// Starts the application bundle at the machine path in the task: the
// bundle's executable is loaded into the process (its own copy) and its
// `main` runs with the arguments (argv[0] is the executable's machine path)
// on the process's main thread, a simulated thread with a stack of its own.
// False (with *error) when the bundle or its main cannot be found.
bool launchApplication(task_t task, const std::string& bundlePath, const std::vector<std::string>& arguments,
                       std::shared_ptr<CocoaDisplay> display, std::string* error = nullptr);
// Whether the task's application has been launched and its main has not returned.
bool applicationRunning(task_t task);
// Waits (on the machine's clock) until main returned; its value in *status.
bool waitForApplication(task_t task, uint64_t timeoutNs, int* status = nullptr);
// Runs `work` on the application's main thread as an event of its run loop;
// false when the application does not run.
bool postToApplication(task_t task, std::function<void()> work);
// Events as a person makes them, posted to the main thread.
bool clickButton(task_t task, const std::string& identifier);
bool closeWindow(task_t task);
bool quitApplication(task_t task);
// The process's windows as they are now (any thread).
std::vector<WindowSnapshot> windows(task_t task);
std::optional<WindowSnapshot> firstWindow(task_t task);
// Ends the application if it still runs (terminate:, then waits) and forgets
// the process's application state; call before the task dies.
void endApplication(task_t task, uint64_t timeoutNs = 10'000'000'000ull);

// For a display, on the application's main thread: a click on the view with
// that identifier in the window with that title, the window's close box.
void activateView(const std::string& title, const std::string& identifier);
void performWindowClose(const std::string& title);

}  // namespace sim
