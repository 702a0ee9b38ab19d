// orvexsim --explore: the exploration scenarios for a person, N seeds of
// each (or of one), a line per failure with its seed and a summary per
// scenario with the wall time it took per 1000 seeds.
#include "Explore.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sim/ExploreScenarios.h>

#include "Stage.h"

namespace orvexsim {

namespace {

using sim::explorer::Outcome;
using sim::explorer::Scenario;

// A run adds to failed or to known, not to both; passed runs are the seeds left over.
struct Tally {
    unsigned seeds = 0, failed = 0, known = 0;
    double wall = 0;
};

// One result, as a worker sends it: "scenario seed state wall" then the failure lines.
std::string resultLine(const Scenario& s, const Outcome& o) {
    std::string state = o.ok ? "ok" : sim::explorer::onlyKnownFaults(s, o) ? "known" : "failed";
    char head[256];
    // The reader splits this line at white space with fixed field widths, so a scenario's name
    // must be a single word of at most 127 characters.
    std::snprintf(head, sizeof head, "R %s %llu %s %.4f\n", s.name, static_cast<unsigned long long>(o.seed),
                  state.c_str(), o.wallSeconds);
    std::string out = head;
    out += std::string("V ") + s.name + " seed " + std::to_string(o.seed) + ": " + (o.ok ? "ok" : "FAILED") +
           (o.figures.empty() ? "" : ": " + o.figures) + "\n";
    if (!o.ok) {
        std::string mends;
        sim::explorer::onlyKnownFaults(s, o, &mends);
        // Sent line by line, each with its own prefix, because the reader sorts the stream by the
        // first two characters of every line.
        std::istringstream lines(o.text());
        for (std::string line; std::getline(lines, line);)
            out += "F " + line + (mends.empty() ? "" : "  [waits for " + mends + "]") + "\n";
        std::istringstream said(o.output);
        for (std::string line; std::getline(said, line);) out += "O " + line + "\n";
    }
    return out;
}

// A write to a pipe may take only part of the text, so the rest is offered again. On an error the
// remainder is dropped without a report.
void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    for (size_t left = text.size(); left > 0;) {
        const ssize_t n = write(fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= size_t(n);
    }
}

}  // namespace

// Gives 2 when no scenario matches or a pipe cannot be made, 1 when a run failed in a way not
// already known, else 0. Known faults are shown in the table but leave the status at 0.
int runExplore(const ExploreCommand& command) {
    std::vector<const Scenario*> chosen;
    for (const Scenario& s : sim::explorer::scenarios())
        if (command.scenario.empty() || command.scenario == s.name) chosen.push_back(&s);
    if (chosen.empty()) {
        std::fprintf(stderr, "orvexsim: no scenario named %s; there are:\n", command.scenario.c_str());
        for (const Scenario& s : sim::explorer::scenarios())
            std::fprintf(stderr, "  %-22s %s\n", s.name, s.what);
        return 2;
    }
    say("== exploring %zu scenario(s), %llu seed(s) each from seed %llu, %u at a time\n", chosen.size(),
        static_cast<unsigned long long>(command.seeds), static_cast<unsigned long long>(command.firstSeed),
        command.jobs);
    for (const Scenario* s : chosen) say("   %-22s %s\n", s->name, s->what);

    sim::explorer::RunOptions options;
    options.logPath = command.logPath;
    options.fixedSchedule = command.fixedSchedule;
    // Work items: every seed of every chosen scenario, dealt to the workers in turn.
    struct Item {
        const Scenario* scenario;
        uint64_t seed;
    };
    std::vector<Item> items;
    for (const Scenario* s : chosen)
        for (uint64_t i = 0; i < command.seeds; ++i) items.push_back({s, command.firstSeed + i});
    // At least one worker is needed: with 0 nothing would run, and this number is also the step
    // through the items.
    const unsigned jobs = command.jobs < 1 ? 1 : command.jobs;
    std::vector<int> fds;
    std::vector<pid_t> workers;
    for (unsigned w = 0; w < jobs; ++w) {
        int p[2];
        if (pipe(p) != 0) return 2;
        const pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            // The split is fixed beforehand, so workers need no coordination; each has its own
            // copy of the items from the fork. With 3 jobs and 7 items, worker 0 runs 0, 3 and 6,
            // worker 1 runs 1 and 4, and worker 2 runs 2 and 5.
            for (size_t i = w; i < items.size(); i += jobs)
                writeAll(p[1],
                         resultLine(*items[i].scenario,
                                    sim::explorer::runSeed(*items[i].scenario, items[i].seed, options)));
            close(p[1]);
            // Leaves without flushing stdio or running exit handlers, which would print again
            // whatever the parent had buffered at the fork.
            _exit(0);
        }
        // While the parent held a write end, the pipe would never report its end. Closing it
        // before the next fork also keeps later workers from inheriting it.
        close(p[1]);
        fds.push_back(p[0]);
        workers.push_back(pid);
    }
    std::map<std::string, Tally> tallies;
    std::vector<std::string> buffers(fds.size());
    size_t open = fds.size();
    const auto wall = std::chrono::steady_clock::now();
    size_t done = 0;
    while (open > 0) {
        std::vector<pollfd> p;
        // Finished pipes stay in the list as -1, which poll skips, so that index i keeps matching
        // fds and buffers.
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        if (poll(p.data(), p.size(), -1) < 0) break;
        for (size_t i = 0; i < p.size(); ++i) {
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[8192];
            const ssize_t n = read(fds[i], chunk, sizeof chunk);
            if (n <= 0) {
                close(fds[i]);
                fds[i] = -1;
                --open;
                continue;
            }
            // A read can stop in the middle of a line, so the unfinished tail waits in the
            // worker's buffer for the next chunk.
            buffers[i].append(chunk, size_t(n));
            for (size_t nl; (nl = buffers[i].find('\n')) != std::string::npos;) {
                const std::string line = buffers[i].substr(0, nl);
                buffers[i].erase(0, nl + 1);
                // Failure lines are shown in every mode, while the O and V lines below need
                // everyRun.
                if (line.rfind("F ", 0) == 0) {
                    say("%s\n", line.c_str() + 2);
                    continue;
                }
                if (line.rfind("O ", 0) == 0) {
                    if (command.everyRun) say("      | %s\n", line.c_str() + 2);
                    continue;
                }
                if (line.rfind("V ", 0) == 0) {
                    if (command.everyRun) say("   %s\n", line.c_str() + 2);
                    continue;
                }
                char name[128], state[16];
                unsigned long long seed = 0;
                double seconds = 0;
                if (std::sscanf(line.c_str(), "R %127s %llu %15s %lf", name, &seed, state, &seconds) != 4)
                    continue;
                Tally& t = tallies[name];
                ++t.seeds;
                // Sums the time of the runs themselves, so with several workers it can exceed the
                // time that really went by.
                t.wall += seconds;
                if (!std::strcmp(state, "failed")) ++t.failed;
                if (!std::strcmp(state, "known")) ++t.known;
                if (++done % 100 == 0)
                    say("   %zu of %zu runs, %.0f s\n", done, items.size(),
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
            }
        }
    }
    // Comes after the pipes are drained, since a worker blocked on a full pipe could not exit.
    for (pid_t pid : workers) waitpid(pid, nullptr, 0);
    say("\n%-22s %7s %7s %7s %16s\n", "scenario", "seeds", "failed", "known", "wall s/1000 seeds");
    unsigned failed = 0;
    for (const Scenario* s : chosen) {
        const Tally& t = tallies[s->name];
        failed += t.failed;
        // 50 seeds that took 12.5 s together show as 12.5 * 1000 / 50 = 250.0; a scenario without
        // results shows 0 instead of dividing by zero.
        say("%-22s %7u %7u %7u %16.1f\n", s->name, t.seeds, t.failed, t.known,
            t.seeds ? t.wall * 1000.0 / t.seeds : 0.0);
    }
    say("\n== %u run(s) failed (a known fault waits for its mend; any other failure is new)\n", failed);
    return failed ? 1 : 0;
}

}  // namespace orvexsim
