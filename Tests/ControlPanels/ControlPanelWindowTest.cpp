// The control panel's GTK window, as a person sees it on an X display: the
// widgets stand where the window's description puts them and show what the
// model holds, and a picture of the window matches the reference picture
// within a tolerance. Without a display the test starts Xvfb; without
// either (or a build without GTK) it is skipped.
//
// The look is pinned (Adwaita, DejaVu Sans 10, greyscale antialiasing
// without hinting), so the pictures of one machine image are identical; the
// tolerance allows for small rendering differences elsewhere. Texts are
// compared exactly through the widgets, not the pixels.
// ORVEX_UPDATE_REFERENCE=1 writes the pictures as the new references.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "PanelFixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// An X server for this test program when none is named.
class XServer {
  public:
    static XServer& instance() {
        static XServer server;
        return server;
    }
    bool available() const { return m_available; }
    const std::string& why() const { return m_why; }

  private:
    XServer() {
        if (!sim::gtkBuilt()) {
            m_why = "built without GTK";
            return;
        }
        if (sim::gtkDisplayAvailable()) {
            m_available = true;
            return;
        }
        startXvfb();
        m_available = m_pid > 0 && sim::gtkDisplayAvailable();
        if (!m_available && m_why.empty()) m_why = "Xvfb started but its display cannot be opened";
    }
    ~XServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

    void startXvfb() {
        std::string xvfb;
        for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
            if (access((std::string(dir) + "/Xvfb").c_str(), X_OK) == 0) xvfb = std::string(dir) + "/Xvfb";
        if (xvfb.empty()) {
            m_why = "no display and no Xvfb";
            return;
        }
        int fds[2];
        if (pipe(fds) != 0) {
            m_why = "no pipe for Xvfb";
            return;
        }
        const std::string fd = std::to_string(fds[1]);
        const char* args[] = {xvfb.c_str(),  "-displayfd", fd.c_str(), "-screen",  "0",
                              "1024x768x24", "-nolisten",  "tcp",      "-noreset", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int r = posix_spawn(&m_pid, xvfb.c_str(), &actions, nullptr, const_cast<char**>(args), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (r != 0) {
            m_pid = -1;
            close(fds[0]);
            m_why = "Xvfb could not be started";
            return;
        }
        // Xvfb writes its display number once it accepts clients.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) {
            m_why = "Xvfb named no display";
            return;
        }
        setenv("DISPLAY", (":" + number).c_str(), 1);
    }

    bool m_available = false;
    std::string m_why;
    pid_t m_pid = -1;
};

struct Difference {
    bool sameSize = false;
    double differing = 1;  // fraction of pixels with a channel off by more than 64
    double meanError = 255;
};

Difference compare(const std::string& actualPath, const std::string& referencePath) {
    Difference d;
    GdkPixbuf* a = gdk_pixbuf_new_from_file(actualPath.c_str(), nullptr);
    GdkPixbuf* b = gdk_pixbuf_new_from_file(referencePath.c_str(), nullptr);
    if (a && b && gdk_pixbuf_get_width(a) == gdk_pixbuf_get_width(b) &&
        gdk_pixbuf_get_height(a) == gdk_pixbuf_get_height(b) && gdk_pixbuf_get_n_channels(a) >= 3 &&
        gdk_pixbuf_get_n_channels(b) >= 3) {
        d.sameSize = true;
        const int w = gdk_pixbuf_get_width(a), h = gdk_pixbuf_get_height(a);
        const int ca = gdk_pixbuf_get_n_channels(a), cb = gdk_pixbuf_get_n_channels(b);
        const guchar* pa = gdk_pixbuf_get_pixels(a);
        const guchar* pb = gdk_pixbuf_get_pixels(b);
        long off = 0;
        double sum = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const guchar* qa = pa + y * gdk_pixbuf_get_rowstride(a) + x * ca;
                const guchar* qb = pb + y * gdk_pixbuf_get_rowstride(b) + x * cb;
                int worst = 0;
                for (int k = 0; k < 3; ++k) {
                    const int e = std::abs(int(qa[k]) - int(qb[k]));
                    worst = std::max(worst, e);
                    sum += e;
                }
                if (worst > 64) ++off;
            }
        d.differing = double(off) / (double(w) * h);
        d.meanError = sum / (3.0 * w * h);
    }
    if (a) g_object_unref(a);
    if (b) g_object_unref(b);
    return d;
}

class ControlPanelWindow : public PanelFixture {
  protected:
    void SetUp() override {
        XServer& x = XServer::instance();
        if (!x.available()) GTEST_SKIP() << x.why();
        PanelFixture::SetUp();
        if (HasFatalFailure()) return;
        sim::GtkDisplayOptions options;
        options.referenceLook = true;
        display = sim::makeGtkDisplay(options);
        ASSERT_NE(display, nullptr);
    }
    void TearDown() override {
        PanelFixture::TearDown();
        display.reset();
    }

    // On the panel's main thread, where GTK runs; what `f` wrote is seen here
    // once `done` is.
    template <class F>
    void onMainThread(F f) {
        std::atomic<bool> done{false};
        ASSERT_TRUE(sim::postToApplication(panel->task(), [&] {
            f();
            done = true;
        }));
        for (int i = 0; i < 100 && !done; ++i) pass(0.05);
        ASSERT_TRUE(done);
    }

    // The GTK widgets against the model, then the picture against the reference.
    void checkWindow(const std::string& name) {
        auto w = panel->window();
        ASSERT_TRUE(w);
        std::vector<sim::GtkViewLayout> layout;
        onMainThread([&] { layout = sim::gtkLayout(*display, w->title); });
        ASSERT_EQ(layout.size(), w->views.size());
        for (size_t i = 0; i < layout.size(); ++i) {
            const sim::ViewSnapshot& v = w->views[i];
            const sim::GtkViewLayout& g = layout[i];
            SCOPED_TRACE(v.identifier);
            EXPECT_EQ(g.identifier, v.identifier);
            EXPECT_EQ(g.visible, !v.hidden);
            EXPECT_EQ(g.sensitive, v.enabled);
            EXPECT_EQ(g.text, v.text);
            if (!g.visible) continue;
            EXPECT_EQ(g.x, int(v.frame.origin.x));
            EXPECT_EQ(g.y, int(w->contentRect.size.height - v.frame.origin.y - v.frame.size.height));
            EXPECT_EQ(g.width, int(v.frame.size.width));
            EXPECT_EQ(g.height, int(v.frame.size.height));
        }

        const fs::path actual = fs::path(ORVEX_TEST_OUTPUT_DIR) / (name + ".png");
        const fs::path reference = fs::path(ORVEX_REFERENCE_DIR) / (name + ".png");
        fs::create_directories(actual.parent_path());
        bool taken = false;
        std::string error;
        onMainThread([&] { taken = display->screenshot(w->title, actual.string(), &error); });
        ASSERT_TRUE(taken) << error;
        if (const char* update = std::getenv("ORVEX_UPDATE_REFERENCE"); update && *update == '1') {
            fs::copy_file(actual, reference, fs::copy_options::overwrite_existing);
            return;
        }
        ASSERT_TRUE(fs::exists(reference)) << reference << " is missing; the picture is " << actual;
        const Difference d = compare(actual.string(), reference.string());
        ASSERT_TRUE(d.sameSize) << actual << " and " << reference << " differ in size";
        EXPECT_LT(d.differing, 0.02) << "see " << actual << " against " << reference;
        EXPECT_LT(d.meanError, 6.0) << "see " << actual << " against " << reference;
    }

    std::shared_ptr<sim::CocoaDisplay> display;
};

TEST_F(ControlPanelWindow, ConnectedAsItLooks) {
    sim::OrvexOptions o;
    o.firmwareBuild = 'a';
    plug(o);
    launch(display);
    ASSERT_EQ(text("MrStatusField"), "Status: CONNECTED");
    checkWindow("panel-connected");
}

TEST_F(ControlPanelWindow, NoDeviceAsItLooksAndAClickOnCloseEndsIt) {
    const int n = plug();
    launch(display);
    unplug(n);
    pass(1);
    ASSERT_EQ(text("MrStatusField"), "Status: NO DEVICE");
    checkWindow("panel-no-device");
    // The GTK button's click reaches the model's action.
    bool clicked = false;
    onMainThread([&] { clicked = sim::gtkClick(*display, "Tembra Orvex USB Audio Panel", "CloseButton"); });
    EXPECT_TRUE(clicked);
    EXPECT_TRUE(panel->waitForExit(2));
}

}  // namespace
