// The HAL device removed (unplugged, or gone into firmware-update mode)
// while a client reads every property of the device and its streams, the
// control application's custom ones among them, and an IOProc runs: the
// device's mappings stay while a read is in the device (they go with its
// last reference), and once the device is gone every read of it is refused.
// The removal comes at the racing moment: while the kernel is still
// answering a request of a read.
#include <gmock/gmock.h>

#include <QS_StateChange.h>
#include <sim/KernelAlloc.h>

#include <map>
#include <memory>
#include <mutex>

#include "HALIOFixture.h"

namespace {

constexpr uint32_t kDriverVersion = 22;  // the sub-code the 'QsDV' read sends

struct Removal {
    const char* what;
    bool unplug;  // else: firmware-update mode
};
// GoogleTest finds this by argument-dependent lookup and prints the parameter by its words instead
// of as raw bytes.
void PrintTo(const Removal& r, std::ostream* os) {
    *os << r.what;
}

// A null output list and a buffer without data are both passed over, so only memory that is really
// there gets cleared.
OSStatus silentProc(AudioDeviceID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                    AudioBufferList* out, const AudioTimeStamp*, void*) {
    for (UInt32 i = 0; out && i < out->mNumberBuffers; ++i)
        if (out->mBuffers[i].mData) std::memset(out->mBuffers[i].mData, 0, out->mBuffers[i].mDataByteSize);
    return 0;
}

// What a client asks of a device and of its streams, in both directions.
constexpr AudioDevicePropertyID kDeviceSelectors[] = {kAudioDevicePropertyDeviceName,
                                                      kAudioDevicePropertyDeviceManufacturer,
                                                      kAudioDevicePropertyDeviceUID,
                                                      kAudioDevicePropertyTransportType,
                                                      kAudioDevicePropertyDeviceIsAlive,
                                                      kAudioDevicePropertyDeviceIsRunning,
                                                      kAudioDevicePropertyDeviceIsRunningSomewhere,
                                                      kAudioDevicePropertyLatency,
                                                      kAudioDevicePropertyStreams,
                                                      kAudioDevicePropertySafetyOffset,
                                                      kAudioDevicePropertyNominalSampleRate,
                                                      kAudioDevicePropertyAvailableNominalSampleRates,
                                                      kAudioDevicePropertyBufferFrameSize,
                                                      kAudioDevicePropertyBufferFrameSizeRange,
                                                      kAudioDevicePropertyStreamConfiguration,
                                                      kAudioDevicePropertyStreamFormat,
                                                      kAudioDevicePropertyStreamFormats,
                                                      kAudioDevicePropertyDataSource,
                                                      kAudioDevicePropertyDataSources,
                                                      kAudioDevicePropertyClockSource,
                                                      kAudioDevicePropertyClockSources,
                                                      kAudioDevicePropertyVolumeScalar,
                                                      kAudioDevicePropertyVolumeDecibels,
                                                      kAudioDevicePropertyMute,
                                                      'QsDV',
                                                      'QsFV',
                                                      'QsDS',
                                                      'QsSW',
                                                      'QsIL'};
// These are read with a fixed 4096-byte buffer and no size query, so the answer to a selector
// added here has to fit in that.
constexpr AudioDevicePropertyID kStreamSelectors[] = {kAudioStreamPropertyDirection,
                                                      kAudioStreamPropertyTerminalType,
                                                      kAudioStreamPropertyLatency,
                                                      kAudioStreamPropertyVirtualFormat,
                                                      kAudioStreamPropertyPhysicalFormat,
                                                      kAudioStreamPropertyAvailableVirtualFormats,
                                                      kAudioStreamPropertyAvailablePhysicalFormats};

class HALRemovalUnderLoad : public HALIOFixture, public ::testing::WithParamInterface<Removal> {
  protected:
    // Shared between the poller and the test thread: the flags and counters are atomic, the map
    // needs the lock. The test sets stop and gone, the poller sets the rest.
    struct Seen {
        std::atomic<bool> stop{false}, ended{false}, gone{false};
        std::atomic<uint64_t> rounds{0}, afterRemoval{0};
        std::mutex lock;
        std::map<OSStatus, uint64_t> statusesAfter;  // reads of the gone device
    };

    // One read with the size the plug-in gives; the status of the read.
    OSStatus readOnce(bool stream, AudioObjectID object, bool input, AudioDevicePropertyID selector) {
        UInt32 size = 0;
        Boolean writable = false;
        OSStatus status = stream
                              ? OSStatus(0)
                              : client->deviceGetPropertyInfo(object, 0, input, selector, &size, &writable);
        // A refusal of the size query counts as the status of the whole read, so a gone device may
        // be refused at either of the two calls.
        if (status != 0) return status;
        if (stream) size = 4096;
        // A size of zero still gets eight bytes, so the read has a real buffer. The vector starts
        // zeroed, which the release below relies on: where nothing was written, the object reads
        // as null.
        std::vector<uint8_t> data(size ? size : 8);
        size = UInt32(data.size());
        status = stream ? client->streamGetProperty(object, 0, selector, size, data.data())
                        : client->deviceGetProperty(object, 0, input, selector, size, data.data());
        // What the plug-in hands out as objects is the reader's to release;
        // the custom reads hand out their default object with a failure too.
        const bool handsOut =
            (selector >> 16) == ('Q' << 8 | 's') || selector == kAudioDevicePropertyDeviceUID;
        // The custom selectors are known by their upper two characters: 'QsDV' shifted right by 16
        // leaves 'Qs'. The size check keeps the copy inside a buffer that is smaller than a
        // reference.
        if (handsOut && data.size() >= sizeof(CFTypeRef)) {
            CFTypeRef o;
            std::memcpy(&o, data.data(), sizeof o);
            if (o) CFRelease(o);
        }
        return status;
    }

    // The thread holds its own share of Seen, so the flags and the map live as long as the poller
    // uses them.
    void startPoller(const std::shared_ptr<Seen>& seen) {
        sim::startThread(
            [this, seen] {
                while (!seen->stop) {
                    // Sampled once, before the round's first read. A round during which the flag
                    // turns true is therefore not filed, since some of its reads may have come
                    // before the removal.
                    const bool gone = seen->gone;
                    std::vector<OSStatus> statuses;
                    // A round makes 72 reads: 29 device selectors in two directions are 58, and 7
                    // stream selectors on two streams are 14.
                    for (bool input : {false, true})
                        for (AudioDevicePropertyID s : kDeviceSelectors)
                            statuses.push_back(readOnce(false, id, input, s));
                    for (AudioStreamID stream : {in, out})
                        for (AudioDevicePropertyID s : kStreamSelectors)
                            statuses.push_back(readOnce(true, stream, false, s));
                    if (gone) {
                        std::lock_guard<std::mutex> g(seen->lock);
                        for (OSStatus s : statuses) ++seen->statusesAfter[s];
                        ++seen->afterRemoval;
                    }
                    ++seen->rounds;
                    sim::sleepFor(sim::kNsPerMs);
                }
                // Set after the last read, so a test that has seen it knows the poller no longer
                // touches the client.
                seen->ended = true;
            },
            "client poller");
    }

    // Polls once per simulated millisecond, by default up to 5000 times, then asks once more for
    // the result. The condition is thus evaluated again after it first held and must not consume
    // what it tests.
    static bool waitFor(const std::function<bool()>& done, int ms = 5000) {
        for (int i = 0; i < ms && !done(); ++i) sim::sleepFor(sim::kNsPerMs);
        return done();
    }
};

TEST_P(HALRemovalUnderLoad, NoMappingGoesUnderAReadAndTheGoneDeviceIsRefused) {
    const Removal removal = GetParam();
    // Only the plug-in's own lists and its lookups hold the device.
    device->decReferences();
    // The fixture's reference has just been given up, so the pointer must not be used from here
    // on; the test goes on through the client and the id.
    device = nullptr;
    startFeed([](uint64_t, uint32_t) { return 0; });
    ASSERT_EQ(client->addIOProc(id, silentProc, nullptr), 0);
    ASSERT_EQ(client->startDevice(id, reinterpret_cast<AudioDeviceIOProcID>(silentProc)), 0);

    // The two view counts are plain fields: the hook writes them before it sets happened, and the
    // test reads them only after it has seen happened.
    struct Moment {
        std::atomic<bool> armed{false}, happened{false};
        size_t viewsBefore = 0, viewsAfter = 0;
    };
    auto moment = std::make_shared<Moment>();
    const bool unplug = removal.unplug;
    fake::script().beforeAnswer = [moment, unplug](const OSXDispatch& b) {
        uint32_t sub;
        std::memcpy(&sub, b.payload, 4);
        // The exchange stands last, so that only a matching request can disarm the hook. It also
        // makes the hook fire once: later version reads find armed false and are answered without
        // delay.
        if (b.iReq != 35 || sub != kDriverVersion || !moment->armed.exchange(false)) return;
        moment->viewsBefore = sim::liveMemoryViews();
        // The unplugging gets a thread of its own, so the hook does not wait for it to finish; the
        // firmware message is sent from the hook itself.
        if (unplug)
            sim::startThread([] { fake::unplug(); }, "unplug");
        else
            fake::message(STC_FIRMWAREUPDATE);
        // The reader is still held inside its request here, which gives the removal 20 ms to drop
        // a mapping too early. The second count has to be taken before the hook returns and lets
        // the read finish.
        sim::sleepFor(20 * sim::kNsPerMs);
        moment->viewsAfter = sim::liveMemoryViews();
        moment->happened = true;
    };
    auto seen = std::make_shared<Seen>();
    startPoller(seen);
    // Arms the hook only after at least four full rounds, when every selector has been read on the
    // living device.
    ASSERT_TRUE(waitFor([&] { return seen->rounds > 3; }));
    moment->armed = true;
    ASSERT_TRUE(waitFor([&] { return moment->happened.load(); }));
    ASSERT_TRUE(waitFor([&] { return client->devices().empty(); })) << "the device was removed";
    // Set only once the client's device list is empty, so each round filed from now on consists of
    // reads made after the removal.
    seen->gone = true;
    ASSERT_TRUE(waitFor([&] { return seen->afterRemoval > 3; }));
    seen->stop = true;
    // The poller has to be finished before the IOProc is taken away and the test body ends.
    ASSERT_TRUE(waitFor([&] { return seen->ended.load(); }));
    // The results are ignored, as the device is already gone and either call may be refused.
    client->stopDevice(id, reinterpret_cast<AudioDeviceIOProcID>(silentProc));
    client->removeIOProc(id, silentProc);

    EXPECT_EQ(moment->viewsAfter, moment->viewsBefore)
        << "the device's mappings went while a read was in the device";
    std::lock_guard<std::mutex> g(seen->lock);
    // Without an entry the loop below would check nothing and pass.
    EXPECT_FALSE(seen->statusesAfter.empty());
    for (const auto& [status, n] : seen->statusesAfter)
        EXPECT_NE(status, 0) << n << " reads of the gone device were answered";
}

// The name generator is needed because GoogleTest allows only letters, digits and underscores in
// test names, which "firmware-update mode" breaks.
INSTANTIATE_TEST_SUITE_P(Removals, HALRemovalUnderLoad,
                         ::testing::Values(Removal{"unplug", true}, Removal{"firmware-update mode", false}),
                         [](const auto& info) { return info.param.unplug ? "Unplug" : "FirmwareUpdate"; });

}  // namespace
