#include <sim/AudioServerSteps.h>

#include <sim/Clock.h>

#include <cstdio>

namespace sim {

namespace {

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

std::string describeChange(const ConfigurationChange& c) {
    char line[160];
    std::snprintf(line, sizeof line, "change %llu (%s): %s, status %d%s", static_cast<unsigned long long>(c.action),
                  actionName(c.action), c.performed ? "performed" : "NOT performed", int(c.status),
                  c.ioWasRunning ? ", with the IO held" : "");
    return line;
}

std::string describeFigures(const IOReport& r) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "%.0f Hz, %u in / %u out, latency in %u / out %u, safety offset in %u / out %u frames", r.rate,
                  unsigned(r.inputChannels), unsigned(r.outputChannels), unsigned(r.inputLatency),
                  unsigned(r.outputLatency), unsigned(r.inputSafetyOffset), unsigned(r.outputSafetyOffset));
    return line;
}

std::string describeTone(const ToneClient::Analysis& a) {
    if (!a.heard) return "the tone did NOT come back";
    char line[160];
    std::snprintf(line, sizeof line, "the tone came back after %lld frames, %s over %llu frames",
                  static_cast<long long>(a.delay), a.bitExact() ? "bit-exact" : "NOT bit-exact",
                  static_cast<unsigned long long>(a.compared));
    return line;
}

AudioStreamBasicDescription otherDepth(const AudioStreamBasicDescription& format) {
    AudioStreamBasicDescription f = format;
    if (f.mFormatID == 0) return f;
    f.mBitsPerChannel = f.mBitsPerChannel == 16 ? 24 : 16;
    return f;
}

StepOutcome runChangeStep(AudioServer& server, AudioObjectID device, ToneClient& tone, double seconds,
                          const std::function<void()>& ask, const StepSay& say) {
    StepOutcome out;
    const size_t before = server.configurationChanges().size();
    ask();
    server.settle();
    const std::vector<ConfigurationChange> changes = server.configurationChanges();
    for (size_t i = before; i < changes.size(); ++i) {
        if (changes[i].deviceID != device) continue;
        ++out.changes;
        out.allPerformed = out.allPerformed && changes[i].performed && changes[i].status == 0;
        say("   the server: " + describeChange(changes[i]));
    }
    if (out.changes == 0) say("   the server: no configuration change was asked for");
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
