// Configuration changes made while the audio server streams a tone through
// a device: one step asks for a change the way a client or the system would
// (a sample-rate write, a format write, sleep and wake, another process's
// configuration), then shows what the server performed, the device's
// figures as the IO thread read them again, and whether the tone is back
// bit for bit. The command and the main job's stage share it.
#pragma once

#include <sim/AudioServer.h>
#include <sim/AudioServerIO.h>

#include <functional>
#include <string>

namespace sim {

struct StepOutcome {
    size_t changes = 0;  // configuration changes performed for it
    bool allPerformed = true;
    IOReport figures;  // the IO thread's, after the step
    ToneClient::Analysis tone;
};

using StepSay = std::function<void(const std::string&)>;

// Runs `ask` (which asks for the change and says what it did), lets the
// server perform what was asked, plays on for `seconds` and says what came
// of it.
StepOutcome runChangeStep(AudioServer& server, AudioObjectID device, ToneClient& tone, double seconds,
                          const std::function<void()>& ask, const StepSay& say);

// The device's output stream's physical format with another depth (24 for
// 16, else 16), or a zeroed one when the stream has none.
AudioStreamBasicDescription otherDepth(const AudioStreamBasicDescription& format);

// Short texts of what a step saw.
std::string describeChange(const ConfigurationChange& change);
std::string describeFigures(const IOReport& figures);
std::string describeTone(const ToneClient::Analysis& tone);

}  // namespace sim
