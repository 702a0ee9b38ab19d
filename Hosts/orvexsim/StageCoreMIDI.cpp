// Stage: CoreMIDI. The MIDI driver's bundle is installed and the MIDI server
// loads it; with the Orvex configured and streaming (MIDI moves only then)
// and its MIDI input playing its output back, a MIDI application sends notes,
// a running-status pair and a 300-byte SysEx to the device's destination and
// reads from its source what comes back; then the server restarts and finds
// the device it kept.
#include <cstdio>
#include <string>

#include <sim/IOKitKernel.h>
#include <sim/MIDIRoundTrip.h>

#include "Stage.h"

bool runCoreMIDIStage(const orvexsim::StageOptions& stage, orvexsim::StageReport& report) {
    sim::bootIOKit();
    const orvexsim::KernelCensus census;
    sim::MIDIRoundTripOptions options;
    options.fullSpeed = stage.fullSpeed;
    const sim::MIDIRoundTripResult r = sim::runMIDIRoundTrip(options);
    size_t sentBytes = 0;
    for (const sim::MIDIPacketRecord& p : r.sent) sentBytes += p.bytes.size();
    char figures[200];
    std::snprintf(figures, sizeof figures,
                  "%zu bytes sent in %zu packets, %zu packets back %s, %.1f ms to the last", sentBytes,
                  r.sent.size(), r.received.size(),
                  r.wellFormed && r.byteExact ? "well formed and byte-exact" : "WRONG", r.lastMs);
    report.add(figures);
    report.add(r.keptAfterRestart ? "kept device used again" : "kept device NOT used again");
    return census.check("coremidi", report) && r.ok;
}
