// The device removed (unplugged, or gone into firmware-update mode) while the
// audio server reads every property of every object, a control application
// reads the device's custom properties and the server's IO thread plays: no
// mapping of the device goes away under a read that is in the device, and
// once the device is gone every read of its objects answers that the object
// is unknown. The removal comes at the racing moment: while the kernel is
// still answering a request of a read.
#include <gmock/gmock.h>

#include <QS_StateChange.h>
#include <sim/KernelAlloc.h>

#include <atomic>
#include <map>
#include <memory>

#include "FakeOrvexFixture.h"

namespace {

constexpr OSStatus kBadObject = OSStatus(kAudioHardwareBadObjectError);
constexpr uint32_t kDriverVersion = 22;  // the sub-code the 'QsDV' read sends

struct Removal {
    const char* what;
    bool unplug;  // else: firmware-update mode
};
void PrintTo(const Removal& r, std::ostream* os) {
    *os << r.what;
}

class RemovalUnderLoad : public FakeOrvexFixture, public ::testing::WithParamInterface<Removal> {
  protected:
    // What the poller saw after the device was gone: statuses by object.
    struct Seen {
        std::atomic<bool> stop{false}, ended{false}, gone{false};
        std::atomic<uint64_t> rounds{0}, afterRemoval{0};
        std::mutex lock;
        std::map<OSStatus, uint64_t> statusesAfter;  // of the device's objects, once gone
    };

    // Reads everything an audio server and a control application read, round
    // after round, in the server's process.
    void startPoller(const std::shared_ptr<Seen>& seen) {
        task_t task = server->process().task();
        AudioServerPlugInDriverRef driver = ref();
        const pid_t client = pid;
        sim::startThread(
            [seen, task, driver, client] {
                sim::TaskScope in(task);
                const sim::PropertyWalker walker(driver, client);
                static constexpr AudioObjectPropertySelector kCustom[] = {
                    'QsMM', 'QsSV', 'QsIL', 'QsOL', 'QsPD', 'QsVD', 'QsDM',
                    'QsDV', 'QsFV', 'QsSW', 'QsDS', 'QsRM', 'QsPC'};
                while (!seen->stop) {
                    const bool gone = seen->gone;
                    walker.walk();
                    std::vector<OSStatus> statuses;
                    // The device's objects by their IDs, as a client that kept them asks.
                    for (AudioObjectID id = kDevice; id <= kOutputMute; ++id) {
                        const sim::WalkedObject o = walker.readObject(id);
                        for (const sim::WalkedProperty& p : o.properties) statuses.push_back(p.dataStatus);
                    }
                    for (AudioObjectPropertySelector s : kCustom) {
                        const AudioObjectPropertyAddress a = {s, kAudioObjectPropertyScopeGlobal, 0};
                        CFTypeRef object = nullptr;
                        UInt32 written = 0;
                        statuses.push_back((*driver)->GetPropertyData(driver, kDevice, client, &a, 0, nullptr,
                                                                      sizeof object, &written, &object));
                        if (object) CFRelease(object);
                    }
                    if (gone) {
                        std::lock_guard<std::mutex> g(seen->lock);
                        for (OSStatus s : statuses) ++seen->statusesAfter[s];
                        ++seen->afterRemoval;
                    }
                    ++seen->rounds;
                    sim::sleepFor(sim::kNsPerMs);
                }
                seen->ended = true;
            },
            "control application");
    }

    static bool waitFor(const std::function<bool()>& done, int ms = 5000) {
        for (int i = 0; i < ms && !done(); ++i) sim::sleepFor(sim::kNsPerMs);
        return done();
    }
};

TEST_P(RemovalUnderLoad, NoMappingGoesUnderAReadAndTheGoneDeviceIsUnknown) {
    const Removal removal = GetParam();
    device.configured = true;
    device.current = {44100, 2, 24, 2, 24, 0};
    activate();
    fake::startStreaming({44100});
    sim::ToneClient tone;
    ASSERT_EQ(server->startIOThread(kDevice, tone).startStatus, 0);

    // The racing moment: the kernel answers a read's request slowly, and the
    // device goes while it does.
    struct Moment {
        std::atomic<bool> armed{false}, happened{false};
        size_t viewsBefore = 0, viewsAfter = 0;
    };
    auto moment = std::make_shared<Moment>();
    const bool unplug = removal.unplug;
    fake::script().answer = [moment, unplug](OSXDispatch& b) -> uint32_t {
        uint32_t sub;
        std::memcpy(&sub, b.payload, 4);
        if (b.iReq != 35 || sub != kDriverVersion || !moment->armed.exchange(false)) return 0x7FFFFFFF;
        moment->viewsBefore = sim::liveMemoryViews();
        if (unplug)
            sim::startThread([] { fake::unplug(); }, "unplug");
        else
            fake::sendStateChange(STC_FIRMWAREUPDATE);
        sim::sleepFor(20 * sim::kNsPerMs);
        moment->viewsAfter = sim::liveMemoryViews();
        moment->happened = true;
        return 0x7FFFFFFF;
    };
    auto seen = std::make_shared<Seen>();
    startPoller(seen);
    ASSERT_TRUE(waitFor([&] { return seen->rounds > 3; }));
    moment->armed = true;
    ASSERT_TRUE(waitFor([&] { return moment->happened.load(); }));
    ASSERT_TRUE(waitFor([&] { return server->deviceList().empty(); }));
    if (unplug) plugged = false;
    seen->gone = true;
    ASSERT_TRUE(waitFor([&] { return seen->afterRemoval > 3; }));
    seen->stop = true;
    ASSERT_TRUE(waitFor([&] { return seen->ended.load(); }));
    const sim::IOReport io = server->stopIOThread(kDevice);

    EXPECT_EQ(moment->viewsAfter, moment->viewsBefore)
        << "the device's mappings went while a read was in the device";
    {
        std::lock_guard<std::mutex> g(seen->lock);
        EXPECT_FALSE(seen->statusesAfter.empty());
        for (const auto& [status, n] : seen->statusesAfter)
            EXPECT_EQ(status, kBadObject) << n << " reads of the gone device answered " << status;
    }
    EXPECT_TRUE(io.started);
    EXPECT_TRUE(server->settle());
}

INSTANTIATE_TEST_SUITE_P(Removals, RemovalUnderLoad,
                         ::testing::Values(Removal{"unplug", true}, Removal{"firmware-update mode", false}),
                         [](const auto& info) { return info.param.unplug ? "Unplug" : "FirmwareUpdate"; });

}  // namespace
