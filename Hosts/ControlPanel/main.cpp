// controlpanel: the Tembra Orvex USB Audio Panel on the simulated machine. It
// installs the panel and the kernel extension's Info.plist under an install
// root, plugs in a simulated Orvex and runs the panel in a process of its
// own, in a GTK window when there is a display, else as text. Commands on
// standard input plug and unplug the device.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <Machine.h>
#include <sim/Clock.h>
#include <sim/ControlPanelHost.h>
#include <sim/OrvexStation.h>
#include <sim/Users.h>

namespace {

// The stream is a parameter because --help prints to standard output and exits with 0, while a bad
// option prints to standard error and exits with 2.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: controlpanel [options]\n"
                 "\n"
                 "Runs the Tembra Orvex USB Audio Panel on a simulated Mac with a simulated Orvex\n"
                 "plugged in. The panel and the kernel extension's Info.plist are installed under\n"
                 "the install root (the machine's \"/\").\n"
                 "\n"
                 "options:\n"
                 "  --install-root DIR  the machine's file root (default: a temporary folder,\n"
                 "                      removed at the end); DIR is kept\n"
                 "  --text              show the window as text (the default without a display)\n"
                 "  --snapshot FILE     let the window settle, write its views to FILE, then quit\n"
                 "  --screenshot FILE   with a GTK window: also write a PNG picture of it\n"
                 "  --no-device         start with no Orvex plugged in\n"
                 "  --no-kext-plist     install no Info.plist at the System location\n"
                 "  --stepped           run on the stepped clock instead of real time\n"
                 "  --help              show this text\n"
                 "\n"
                 "commands on standard input: plug, unplug, show, close, quit\n");
}

// An empty string means the option was not given. device and kextPlist start true because their
// options switch them off.
struct Options {
    std::string root;
    bool text = false;
    std::string snapshot;
    std::string screenshot;
    bool device = true;
    bool kextPlist = true;
    bool stepped = false;
};

// Lets machine time pass: the host drives the stepped clock, or sleeps.
void pass(double seconds) {
    // The clock takes whole nanoseconds: 0.3 seconds become 300000000.
    sim::sleepFor(uint64_t(seconds * 1e9));
}

// A line of standard input, or false at its end or when the panel quit.
bool readCommand(sim::ControlPanelProcess& panel, bool stepped, std::string& line) {
    for (;;) {
        // Checked on every round, so the loop also ends when the panel quits while nobody types.
        if (!panel.running()) return false;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        // In real time poll itself waits up to 200 ms. On the stepped clock it must not block,
        // because machine time would stand still meanwhile; pass below moves the clock by the same
        // 0.2 seconds instead.
        const int ready = poll(&p, 1, stepped ? 0 : 200);
        if (ready > 0) return bool(std::getline(std::cin, line));
        if (stepped) pass(0.2);
    }
}

// Writes the description of the views first, then the window drawn as text. False when the panel
// has no window or the file cannot be opened or written.
bool writeSnapshot(sim::ControlPanelProcess& panel, const std::string& path) {
    auto w = panel.window();
    std::ofstream out(path);
    if (!w || !out) return false;
    out << sim::describeSnapshot(*w) << "\n" << sim::renderText(*w);
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        // True when another argument follows. A trailing --snapshot therefore matches no branch
        // and ends in the error below, while "--snapshot --text" takes "--text" as the file name.
        const bool value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        } else if (!std::strcmp(argv[i], "--install-root") && value) {
            o.root = argv[++i];
        } else if (!std::strcmp(argv[i], "--text")) {
            o.text = true;
        } else if (!std::strcmp(argv[i], "--snapshot") && value) {
            o.snapshot = argv[++i];
        } else if (!std::strcmp(argv[i], "--screenshot") && value) {
            o.screenshot = argv[++i];
        } else if (!std::strcmp(argv[i], "--no-device")) {
            o.device = false;
        } else if (!std::strcmp(argv[i], "--no-kext-plist")) {
            o.kextPlist = false;
        } else if (!std::strcmp(argv[i], "--stepped")) {
            o.stepped = true;
        } else {
            std::fprintf(stderr, "controlpanel: unknown option or missing value: %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    namespace fs = std::filesystem;
    // Remembered before o.root is filled in, since it decides at the end whether the folder is
    // deleted.
    const bool temporaryRoot = o.root.empty();
    if (temporaryRoot)
        o.root = (fs::temp_directory_path() / ("orvex-panel-" + std::to_string(::getpid()))).string();
    else
        o.root = fs::absolute(o.root).string();
    // Must come before the installers run, as they place their files under this root.
    sim::setFileRoot(o.root);

    // The text display writes to the terminal, not to the panel's own output.
    FILE* terminal = fdopen(dup(STDOUT_FILENO), "w");
    sim::MachineOptions machineOptions;
    machineOptions.realTime = !o.stepped;
    machineOptions.echoKernelLog = false;
    int result = 0;
    {
        // The block around these objects ends their lives before the terminal stream is closed and
        // the root removed. Within it they go in reverse order: panel, display, station, machine.
        sim::Machine machine(machineOptions);
        sim::OrvexStation station;
        std::string error;
        // The first failing step stops the rest. station.ready() then tells which of the two error
        // texts applies.
        if (!station.ready() || !sim::installControlPanel(&error) ||
            (o.kextPlist && !sim::installKextInfoPlist(&error))) {
            std::fprintf(stderr, "controlpanel: %s\n",
                         station.ready() ? error.c_str() : station.error().c_str());
            return 1;
        }
        std::printf("== install root %s: %s and %s\n", o.root.c_str(), sim::kControlPanelPath,
                    o.kextPlist ? sim::kSystemKextInfoPlist : "no kernel extension Info.plist");
        // Kept outside the if because the plug command uses the same options again later.
        sim::OrvexOptions device;
        device.firmwareBuild = 'a';
        // A failed plug is reported but does not stop the run; the panel then starts without a
        // device.
        if (o.device)
            std::printf("== plugging in the Tembra Orvex: %s\n", station.plug(device) >= 0 ? "ok" : "FAILED");

        std::shared_ptr<sim::CocoaDisplay> display;
        // --text wins over an available display, and the display is looked for only when GTK is
        // built in.
        const bool gtk = !o.text && sim::gtkBuilt() && sim::gtkDisplayAvailable();
        if (gtk)
            display = sim::makeGtkDisplay();
        else
            display = sim::makeTextDisplay(terminal);
        if (!gtk && !o.text) std::printf("== no display: the window is shown as text\n");

        sim::ControlPanelProcess panel;
        if (!panel.launch(display)) {
            std::fprintf(stderr, "controlpanel: %s\n", panel.error().c_str());
            return 1;
        }
        // Either file option selects the run without commands: standard input is not read and the
        // panel is asked to quit once the files are done.
        if (!o.snapshot.empty() || !o.screenshot.empty()) {
            pass(1.5);
            if (!o.snapshot.empty() && !writeSnapshot(panel, o.snapshot)) {
                std::fprintf(stderr, "controlpanel: cannot write %s\n", o.snapshot.c_str());
                result = 1;
            }
            if (!o.screenshot.empty()) {
                // Both start out as the answer for a run without GTK: nothing taken, and the
                // reason why. In that case the message below is printed and the exit status
                // becomes 1.
                bool taken = false;
                std::string why = "no GTK window (use a display and leave out --text)";
                if (gtk) {
                    sim::postToApplication(panel.task(), [&] {
                        taken = display->screenshot("Tembra Orvex USB Audio Panel", o.screenshot, &why);
                    });
                    pass(0.5);
                }
                if (!taken) {
                    std::fprintf(stderr, "controlpanel: %s\n", why.c_str());
                    result = 1;
                }
            }
            panel.quit();
        } else {
            // Gives the window time to settle before the first command, as in the snapshot run.
            pass(1.5);
            std::string line;
            // Ends at the end of standard input or once the panel has stopped, whether through the
            // quit command or by itself.
            while (readCommand(panel, o.stepped, line)) {
                if (line == "plug") {
                    if (station.plug(device) < 0) std::printf("== no free port\n");
                } else if (line == "unplug") {
                    // Takes out every Orvex, since plug may have been entered several times and
                    // each time adds another.
                    station.unplugAll();
                } else if (line == "show") {
                    if (auto w = panel.window()) std::fputs(sim::describeSnapshot(*w).c_str(), stdout);
                } else if (line == "close") {
                    // Goes through the panel's own button, found by its identifier, and not
                    // through closeWindow.
                    panel.click("CloseButton");
                } else if (line == "quit") {
                    panel.quit();
                } else if (!line.empty()) {
                    std::printf("== commands: plug, unplug, show, close, quit\n");
                }
                // Lets the panel react before the next command, so that a show right after a plug
                // has had 0.3 seconds of machine time to catch up.
                pass(0.3);
            }
            // Needed when standard input ended with the panel still open. After a quit command it
            // merely asks again, and the answer is ignored.
            panel.quit();
        }
        // Waits at most five seconds for main to return. The result is not looked at because end()
        // follows either way, and the devices are unplugged after the panel has gone.
        panel.waitForExit(5);
        panel.end();
        station.unplugAll();
    }
    std::fclose(terminal);
    // Deletes just the folder named after this process; a folder given with --install-root stays.
    if (temporaryRoot) fs::remove_all(o.root);
    return result;
}
