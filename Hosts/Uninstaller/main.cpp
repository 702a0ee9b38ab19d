// uninstall: the Tembra Orvex uninstaller on the simulated machine. It runs
// the UnInstall application in a process of its own against an install
// root (the machine's "/"), in a GTK window when there is a display, else
// as text, with its privileged commands carried out by the sandbox under
// the root (or only recorded), and tells what was removed.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include <Machine.h>
#include <sim/Clock.h>
#include <sim/UninstallerHost.h>
#include <sim/Users.h>

namespace {

// Written to stdout when --help asks for it and to stderr before an exit with status 2, so error
// text stays out of captured output.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: uninstall --install-root DIR [options]\n"
                 "\n"
                 "Runs the Tembra Orvex uninstaller on a simulated Mac whose \"/\" is DIR. Its\n"
                 "commands run in a sandbox that removes the package's files under DIR and\n"
                 "nothing else; at the end the commands and what they did are listed.\n"
                 "\n"
                 "options:\n"
                 "  --install-root DIR  the machine's file root (required)\n"
                 "  --install-fixture   first install a complete package (and other software's\n"
                 "                      files beside it) under DIR\n"
                 "  --yes               press Uninstall at once, then quit\n"
                 "  --record            only record the commands; nothing is removed\n"
                 "  --text              show the window as text (the default without a display)\n"
                 "  --snapshot FILE     write the window's views to FILE before quitting\n"
                 "  --stepped           run on the stepped clock instead of real time\n"
                 "  --help              show this text\n"
                 "\n"
                 "commands on standard input: uninstall, cancel, show\n");
}

// Lets the machine's clock move on: 0.2 becomes 200000000 for sleepFor. The value must not be
// negative, since a negative double has no defined conversion to an unsigned integer.
void pass(double seconds) {
    sim::sleepFor(uint64_t(seconds * 1e9));
}

// Gives true with a line read, false once the application has ended or the input is at its end.
// The application is looked at before each wait, so in real time the command loop notices its end
// within about 200 ms even when nobody types.
bool readCommand(sim::UninstallerProcess& app, bool stepped, std::string& line) {
    for (;;) {
        if (!app.running()) return false;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, stepped ? 0 : 200) > 0) return bool(std::getline(std::cin, line));
        // With a poll timeout of 0 this is what moves time on between two looks at the input;
        // without it the loop would spin and the stepped clock would get no sleep from here.
        if (stepped) pass(0.2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, snapshot;
    bool fixture = false, yes = false, record = false, text = false, stepped = false;
    for (int i = 1; i < argc; ++i) {
        // True when another argument follows. An option that needs a value but stands last fails
        // its own test and falls through to the final branch, so a lone "--install-root" is
        // reported and ends with status 2.
        const bool value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        } else if (!std::strcmp(argv[i], "--install-root") && value) {
            root = argv[++i];
        } else if (!std::strcmp(argv[i], "--install-fixture")) {
            fixture = true;
        } else if (!std::strcmp(argv[i], "--yes")) {
            yes = true;
        } else if (!std::strcmp(argv[i], "--record")) {
            record = true;
        } else if (!std::strcmp(argv[i], "--text")) {
            text = true;
        } else if (!std::strcmp(argv[i], "--snapshot") && value) {
            snapshot = argv[++i];
        } else if (!std::strcmp(argv[i], "--stepped")) {
            stepped = true;
        } else {
            std::fprintf(stderr, "uninstall: unknown option or missing value: %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    if (root.empty()) {
        std::fprintf(stderr, "uninstall: --install-root DIR is needed\n");
        usage(stderr);
        return 2;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(root, ec);
    // Set before the machine is made and before files are installed or listed, because those work
    // under this root. An absolute path keeps it valid whatever the working directory becomes.
    sim::setFileRoot(fs::absolute(root).string());

    // A stream of its own on a copy of the descriptor, for the text display. The fclose at the end
    // closes the copy and leaves stdout open.
    FILE* terminal = fdopen(dup(STDOUT_FILENO), "w");
    sim::MachineOptions machineOptions;
    machineOptions.realTime = !stepped;
    machineOptions.echoKernelLog = false;
    int result = 0;
    {
        // The machine, the display and the application live in this inner block so that they are
        // destroyed before the terminal stream is closed.
        sim::Machine machine(machineOptions);
        std::string error;
        if (fixture && !sim::installFixture()) {
            std::fprintf(stderr, "uninstall: the fixture could not be written under %s\n", root.c_str());
            return 1;
        }
        if (!sim::installUninstaller(&error)) {
            std::fprintf(stderr, "uninstall: %s\n", error.c_str());
            return 1;
        }
        if (record)
            sim::useRecordMode();
        else
            sim::useSandbox();
        // Taken once the fixture and the uninstaller's copy are in place but before the launch, so
        // that the comparison at the end shows what went while the application ran.
        const std::vector<std::string> before = sim::listMachineFiles();
        std::printf("== install root %s%s; commands %s\n", fs::absolute(root).c_str(),
                    fixture ? " with a fixture install" : "",
                    record ? "recorded only" : "run in the sandbox");

        // Both --text and --yes choose the text display. The display is probed last, only when a
        // window is wanted and GTK support was built.
        const bool gtk = !text && !yes && sim::gtkBuilt() && sim::gtkDisplayAvailable();
        std::shared_ptr<sim::CocoaDisplay> display =
            gtk ? sim::makeGtkDisplay() : sim::makeTextDisplay(terminal);
        sim::UninstallerProcess app;
        if (!app.launch(display)) {
            std::fprintf(stderr, "uninstall: %s\n", app.error().c_str());
            return 1;
        }
        pass(0.5);
        if (yes) {
            app.click("uninstallButton");
            pass(10);
        } else {
            std::string line;
            while (readCommand(app, stepped, line)) {
                if (line == "uninstall") {
                    app.click("uninstallButton");
                    // In real time the application works on while the loop reads the next command,
                    // so a short pause will do. On the stepped clock the ten seconds are passed
                    // here in one go.
                    pass(stepped ? 10 : 0.3);
                } else if (line == "cancel") {
                    app.click("cancelButton");
                } else if (line == "show") {
                    if (auto w = app.window()) std::fputs(sim::describeSnapshot(*w).c_str(), stdout);
                } else if (!line.empty()) {
                    std::printf("== commands: uninstall, cancel, show\n");
                }
            }
        }
        // Done before quitting, while there is still a window to describe. A missing window or a
        // stream in error sets the exit status to 1, yet the report below is still printed.
        if (!snapshot.empty()) {
            auto w = app.window();
            std::ofstream out(snapshot);
            if (w) out << sim::describeSnapshot(*w) << "\n" << sim::renderText(*w);
            if (!w || !out) result = 1;
        }
        app.quit();
        app.waitForExit(5);

        // Listed after the application was told to quit and waited for, so commands issued up to
        // then are included.
        std::printf("\n== %zu privileged commands\n", sim::security::commands().size());
        for (const sim::security::Command& c : sim::security::commands()) {
            std::printf("   %s: %d\n", sim::security::describe(c).c_str(), int(c.status));
            for (const std::string& o : c.outcome) std::printf("     %s\n", o.c_str());
        }
        const auto log = app.syslogLines();
        if (!log.empty()) std::printf("== system log of the uninstaller\n");
        for (const std::string& l : log) std::printf("   %s\n", l.c_str());
        const std::vector<std::string> after = sim::listMachineFiles();
        const std::set<std::string> left(after.begin(), after.end());
        size_t gone = 0;
        // Only paths from the first listing count; files that appeared since are ignored. Folders
        // count as well: a removed fixture bundle adds 5, for itself, Contents, Info.plist, MacOS
        // and the executable.
        for (const std::string& p : before) gone += left.count(p) ? 0 : 1;
        std::printf("== %zu of %zu files and folders under the install root removed\n", gone, before.size());
        // Needs the fixture, whose contents are known, and is left out when recording, where
        // nothing is removed. If Uninstall was never pressed, the package's paths are still there
        // and the exit status becomes 1.
        if (fixture && !record) {
            // Every part of the package goes, every file of other software stays.
            bool clean = true;
            for (const std::string& p : sim::fixturePackagePaths())
                if (left.count(p)) {
                    std::printf("   !! still there: %s\n", p.c_str());
                    clean = false;
                }
            // The lookup is for the listed path itself, so a bundle counts as present when its top
            // folder is.
            for (const std::string& p : sim::fixtureOtherPaths())
                if (!left.count(p)) {
                    std::printf("   !! removed though not the package's: %s\n", p.c_str());
                    clean = false;
                }
            std::printf("== the package is %s\n",
                        clean ? "gone and nothing else was touched" : "NOT removed as it should be");
            if (!clean) result = 1;
        }
        app.end();
    }
    std::fclose(terminal);
    return result;
}
