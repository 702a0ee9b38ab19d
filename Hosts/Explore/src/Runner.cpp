// One seed of a scenario in a fresh copy of this process.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <sim/Clock.h>
#include <sim/Explore.h>
#include <sim/ExploreScenarios.h>
#include <sim/KernelLog.h>
#include <sim/usb/HostController.h>

namespace sim::explorer {

namespace {

// Half of this is the limit that fail() applies to known faults, so six of them are listed and the
// rest are only counted.
constexpr size_t kKeptFailures = 12;

// The hash so far comes in as h, so calls chain and the order of the values changes the result.
uint64_t fnv(uint64_t h, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// The pipe's format gives each field one line, so a newline inside a text would start a false
// field for parse().
std::string oneLine(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string machineTime() {
    // Simulated time, not wall time, as seconds and microseconds: 1234567890 ns gives "[1.234567]
    // ".
    char t[48];
    const uint64_t ns = Clock::now();
    std::snprintf(t, sizeof t, "[%llu.%06llu] ", static_cast<unsigned long long>(ns / 1000000000ull),
                  static_cast<unsigned long long>(ns / 1000ull % 1000000ull));
    return t;
}

bool isKnown(const std::vector<KnownFault>& known, const std::string& failure) {
    for (const KnownFault& k : known)
        if (failure.find(k.pattern) != std::string::npos) return true;
    return false;
}

class SeedRun : public Run {
  public:
    SeedRun(uint64_t seed, const std::vector<KnownFault>& known) : m_seed(seed), m_known(known) {}
    uint64_t seed() const override { return m_seed; }
    uint64_t draw(uint64_t bound) override {
        // Each drawn value goes into the digest, so two runs whose scenarios drew differently
        // differ there too.
        const uint64_t v = exploreDraw(Draw::Scenario, bound);
        mix(v);
        return v;
    }
    // Every kind of unknown failure is kept (the first of each text); of the
    // known faults the first few.
    void fail(const std::string& what) override {
        const std::string line = oneLine(what);
        // Mixed in before the sorting below, so a failure that is dropped or repeated still
        // changes the digest. Run:: is spelled out because the mix(uint64_t) override hides the
        // text overload; that one ends in the override anyway.
        Run::mix(line);
        if (isKnown(m_known, line)) {
            if (m_knownKept < kKeptFailures / 2) {
                ++m_knownKept;
                m_failures.push_back(machineTime() + line);
            } else {
                ++m_knownDropped;
            }
            return;
        }
        ++m_unknown;
        // Kept entries begin with a time stamp, so a repeat is recognised by comparing the end of
        // the entry with the new text. The count above has already gone up, and the run fails
        // either way.
        for (const std::string& f : m_failures)
            if (f.size() > line.size() && f.compare(f.size() - line.size(), line.size(), line) == 0) return;
        m_failures.push_back(machineTime() + line);
    }
    void note(const std::string& figure) override {
        m_figures += (m_figures.empty() ? "" : ", ") + figure;
        // Also said at once, so a run that crashes still tells what it did.
        std::fprintf(stderr, "sim::explorer: %s\n", figure.c_str());
    }
    void mix(uint64_t value) override { m_digest = fnv(m_digest, &value, sizeof value); }
    // Known faults fail a run too; onlyKnownFaults() tells them apart later. The dropped ones need
    // no test, since nothing is dropped before six are kept.
    bool failed() const override { return m_unknown + m_knownKept > 0; }

    Outcome outcome() const {
        Outcome o;
        o.seed = m_seed;
        o.ok = !failed();
        o.failures = m_failures;
        // Ten known failures leave six entries and "and 4 more of these". onlyKnownFaults() skips
        // entries by that leading "and ", so the two wordings must change together.
        if (m_knownDropped) o.failures.push_back("and " + std::to_string(m_knownDropped) + " more of these");
        o.figures = m_figures;
        o.digest = m_digest;
        return o;
    }

    FILE* log = nullptr;

  private:
    uint64_t m_seed;
    // A reference to the scenario's own list, so the scenario must outlive the run.
    const std::vector<KnownFault>& m_known;
    std::vector<std::string> m_failures;
    size_t m_unknown = 0, m_knownKept = 0, m_knownDropped = 0;
    std::string m_figures;
    uint64_t m_digest = 1469598103934665603ull;
};

// The kernel log's sink is a plain function and finds the current run here. It points at a local
// of runHere() and is null outside it, so one process can have one run at a time.
SeedRun* gRun = nullptr;

// The first frame of a stack that is the package's own code, as " (in ...)".
std::string packageFrame(const std::string& stack) {
    std::istringstream in(stack);
    for (std::string line; std::getline(in, line);) {
        if (line.find("/Drivers/") == std::string::npos && line.find("/Basis/") == std::string::npos)
            continue;
        const size_t hash = line.find('#');
        const size_t at = hash == std::string::npos ? 0 : line.find(' ', hash);
        std::string frame = line.substr(at == std::string::npos ? 0 : at + 1);
        // The function and its file's name, not the whole path.
        const size_t where = frame.find(" at ");
        // "#3 WQ::readFailed() at /a/Drivers/WQ.cpp:40" becomes " in WQ::readFailed()
        // (WQ.cpp:40)". The patterns of known faults are matched against this form, so a change to
        // it can turn a known fault into a new one.
        if (where != std::string::npos) {
            const size_t slash = frame.rfind('/');
            frame = frame.substr(0, where) + " (" +
                    frame.substr(slash == std::string::npos ? where + 4 : slash + 1) + ")";
        }
        return " in " + frame;
    }
    return "";
}

// A log line without the addresses it shows (where the allocator put an
// object depends on the process the run was copied from, not on the run):
// hexadecimal numbers of six digits or more.
std::string withoutAddresses(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size();) {
        if (line.compare(i, 2, "0x") == 0 && i + 2 < line.size() &&
            std::isxdigit(static_cast<unsigned char>(line[i + 2]))) {
            size_t j = i + 2;
            while (j < line.size() && std::isxdigit(static_cast<unsigned char>(line[j]))) ++j;
            // "0x1f40" has four digits and stays; "0x7fff1234" has eight and becomes "0x?". What
            // stays is copied a character at a time below.
            if (j - i - 2 >= 6) {  // an address, whole or its low half; not a register's value
                out += "0x?";
                i = j;
                continue;
            }
        }
        out += line[i++];
    }
    return out;
}

void kernelLine(const std::string& line) {
    SeedRun* run = gRun;
    if (!run) return;
    const std::string stamped = machineTime() + line;
    // The digest takes the time stamp but no addresses, so a kernel line that comes at another
    // time changes it while another heap layout does not. The log file below gets the line whole.
    static_cast<Run*>(run)->mix(withoutAddresses(stamped));
    if (run->log) std::fprintf(run->log, "%s\n", stamped.c_str());
}

Outcome runHere(const Scenario& scenario, uint64_t seed, const RunOptions& options) {
    SeedRun run(seed, scenario.known);
    if (!options.logPath.empty()) run.log = std::fopen(options.logPath.c_str(), "w");
    gRun = &run;
    KernelLog::setSink(kernelLine);
    // The seed is handed over even with a fixed schedule, which turns off only the reordering, the
    // extra switches and the jitters.
    ExploreOptions eo;
    eo.seed = seed;
    eo.hangSeconds = options.hangSeconds;
    if (options.fixedSchedule) {
        eo.reorder = false;
        eo.switchOneIn = 0;
        eo.completionJitterNs = eo.messageJitterNs = eo.wakeJitterNs = 0;
    }
    explore(eo);
    setFaultHandler([&run](const std::string& report) {
        // The report's first line and the package's frame make one failure text, which is what the
        // known patterns are compared with; the full report goes to stderr, where the parent
        // collects it.
        run.fail(report.substr(0, report.find('\n')) + packageFrame(report));
        std::fputs(report.c_str(), stderr);
    });
    // Completions run as the real controller's workloop runs them, and the
    // rules of that context are checked.
    const usb::CompletionContext context = usb::defaultCompletionContext();
    usb::setDefaultCompletionContext(usb::CompletionContext::Workloop);
    scenario.body(run);
    usb::setDefaultCompletionContext(context);
    setFaultHandler(nullptr);
    exploreOff();
    KernelLog::setSink(nullptr);
    // Cleared only after the sink is gone, and before the run it points at leaves scope.
    gRun = nullptr;
    if (run.log) std::fclose(run.log);
    Outcome o = run.outcome();
    o.scenario = scenario.name;
    return o;
}

// The outcome, a field a line, through the pipe.
std::string serialise(const Outcome& o) {
    // Scenario, seed and wall time are not sent, because runSeed() fills them in itself. The
    // closing "end" shows that the text arrived whole.
    std::string s = "ok " + std::to_string(o.ok) + "\ndigest " + std::to_string(o.digest) + "\nfigures " +
                    oneLine(o.figures) + "\n";
    for (const std::string& f : o.failures) s += "fail " + oneLine(f) + "\n";
    s += "end\n";
    return s;
}

bool parse(const std::string& text, Outcome& o) {
    std::istringstream in(text);
    std::string line;
    bool ended = false;
    while (std::getline(in, line)) {
        if (line.rfind("ok ", 0) == 0) o.ok = line.substr(3) == "1";
        if (line.rfind("digest ", 0) == 0) o.digest = std::strtoull(line.c_str() + 7, nullptr, 10);
        if (line.rfind("figures ", 0) == 0) o.figures = line.substr(8);
        if (line.rfind("fail ", 0) == 0) o.failures.push_back(line.substr(5));
        if (line == "end") ended = true;
    }
    // False when "end" never came: the child died before or while writing, and the fields read so
    // far can't be relied on.
    return ended;
}

std::string lastLines(const std::string& text, size_t count) {
    // A final newline is not counted as a line of its own: for "a\nb\nc\n" and a count of 2 the
    // result is "b\nc\n". With fewer lines than asked for, the whole text comes back.
    size_t at = text.size();
    if (at > 0 && text[at - 1] == '\n') --at;
    for (size_t n = 0; n < count && at > 0; ++n) {
        const size_t nl = text.rfind('\n', at - 1);
        if (nl == std::string::npos) return text;
        at = nl;
    }
    return at == 0 ? text : text.substr(at + 1);
}

// Why a run that ended early ended, as a line: the machine's own report (a
// hang, a deadlock, a stack overflow, a sanitizer's finding) and the first
// frame of the package's code below it, else the last thing it said.
std::string whyItEnded(const std::string& output) {
    // The machine's reports, the most telling first.
    static const char* const kReports[] = {"sim::explore: hang",
                                           "ERROR: AddressSanitizer",
                                           "deadlock at machine time",
                                           "overflowed its stack",
                                           "runtime error:",
                                           "sim::explore: crash",
                                           "sim: "};
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    size_t at = lines.size();
    // The order of kReports decides before the position in the output does: a hang is chosen over
    // a later "sim: " line. Within one kind the last matching line wins, and lines.size() stands
    // for none found.
    for (const char* r : kReports) {
        for (size_t i = lines.size(); i-- > 0 && at == lines.size();)
            if (lines[i].find(r) != std::string::npos) at = i;
        if (at != lines.size()) break;
    }
    if (at == lines.size()) return oneLine(lastLines(output, 3));
    // Up to eight frames of the package's code, innermost first.
    std::string frame;
    unsigned frames = 0;
    for (size_t i = at + 1; i < lines.size() && frames < 8; ++i)
        if (lines[i].find("/Drivers/") != std::string::npos ||
            lines[i].find("/Basis/") != std::string::npos) {
            const std::string f = packageFrame(lines[i]);
            // Each frame comes back starting with " in "; later ones lose the "in", giving " in A
            // (a.cpp:1) < B (b.cpp:2)". A known pattern that starts with "in " therefore looks at
            // the innermost frame, and one without it can match any of the eight.
            frame += frames++ ? " <" + f.substr(3) : f;
        }
    auto trim = [](std::string s) {
        const size_t b = s.find_first_not_of(" \t");
        return b == std::string::npos ? std::string() : s.substr(b);
    };
    return trim(lines[at]) + frame;
}

}  // namespace

void Run::mix(const std::string& text) {
    // The text is hashed by itself first and goes in as one number, so "ab" then "c" differs from
    // "a" then "bc".
    uint64_t h = fnv(1469598103934665603ull, text.data(), text.size());
    mix(h);
}

std::string Outcome::text() const {
    const std::string head = scenario + " seed " + std::to_string(seed);
    if (ok) return head + ": ok\n";
    std::string out;
    for (const std::string& f : failures) out += head + ": " + f + "\n";
    if (failures.empty()) out += head + ": FAILED\n";
    return out;
}

Outcome runSeed(const Scenario& scenario, uint64_t seed, const RunOptions& options) {
    const auto wall = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    };
    // Without the fork there is no time limit, and a crash in the scenario ends the caller too.
    if (options.inProcess) {
        Outcome o = runHere(scenario, seed, options);
        o.wallSeconds = seconds();
        return o;
    }
    // Text still in the stdio buffers would be copied by the fork and printed a second time by the
    // child.
    std::fflush(stdout);
    std::fflush(stderr);
    int out[2], err[2];
    Outcome o;
    o.scenario = scenario.name;
    o.seed = seed;
    if (pipe(out) != 0 || pipe(err) != 0) {
        o.failures.push_back("no pipe for the run");
        return o;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        close(err[0]);
        // Everything the run prints goes down the second pipe, so it can't mix with the result on
        // the first.
        dup2(err[1], 1);
        dup2(err[1], 2);
        const std::string text = serialise(runHere(scenario, seed, options));
        const char* p = text.data();
        // write() may take only part of the text, so the rest is offered again until all is sent
        // or it fails.
        for (size_t left = text.size(); left > 0;) {
            const ssize_t n = write(out[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= size_t(n);
        }
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips the exit handlers and static destructors copied from the parent, and does
        // not flush stdio, hence the two flushes before it.
        _exit(0);
    }
    // The parent must drop its own write ends, or its reads would never see the end of the pipes.
    close(out[1]);
    close(err[1]);
    std::string result, output;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    bool open[2] = {true, true};
    bool killed = false;
    char chunk[65536];
    // Both pipes are drained in one loop, since a child blocked on a full pipe could not finish.
    // The loop ends when both have closed or the wall time is up.
    while (open[0] || open[1]) {
        const double left = double(options.timeoutSeconds) - seconds();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // poll() ignores a negative descriptor, so a closed pipe no longer wakes it.
        for (int i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i ? err[0] : out[0]) : -1;
        // Waits a second at most before the time limit is looked at again; the extra millisecond
        // keeps a tiny remainder from rounding to no wait at all. With 0.25 s left it waits 251
        // ms.
        if (poll(fds, 2, int(std::min(left, 1.0) * 1000) + 1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n <= 0) {
                open[i] = false;
                continue;
            }
            (i ? output : result).append(chunk, size_t(n));
            // Past 4 MiB only the last 2 MiB stay, which bounds the memory a talkative run takes;
            // whyItEnded() and lastLines() look for the end of the output.
            if (output.size() > (1u << 22)) output.erase(0, output.size() - (1u << 21));
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.wallSeconds = seconds();
    const bool parsed = parse(result, o);
    // Tested first, because our own SIGKILL would otherwise be reported as a run that ended by
    // signal 9.
    if (killed) {
        o.ok = false;
        o.failures.push_back("no end after " + std::to_string(options.timeoutSeconds) + " s of wall time");
    } else if (!parsed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Overrides an ok the child may have sent before it ended badly.
        o.ok = false;
        std::string how = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                              : "ended with status " + std::to_string(WEXITSTATUS(status));
        const std::string why = whyItEnded(output);
        o.failures.push_back("the run " + how + (why.empty() ? "" : ": " + why));
    }
    if (!o.ok) o.output = lastLines(output, 200);
    return o;
}

bool onlyKnownFaults(const Scenario& scenario, const Outcome& outcome, std::string* mends) {
    // False for a run that passed, and for a failed one without any text to judge by. mends is
    // written only when the answer is true.
    if (outcome.ok || outcome.failures.empty()) return false;
    std::string waits;
    for (const std::string& f : outcome.failures) {
        if (f.rfind("and ", 0) == 0) continue;
        const KnownFault* hit = nullptr;
        for (const KnownFault& k : scenario.known)
            if (f.find(k.pattern) != std::string::npos) hit = &k;
        // One failure that matches no pattern is enough to make the whole outcome new.
        if (!hit) return false;
        // Faults that share a mend name it once: "a transfer was judged late" and "samples came
        // back of" both wait for the 64-bit bus frames.
        if (waits.find(hit->mend) == std::string::npos)
            waits += (waits.empty() ? "" : "; ") + std::string(hit->mend);
    }
    if (mends) *mends = waits;
    return true;
}

// The name must match exactly; null means there is no such scenario.
const Scenario* findScenario(const std::string& name) {
    for (const Scenario& s : scenarios())
        if (name == s.name) return &s;
    return nullptr;
}

}  // namespace sim::explorer
