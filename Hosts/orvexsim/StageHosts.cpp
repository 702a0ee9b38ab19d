// Stage: the hosts of the plug-ins. A plug-in bundle is installed on the
// machine and loaded through CFPlugIn by two processes of one user, as the
// audio server and a CoreAudio application load the package's plug-ins: each
// process gets its own copy of the bundle (its own globals), and a preference
// that one process writes reaches the other once it synchronises.
#include <cstdio>
#include <string>

#include <OrvexSample.h>
#include <sim/HostProcess.h>
#include <sim/PlugIns.h>

#include "Stage.h"

namespace {

OrvexSampleInterface& sample(void* instance) {
    return **static_cast<OrvexSampleInterface**>(instance);
}

}  // namespace

bool runHostsStage(const orvexsim::StageOptions&, orvexsim::StageReport& report) {
    const std::string bundle =
        sim::installBundle(ORVEX_PLUGINS_DIR "/OrvexSample.bundle", "/Library/Audio/Plug-Ins/HAL");
    if (bundle.empty()) {
        orvexsim::say("== the sample bundle could not be installed\n");
        return false;
    }
    orvexsim::say("== installed %s on the machine\n", bundle.c_str());
    const int uid = sim::createUser("tembra");
    sim::HostProcess audioServer(88, "coreaudiod", uid);
    sim::HostProcess application(640, "Audio MIDI Setup", uid);
    bool ok = true;
    void* a = audioServer.loadPlugIn(bundle, kOrvexSampleTypeID);
    void* b = application.loadPlugIn(bundle, kOrvexSampleTypeID);
    if (!a || !b) {
        orvexsim::say("== not loaded: %s%s\n", audioServer.error().c_str(), application.error().c_str());
        return false;
    }
    orvexsim::say(
        "   processes 88 \"coreaudiod\" and 640 \"Audio MIDI Setup\" (user %s) loaded it: %d copies\n",
        audioServer.user().name.c_str(), sim::loadedBundleCopies());
    ok = sim::loadedBundleCopies() == 2 && ok;

    int countA = 0, countB = 0;
    audioServer.run([&] {
        for (int i = 0; i < 3; ++i) countA = sample(a).Count(a);
    });
    application.run([&] { countB = sample(b).Count(b); });
    orvexsim::say(
        "   the bundle's counter: 3 calls in coreaudiod give %d, 1 call in Audio MIDI Setup gives %d\n",
        countA, countB);
    ok = countA == 3 && countB == 1 && ok;

    int before = 0, after = 0;
    application.run([&] { before = sample(b).ReadPreference(b); });
    audioServer.run([&] { sample(a).WritePreference(a, 48000); });
    ok = audioServer.runQueues() && ok;
    application.run([&] { after = sample(b).ReadPreference(b); });
    orvexsim::say(
        "   coreaudiod writes SampleValue 48000 on its queue; Audio MIDI Setup read %d before, %d after "
        "synchronising\n",
        before, after);
    ok = before == -1 && after == 48000 && ok;
    for (const sim::LogLine& l : audioServer.log()) orvexsim::say("     [88] %s\n", l.text.c_str());

    audioServer.run([&] { sample(a).Release(a); });
    application.run([&] { sample(b).Release(b); });
    audioServer.end();
    application.end();
    orvexsim::say("   both processes ended: %d copies loaded\n", sim::loadedBundleCopies());
    ok = sim::loadedBundleCopies() == 0 && ok;
    report.add("2 private copies");
    report.add("counters " + std::to_string(countA) + " and " + std::to_string(countB));
    report.add("preference " + std::to_string(after) + " seen after synchronising");
    return ok;
}
