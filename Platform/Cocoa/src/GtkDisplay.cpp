// The GTK 3 mirror of the Cocoa windows: one GtkWindow with a GtkFixed per
// Cocoa window, a GtkLabel per text field and a GtkButton per button, at the
// model's frames (turned to GTK's top-left origin). Every call runs on the
// application's main thread; GTK is started there at the first show().
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <sim/Cocoa.h>

#include <cstdlib>
#include <map>

namespace sim {

namespace {

// Each show() carries a model snapshot into the widgets, keyed by window title and view
// identifier. User actions go the other way: the signal handlers call performWindowClose() or
// activateView() and leave the widgets alone, and later snapshots bring the result back.
class GtkDisplay : public CocoaDisplay {
  public:
    explicit GtkDisplay(const GtkDisplayOptions& options) : m_options(options) {}
    ~GtkDisplay() override {
        // Destroying a top-level window takes its contained widgets with it, so the views need no
        // separate cleanup.
        for (auto& [title, w] : m_windows)
            if (w.window) gtk_widget_destroy(w.window);
    }

    void show(const WindowSnapshot& window) override {
        // Without a usable GTK the call does nothing, and no map entry is made.
        if (!start()) return;
        Window& w = m_windows[window.title];
        if (!w.window) create(w, window);
        // Views are updated before the window is shown, so it first appears with its current text
        // and states.
        for (const ViewSnapshot& v : window.views) update(w, v);
        if (window.visible && !gtk_widget_get_visible(w.window)) gtk_widget_show(w.window);
        if (!window.visible && gtk_widget_get_visible(w.window)) gtk_widget_hide(w.window);
    }

    // Hides the window but keeps the entry and its widgets; a later show() with the same title
    // uses them again.
    void closed(const std::string& title) override {
        auto it = m_windows.find(title);
        if (it != m_windows.end() && it->second.window) gtk_widget_hide(it->second.window);
    }

    double pumpInterval() const override { return 0.02; }

    void pump() override {
        // GTK must not be called before it has been initialised, and pump() may come before the
        // first show().
        if (!m_started || m_failed) return;
        // The limit of 1000 iterations returns control to the caller even if events keep arriving.
        // FALSE keeps an iteration from blocking when there is nothing to do.
        for (int i = 0; i < 1000 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
    }

    bool screenshot(const std::string& title, const std::string& pngPath, std::string* error) override {
        auto it = m_windows.find(title);
        if (!m_started || m_failed || it == m_windows.end() || !it->second.window) {
            if (error) *error = "no GTK window \"" + title + "\"";
            return false;
        }
        GtkWidget* window = it->second.window;
        // Handles pending events first, then forces any outstanding resize, so that the allocation
        // read below matches the latest texts.
        pump();
        gtk_container_check_resize(GTK_CONTAINER(window));
        const int width = gtk_widget_get_allocated_width(window);
        const int height = gtk_widget_get_allocated_height(window);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        cairo_t* cr = cairo_create(surface);
        // Draws the widget tree straight into the image, so other windows covering it on screen do
        // not show up in the picture.
        gtk_widget_draw(window, cr);
        cairo_destroy(cr);
        // A surface that could not be created also reports its error through this status, so
        // creation needs no check of its own.
        const cairo_status_t status = cairo_surface_write_to_png(surface, pngPath.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
            if (error) *error = pngPath + ": " + cairo_status_to_string(status);
            return false;
        }
        return true;
    }

    // Reports the sizes and positions GTK really assigned, not the ones requested. An unknown
    // title gives an empty list.
    std::vector<GtkViewLayout> layout(const std::string& title) {
        std::vector<GtkViewLayout> out;
        auto it = m_windows.find(title);
        if (it == m_windows.end() || !it->second.window) return out;
        gtk_container_check_resize(GTK_CONTAINER(it->second.window));
        // Follows creation order; iterating the map would sort the views by identifier. update()
        // fills both together, so each lookup here finds a widget.
        for (const std::string& id : it->second.order) {
            GtkWidget* widget = it->second.views[id];
            GtkAllocation a;
            gtk_widget_get_allocation(widget, &a);
            GtkViewLayout l;
            l.identifier = id;
            l.x = a.x;
            l.y = a.y;
            l.width = a.width;
            l.height = a.height;
            l.visible = gtk_widget_get_visible(widget);
            l.sensitive = gtk_widget_get_sensitive(widget);
            // update() creates just buttons and labels, so whatever is not a button can be read as
            // a label.
            l.text = GTK_IS_BUTTON(widget) ? gtk_button_get_label(GTK_BUTTON(widget))
                                           : gtk_label_get_text(GTK_LABEL(widget));
            out.push_back(std::move(l));
        }
        return out;
    }

    bool click(const std::string& title, const std::string& identifier) {
        auto it = m_windows.find(title);
        if (it == m_windows.end()) return false;
        auto v = it->second.views.find(identifier);
        if (v == it->second.views.end() || !GTK_IS_BUTTON(v->second)) return false;
        // Emits the same signal as a real press, so the click takes the normal way through
        // onClicked() to activateView(). True means the signal was sent, not that an action ran.
        gtk_button_clicked(GTK_BUTTON(v->second));
        return true;
    }

  private:
    struct Window {
        std::string title;
        GtkWidget* window = nullptr;
        GtkWidget* fixed = nullptr;
        // Content height at creation, kept for turning bottom-left coordinates into top-left ones.
        double height = 0;
        std::map<std::string, GtkWidget*> views;
        // Identifiers in the order their widgets were made.
        std::vector<std::string> order;
    };

    bool start() {
        if (m_started) return !m_failed;
        // Set before the attempt, so a failed start is remembered in m_failed and not tried again
        // on every show().
        m_started = true;
        // These have to be in the environment before gtk_init_check(), which is when GTK reads
        // them. The last argument, 1, overwrites values already set.
        if (m_options.referenceLook) {
            // No user or desktop settings reach a picture that is compared.
            setenv("GTK_THEME", "Adwaita", 1);
            setenv("GSETTINGS_BACKEND", "memory", 1);
            setenv("NO_AT_BRIDGE", "1", 1);
            setenv("GDK_BACKEND", "x11", 1);
        }
        int argc = 0;
        // Returns false when no display can be opened, where gtk_init() would end the process.
        if (!gtk_init_check(&argc, nullptr)) {
            m_failed = true;
            return false;
        }
        // The settings object belongs to the opened display, so this part has to wait until
        // initialisation has succeeded.
        if (m_options.referenceLook) {
            g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita", "gtk-font-name",
                         "DejaVu Sans 10", "gtk-xft-antialias", 1, "gtk-xft-hinting", 0, "gtk-xft-hintstyle",
                         "hintnone", "gtk-xft-rgba", "none", "gtk-enable-animations", FALSE,
                         "gtk-cursor-blink", FALSE, "gtk-application-prefer-dark-theme", FALSE, nullptr);
        }
        return true;
    }

    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
        // Copied, so the text does not depend on the map entry while the model handles the close.
        const std::string title = static_cast<Window*>(data)->title;
        performWindowClose(title);
        // The mirror has no menu bar to quit from: a close box that leaves
        // no window open ends the application.
        NSApplication* app = NSApp;
        bool open = false;
        // Runs after the close, so the window just closed counts by its new state. If another one
        // is still visible, the application goes on.
        for (NSWindow* w : app->windows()) open = open || w->isVisible();
        if (!open && !app->isTerminating()) app->terminate(nullptr);
        // TRUE also stops GTK's default handling, which would destroy the window and leave the
        // stored pointers dangling.
        return TRUE;  // the model hides the window
    }

    static void onClicked(GtkButton* button, gpointer data) {
        const auto* w = static_cast<Window*>(data);
        // Attached to the button by update(); it stays owned by the button and must not be freed
        // here.
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(button), "orvex-identifier"));
        if (id) activateView(w->title, id);
    }

    // Builds the window without showing it; show() decides that from the snapshot.
    void create(Window& w, const WindowSnapshot& s) {
        w.title = s.title;
        w.height = s.contentRect.size.height;
        w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w.window), s.title.c_str());
        gtk_window_set_resizable(GTK_WINDOW(w.window), FALSE);
        w.fixed = gtk_fixed_new();
        // As the window is not resizable, this request sets its size. Fractions of a point are cut
        // off.
        gtk_widget_set_size_request(w.fixed, int(s.contentRect.size.width), int(s.contentRect.size.height));
        gtk_container_add(GTK_CONTAINER(w.window), w.fixed);
        // The handler keeps the address of w, so the entry must stay where it is as long as the
        // window exists.
        g_signal_connect(w.window, "delete-event", G_CALLBACK(onDelete), &w);
        gtk_widget_show(w.fixed);
    }

    // The first call for an identifier creates and places the widget; later calls change just
    // text, visibility and sensitivity. Kind, frame and alignment are thus taken from the first
    // snapshot.
    void update(Window& w, const ViewSnapshot& v) {
        // A reference into the map, so assigning the new widget below also stores it.
        GtkWidget*& widget = w.views[v.identifier];
        const bool button = v.className == "NSButton";
        if (!widget) {
            if (button) {
                widget = gtk_button_new_with_label(v.text.c_str());
                // The button gets its own copy of the identifier, freed with it, because the
                // snapshot does not outlive the call.
                g_object_set_data_full(G_OBJECT(widget), "orvex-identifier", g_strdup(v.identifier.c_str()),
                                       g_free);
                g_signal_connect(widget, "clicked", G_CALLBACK(onClicked), &w);
            } else {
                widget = gtk_label_new(nullptr);
                // A frame taller than 30 is taken as several lines and starts at the top; one of
                // 30 or less is centred vertically and shortened with an ellipsis.
                const bool multiLine = v.frame.size.height > 30;
                const float x = v.alignment == NSRightTextAlignment    ? 1.0f
                                : v.alignment == NSCenterTextAlignment ? 0.5f
                                                                       : 0.0f;
                // xalign places the text block within the label, while the justification below
                // aligns lines against each other; multi-line text needs both.
                gtk_label_set_xalign(GTK_LABEL(widget), x);
                gtk_label_set_yalign(GTK_LABEL(widget), multiLine ? 0.0f : 0.5f);
                gtk_label_set_justify(GTK_LABEL(widget),
                                      v.alignment == NSCenterTextAlignment  ? GTK_JUSTIFY_CENTER
                                      : v.alignment == NSRightTextAlignment ? GTK_JUSTIFY_RIGHT
                                                                            : GTK_JUSTIFY_LEFT);
                // The frame is the size: a longer text is cut, not the layout.
                if (!multiLine) gtk_label_set_ellipsize(GTK_LABEL(widget), PANGO_ELLIPSIZE_END);
                gtk_label_set_max_width_chars(GTK_LABEL(widget), 1);
            }
            gtk_widget_set_size_request(widget, int(v.frame.size.width), int(v.frame.size.height));
            // Cocoa measures y from the bottom to the view's lower edge, GTK from the top to its
            // upper edge. In a window 200 high, a view at y 150 with height 20 goes to 200 - 150 -
            // 20 = 30.
            gtk_fixed_put(GTK_FIXED(w.fixed), widget, int(v.frame.origin.x),
                          int(w.height - v.frame.origin.y - v.frame.size.height));
            w.order.push_back(v.identifier);
        }
        if (button) {
            // Set only when the text differs, which spares a new layout and redraw on each
            // unchanged snapshot.
            if (v.text != gtk_button_get_label(GTK_BUTTON(widget)))
                gtk_button_set_label(GTK_BUTTON(widget), v.text.c_str());
        } else if (v.text != gtk_label_get_text(GTK_LABEL(widget))) {
            gtk_label_set_text(GTK_LABEL(widget), v.text.c_str());
        }
        // GTK 3 widgets start hidden, so this is also what makes a newly created one appear.
        gtk_widget_set_visible(widget, !v.hidden);
        gtk_widget_set_sensitive(widget, v.enabled);
    }

    GtkDisplayOptions m_options;
    bool m_started = false;
    bool m_failed = false;
    // Signal handlers hold pointers to these values. A std::map does not move its elements when
    // others are added; a vector or an unordered container with open addressing would break them.
    std::map<std::string, Window> m_windows;
};

}  // namespace

std::shared_ptr<CocoaDisplay> makeGtkDisplay(const GtkDisplayOptions& options) {
    return std::make_shared<GtkDisplay>(options);
}

bool gtkBuilt() {
    return true;
}

// A DISPLAY value alone is not enough: a connection is opened and closed again, so a variable that
// names an unreachable server gives false.
bool gtkDisplayAvailable() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    // Asked of the X server itself: GTK starts on the application's thread.
    ::Display* d = XOpenDisplay(display);
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

// The cast gives null for any other kind of display, which then yields an empty list.
std::vector<GtkViewLayout> gtkLayout(CocoaDisplay& display, const std::string& title) {
    auto* gtk = dynamic_cast<GtkDisplay*>(&display);
    return gtk ? gtk->layout(title) : std::vector<GtkViewLayout>{};
}

// False covers another kind of display, an unknown window or view, and a view that is not a
// button.
bool gtkClick(CocoaDisplay& display, const std::string& title, const std::string& identifier) {
    auto* gtk = dynamic_cast<GtkDisplay*>(&display);
    return gtk && gtk->click(title, identifier);
}

}  // namespace sim
