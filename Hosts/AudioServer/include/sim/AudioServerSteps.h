// Configuration changes made while the audio server streams a tone through
// a device: one step asks for a change the way a client or the system would
// (a sample-rate write, a format write, sleep and wake, another process's
// configuration), then shows what the server performed, the device's
// figures as the IO thread read them again, and whether the tone is back
// bit for bit. The command and the main job's stage share it.
#pragma once

#include <sim/AudioServer.h>
#include <sim/AudioServerIO.h>

#include <IOKit/IOReturn.h>
#include <QsDriverSettings.h>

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

// What the kernel runs now, for the lines below (may be empty).
using KernelState = std::function<std::string()>;

// The machine sleeps and wakes while a process ("SystemUIServer", pid
// `halPid`) runs the HAL plug-in from its bundle (a machine path), as on a
// Mac where every CoreAudio process loads it: the kernel unconfigures the
// device for sleep and on waking tells its clients the stream is at power
// on; the HAL plug-in recovers it as a broken stream, while the Audio Server
// plug-in asks its host for the wake-up change. Says each part; false when
// the HAL plug-in did not load.
bool sleepAndWake(const std::string& halBundle, int halPid, const StepSay& say,
                  const KernelState& kernel = {});
// A HAL plug-in's process configures the device as its elected process
// does: the settings into the driver block, then request 1 (which makes the
// kernel tell every client STC_INITCOMPLETE). Says the outcome.
IOReturn configureAsHALProcess(int pid, const QsChannelSettings& settings, const StepSay& say,
                               const KernelState& kernel = {});

// Short texts of what a step saw.
std::string describeChange(const ConfigurationChange& change);
std::string describeFigures(const IOReport& figures);
std::string describeTone(const ToneClient::Analysis& tone);

}  // namespace sim
