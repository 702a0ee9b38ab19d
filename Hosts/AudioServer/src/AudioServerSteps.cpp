/*
 * Carries out test steps against the simulated audio system and tells each result as a line of
 * text through the caller's callback. One step sends the system through sleep and wake with the
 * HAL plug-in loaded in a client process, one writes settings into the driver's shared block from
 * a short-lived process, and one asks a running server for a configuration change and then checks
 * the IO thread's figures and the returned tone. The describe functions turn the results into text
 * and change nothing. The steps also return a result, so a caller need not read the text.
 */
#include <sim/AudioServerSteps.h>

#include <DriverSM.h>
#include <sim/Clock.h>
#include <sim/CoreAudioClient.h>
#include <sim/OrvexClient.h>
#include <sim/SystemPower.h>
#include <sim/Task.h>

#include <cstring>

#include <cstdio>

namespace sim {

namespace {

// Used for the wording of describeChange only; a number outside 0 to 10 reads as "unknown" and is
// still printed beside it.
const char* actionName(UInt64 action) {
    switch (action) {
        case 0:
            return "wake-up";
        case 1:
            return "sample rate";
        case 2:
        case 3:
            return "physical format";
        case 4:
            return "new configuration";
        case 5:
            return "mixer mode";
        case 6:
        case 7:
            return "data source";
        case 8:
            return "digital-out mode";
        case 9:
            return "clock source";
        case 10:
            return "firmware-update removal";
        default:
            return "unknown";
    }
}

}  // namespace

// A stop and restart of IO takes precedence over a mere hold in the text. Action 1, performed with
// status 0 while IO was running but not stopped, gives "change 1 (sample rate): performed, status
// 0, IO held meanwhile".
std::string describeChange(const ConfigurationChange& c) {
    char line[160];
    std::snprintf(line, sizeof line, "change %llu (%s): %s, status %d%s",
                  static_cast<unsigned long long>(c.action), actionName(c.action),
                  c.performed ? "performed" : "NOT performed", int(c.status),
                  c.ioStopped      ? ", IO stopped and started again around it"
                  : c.ioWasRunning ? ", IO held meanwhile"
                                   : "");
    return line;
}

std::string describeFigures(const IOReport& r) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "%.0f Hz, %u in / %u out, latency in %u / out %u, safety offset in %u / out %u frames",
                  r.rate, unsigned(r.inputChannels), unsigned(r.outputChannels), unsigned(r.inputLatency),
                  unsigned(r.outputLatency), unsigned(r.inputSafetyOffset), unsigned(r.outputSafetyOffset));
    return line;
}

std::string describeTone(const ToneClient::Analysis& a) {
    // Without a tone there is no delay or comparison to report, so those fields are not read.
    if (!a.heard) return "the tone did NOT come back";
    char line[160];
    std::snprintf(line, sizeof line, "the tone came back after %lld frames, %s over %llu frames",
                  static_cast<long long>(a.delay), a.bitExact() ? "bit-exact" : "NOT bit-exact",
                  static_cast<unsigned long long>(a.compared));
    return line;
}

namespace {

// A simulated process of its own for the length of a call.
template <class Body>
void inProcess(int pid, const char* name, Body&& body) {
    task_t task = createTask(pid, name);
    {
        // The scope must close before the task is killed, so that the caller is no longer inside
        // the process being removed.
        TaskScope in(task);
        body();
    }
    killTask(task);
    releaseTask(task);
}

// The callback is optional: an empty one adds nothing to the line.
std::string now(const KernelState& kernel) {
    return kernel ? "; the kernel runs: " + kernel() : std::string();
}

}  // namespace

// The result says whether the plug-in loaded, not whether the sleep was accepted; a refused sleep
// shows only in the text.
bool sleepAndWake(const std::string& halBundle, int halPid, const StepSay& say, const KernelState& kernel) {
    CoreAudioClient client(halPid, "SystemUIServer");
    const bool loaded = !halBundle.empty() && client.start(halBundle);
    char line[160];
    std::snprintf(line, sizeof line, "   process %d \"SystemUIServer\" runs the HAL plug-in: %s", halPid,
                  loaded ? "yes" : "NO");
    say(line);
    const bool slept = SystemPower::sleep();
    say(std::string("   sleep ") + (slept ? "done" : "REFUSED") + now(kernel));
    // Called even after a refused sleep, so the step goes the same way in both cases.
    SystemPower::wake();
    // The HAL plug-in's recovery waits 3 s after the power-on notice.
    sleepFor(4'000'000'000ull);
    say("   wake" + now(kernel));
    // Stopped only if it was started, while the client process is ended in either case.
    if (loaded) client.stop();
    client.end();
    return loaded;
}

IOReturn configureAsHALProcess(int pid, const QsChannelSettings& settings, const StepSay& say,
                               const KernelState& kernel) {
    // Stays the result when no service or connection is found.
    IOReturn r = kIOReturnNotOpen;
    inProcess(pid, "SystemUIServer", [&] {
        auto service = OrvexService::find();
        auto connection = service ? OrvexConnection::open(service->service(), 0) : nullptr;
        void* mapped = nullptr;
        r = connection ? connection->map(kOrvexDriverBlock, &mapped) : kIOReturnNotOpen;
        // Leaves only the lambda: the process is still torn down and the status still reported.
        if (r != kIOReturnSuccess) return;
        // The settings must be in the mapped block before the request is sent, and the block stays
        // mapped until the request has returned.
        std::memcpy(&static_cast<DriverSM*>(mapped)->mCurrentSettings, &settings, sizeof settings);
        OSXDispatch configure = orvexRequest(1);
        r = connection->request(configure);
        connection->unmap(kOrvexDriverBlock, mapped);
    });
    char line[160];
    std::snprintf(line, sizeof line, "   process %d \"SystemUIServer\": request 1 status 0x%08X", pid,
                  unsigned(r));
    say(line + now(kernel));
    return r;
}

StepOutcome runChangeStep(AudioServer& server, AudioObjectID device, ToneClient& tone, double seconds,
                          const std::function<void()>& ask, const StepSay& say) {
    StepOutcome out;
    // The server's list also holds changes from earlier steps. Its length before the request marks
    // where this step's entries begin: with 3 entries before and 5 after, indexes 3 and 4 are
    // looked at.
    const size_t before = server.configurationChanges().size();
    ask();
    server.settle();
    const std::vector<ConfigurationChange> changes = server.configurationChanges();
    for (size_t i = before; i < changes.size(); ++i) {
        if (changes[i].deviceID != device) continue;
        ++out.changes;
        // One change that was not performed, or ended with a status, makes this false for the rest
        // of the step.
        out.allPerformed = out.allPerformed && changes[i].performed && changes[i].status == 0;
        say("   the server: " + describeChange(changes[i]));
    }
    if (out.changes == 0) say("   the server: no configuration change was asked for");
    // Gives IO time to run on the new timeline before the figures and tone are read. Seconds
    // become nanoseconds, 0.5 giving 500000000; the value must not be negative, since it is cast
    // to an unsigned integer.
    sleepFor(uint64_t(seconds * 1e9));
    out.figures = server.ioReport(device);
    out.tone = tone.analyse();
    char resyncs[80];
    std::snprintf(resyncs, sizeof resyncs, " (%llu new timelines so far)",
                  static_cast<unsigned long long>(out.figures.resyncs));
    say("   the IO thread reads: " + describeFigures(out.figures) + resyncs);
    say("   " + describeTone(out.tone));
    return out;
}

}  // namespace sim
