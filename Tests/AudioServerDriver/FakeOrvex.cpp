/*
 * Plays the kernel side of the audio device for the plug-in tests. A personality added by
 * install() lets the nub that plug() registers match a service, whose user clients answer the
 * plug-in's calls. Those clients share the service's driver block and input ring, while each has
 * its own output ring. A request block is recorded, offered to the test's script and otherwise
 * given a default answer. One state object holds the script, the device, the records and the
 * stream, and a thread moves audio from the output rings to the input ring once per millisecond.
 * Call install() before plug(), since registering the nub is what starts the matching.
 */
#include "FakeOrvex.h"

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>
#include <IOKit/IOUserClient.h>
#include <kern/thread.h>
#include <mach/mach_time.h>
#include <sim/IOKitKernel.h>
#include <sim/KextCatalogue.h>

#include "APIDeviceInfoBuilder.h"
#include <QS_StateChange.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

class FakeUserClient;

namespace {

// Kept as uint32_t because answerRequest returns its status in that type; callDriver casts it to
// IOReturn at the end.
constexpr uint32_t kIOReturnErrorCode = 0xE00002BC;
constexpr uint32_t kBadArgument = 0xE00002C2;
// Request 4 hands out the device info in pieces of this many bytes, so piece 2 starts at byte 512.
constexpr uint32_t kChunk = 256;

// The mutex covers the script copies, the device, the records and the client list. The stream's
// flags and counters are atomics because the stream thread and the request handlers use them
// without the lock.
struct State {
    std::mutex lock;
    fake::Script script;
    fake::Device device;
    std::vector<fake::Request> requests;
    std::vector<std::string> methods;
    // These pointers hold no reference. A client takes itself out in clientClose or free, under
    // the lock, before its ring goes away.
    std::vector<FakeUserClient*> clients;  // by the order they were opened
    // The next connection number; plug() sets it back to 0.
    int opened = 0;
    // Streaming.
    std::atomic<bool> streamRun{false};
    // False from just before the thread starts until the thread's last statement, which is what
    // stopStreaming waits for.
    std::atomic<bool> streamDone{true};
    fake::Stream stream;
    // A running total over all streams: startStreaming does not reset it, so a test should compare
    // two readings.
    std::atomic<uint64_t> played{0};
    // The stream's rate: the one it started with, then what request 6 sets.
    std::atomic<uint32_t> rate{44100};
};

State& fakeState() {
    static State* s = new State;  // lives as long as the test program
    return *s;
}

// Built from the counts stored in the ring, so readers follow whatever initRing last put there.
AudioSMShape shapeOf(const AudioSM& ring) {
    return AudioSMShape{ring.mChannels, ring.mFrames};
}

// What the kernel's ring init sets up for a channel count and rate.
void initRing(AudioSM& ring, uint32_t channels, uint32_t rate) {
    // A count of 0 gets the two-channel shape, so the ring has a usable layout even before
    // settings exist.
    const AudioSMShape shape = AudioSMShape::forChannels(channels ? channels : 2);
    // This wipes samples, positions, time stamps and the client state, so a caller that needs a
    // certain client state must store it afterwards.
    std::memset(&ring, 0, sizeof ring);
    ring.mChannels = shape.channels;
    ring.mFrames = shape.frames;
    ring.mSampleRate = rate;
    // A quarter of a second in frames: 11025 at 44100 Hz, 12000 at 48000 Hz.
    ring.mPublishInterval = rate / 4;
    // A ratio of 1/1 leaves host times unscaled.
    ring.mTimebaseNumer = 1;
    ring.mTimebaseDenom = 1;
}

}  // namespace

// An empty provider. Its class name is what the personality in install() asks for, so registering
// one brings up the service.
class FakeOrvexNub : public IOService {
    OSDeclareDefaultStructors(FakeOrvexNub);
};
OSDefineMetaClassAndStructors(FakeOrvexNub, IOService)

    // The service class the plug-in looks for.
    class KVKernelDeviceTEMBRAORVEX : public IOService {
    OSDeclareDefaultStructors(KVKernelDeviceTEMBRAORVEX);
    typedef IOService super;

  public:
    // Both buffers are made in start(), mapped into every client as memory types 1 and 6, and
    // released in free(). The accessors return null until they exist.
    IOBufferMemoryDescriptor* block = nullptr;
    IOBufferMemoryDescriptor* input = nullptr;

    DriverSM* driverBlock() const {
        return block ? static_cast<DriverSM*>(block->getBytesNoCopy()) : nullptr;
    }
    AudioSM* inputRing() const { return input ? static_cast<AudioSM*>(input->getBytesNoCopy()) : nullptr; }

    bool start(IOService* provider) override {
        if (!super::start(provider)) return false;
        block = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, kDriverSMSize);
        input = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, kAudioSMSize);
        if (!block || !input) return false;
        // Copied under the lock and then used without it: registerService below can lead to a
        // client being opened, and FakeUserClient::start takes the same mutex, which is not
        // recursive.
        const fake::Device d = [] {
            std::lock_guard<std::mutex> g(fakeState().lock);
            return fakeState().device;
        }();
        DriverSM& b = *driverBlock();
        std::memset(&b, 0, sizeof b);
        b.mMagic = DriverSM::kMagic;
        b.devDesc.m_uVendorID = d.info.m_uVendorID;
        b.devDesc.m_uProductID = d.info.m_uProductID;
        b.devDesc.m_uSpeed = d.highSpeed ? 2 : 1;
        b.mIsUSB2Device = d.highSpeed ? 1 : 0;
        // Copying at most size - 1 bytes into the zeroed block keeps the last byte 0, so a text
        // that is too long is cut but still terminated.
        std::strncpy(b.mVendorText, d.vendor, kDriverSMTextSize - 1);
        std::strncpy(b.mProductText, d.product, kDriverSMTextSize - 1);
        std::strncpy(b.mDeviceName, d.product, kDriverSMTextSize - 1);
        std::strncpy(b.mDeviceUID, d.uid, kDriverSMTextSize - 1);
        b.cDriverConfigData.bIsConfigured = d.configured ? 1 : 0;
        // A count and not a flag, so it is taken over as it is; a test can begin with a
        // configuration already under way.
        b.cDriverConfigData.bIsConfiguring = d.configuring;
        b.mCurrentSettings = d.current;
        b.mWqExtData.setDefaults();
        initRing(*inputRing(), d.current.iInChannels, d.current.iFrequency);
        setProperty("deviceUID", d.serviceUID);
        publishSettings(d.current);
        // Registration comes last because the plug-in may find the service from here on, and by
        // then the block, the ring and the properties must be complete.
        registerService();
        return true;
    }

    // Replaces the whole property with a new dictionary, so a reader never sees a mix of old and
    // new values. It runs at start, after a successful configuration and on request 6.
    void publishSettings(const QsChannelSettings& s) {
        OSDictionary* settings = OSDictionary::withCapacity(6);
        const std::pair<const char*, uint32_t> entries[] = {
            {"Frequency", s.iFrequency},         {"InChannels", s.iInChannels},
            {"InResolution", s.iInResolution},   {"OutChannels", s.iOutChannels},
            {"OutResolution", s.iOutResolution}, {"Configuration", s.iConfiguration},
        };
        for (const auto& [key, value] : entries) {
            OSNumber* n = OSNumber::withNumber(value, 32);
            settings->setObject(key, n);
            // The dictionary holds its own reference, so the one from withNumber is dropped here;
            // the same goes for the dictionary once it is a property.
            n->release();
        }
        setProperty("ChannelSettings", settings);
        settings->release();
    }

    IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
                           IOUserClient** handler) override;
    using IOService::newUserClient;

  protected:
    void free() override {
        OSSafeReleaseNULL(block);
        OSSafeReleaseNULL(input);
        super::free();
    }
};
OSDefineMetaClassAndStructors(KVKernelDeviceTEMBRAORVEX, IOService)

    class FakeUserClient : public IOUserClient {
    OSDeclareDefaultStructors(FakeUserClient);
    typedef IOUserClient super;

  public:
    // Retained in start() and set to null on close, which is why callDriver checks it before and
    // after the script runs.
    KVKernelDeviceTEMBRAORVEX* service = nullptr;
    // Made on the first mapping of type 7, so it is null for a client that never asked for its
    // output ring.
    IOBufferMemoryDescriptor* output = nullptr;
    // The connection number the tests use, counted from 0 after each plug().
    int index = 0;

    AudioSM* outputRing() const { return output ? static_cast<AudioSM*>(output->getBytesNoCopy()) : nullptr; }

    bool start(IOService* provider) override {
        if (!super::start(provider)) return false;
        service = OSDynamicCast(KVKernelDeviceTEMBRAORVEX, provider);
        if (!service) return false;
        service->retain();
        std::lock_guard<std::mutex> g(fakeState().lock);
        // The number is taken and the client listed under one lock, so the list's order agrees
        // with the numbers.
        index = fakeState().opened++;
        fakeState().clients.push_back(this);
        return true;
    }

    // Takes the lock itself, so a caller must not hold it; open() therefore records first and
    // locks afterwards.
    static void record(const std::string& method) {
        std::lock_guard<std::mutex> g(fakeState().lock);
        fakeState().methods.push_back(method);
    }

    static IOReturn open(OSObject*, void*, IOExternalMethodArguments*) {
        record("open");
        std::lock_guard<std::mutex> g(fakeState().lock);
        return IOReturn(fakeState().script.openStatus);
    }
    static IOReturn close(OSObject*, void*, IOExternalMethodArguments*) {
        record("close");
        return kIOReturnSuccess;
    }
    // The client must have mapped its output ring first, otherwise the start fails with
    // kIOReturnNoMemory. A scripted failure returns earlier and leaves the ring untouched.
    static IOReturn startHardware(OSObject* target, void*, IOExternalMethodArguments* a) {
        auto* self = OSDynamicCast(FakeUserClient, target);
        record("start " + std::to_string(a->scalarInput[0]));
        fake::Script script;
        {
            std::lock_guard<std::mutex> g(fakeState().lock);
            script = fakeState().script;
        }
        // Written first so that a failed start does not leave a usable slot number behind; only
        // success replaces it.
        a->scalarOutput[0] = uint64_t(-1);
        if (script.startStatus) return IOReturn(script.startStatus);
        if (!self || !self->outputRing()) return kIOReturnNoMemory;
        AudioSM& ring = *self->outputRing();
        const DriverSM& b = *self->service->driverBlock();
        initRing(ring, b.mCurrentSettings.iOutChannels, b.mCurrentSettings.iFrequency);
        // Has to follow initRing, which clears the state. With Attach::AtStart the client runs at
        // once; otherwise it stays pending until the stream thread, or a test through
        // setClientState, moves it on. The release store lets a thread that sees the state also
        // see the prepared ring.
        __atomic_store_n(
            &ring.mClientState,
            script.attach == fake::Attach::AtStart ? kAudioSMClientRunning : kAudioSMClientAttachPendingAS,
            __ATOMIC_RELEASE);
        a->scalarOutput[0] = script.startSlot;
        return kIOReturnSuccess;
    }
    static IOReturn stopHardware(OSObject* target, void*, IOExternalMethodArguments*) {
        auto* self = OSDynamicCast(FakeUserClient, target);
        record("stop");
        // Only the state changes: the ring stays allocated and mapped, and a later start prepares
        // it again.
        if (self && self->outputRing())
            __atomic_store_n(&self->outputRing()->mClientState, kAudioSMClientIdle, __ATOMIC_RELEASE);
        return kIOReturnSuccess;
    }
    static IOReturn controlValue(OSObject*, void*, IOExternalMethodArguments* a) {
        // One handler serves two selectors: the first has one output to fill, the second has none.
        if (a->scalarOutputCount) a->scalarOutput[0] = 0;
        return kIOReturnSuccess;
    }
    static IOReturn userClassID(OSObject*, void*, IOExternalMethodArguments* a) {
        // Records how many inputs came, not their value. The table demands exactly one, so the
        // entry reads "class 1".
        record("class " + std::to_string(a->scalarInputCount));
        a->scalarOutput[0] = 0x41534331;
        return kIOReturnSuccess;
    }
    static IOReturn callDriver(OSObject* target, void*, IOExternalMethodArguments* a);

    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* a,
                            IOExternalMethodDispatch* dispatch, OSObject* target, void* reference) override {
        // The kernel extension's argument counts.
        static IOExternalMethodDispatch table[] = {
            {&FakeUserClient::open, 0, 0, 0, 0},
            {&FakeUserClient::close, 0, 0, 0, 0},
            {&FakeUserClient::startHardware, 1, 0, 1, 0},
            {&FakeUserClient::stopHardware, 0, 0, 0, 0},
            {&FakeUserClient::controlValue, 1, 0, 1, 0},
            {&FakeUserClient::controlValue, 2, 0, 0, 0},
            {&FakeUserClient::callDriver, 0, sizeof(OSXDispatch), 0, sizeof(OSXDispatch)},
            {&FakeUserClient::userClassID, 1, 0, 1, 0},
        };
        // The selector is the index into the table, so the order of the rows matters: 6 is the
        // request call, 7 the class id. The base class compares the argument counts with the row
        // before it calls the handler.
        if (selector < 8) {
            dispatch = &table[selector];
            // The handlers are static and cast their target back to the client, so it must be this
            // object when the caller gave none.
            if (!target) target = this;
        }
        return super::externalMethod(selector, a, dispatch, target, reference);
    }

    // Type 1 is the shared driver block, 6 the shared input ring and 7 this client's own output
    // ring; other types get kIOReturnNoMemory.
    IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory) override {
        *memory = nullptr;
        IOBufferMemoryDescriptor* md = nullptr;
        if (type == 1) md = service->block;
        if (type == 6) md = service->input;
        if (type == 7) {
            {
                std::lock_guard<std::mutex> g(fakeState().lock);
                // Looked up on each mapping, so a test can also refuse a ring that already exists.
                if (fakeState().script.refuseOutputMap) return kIOReturnNoMemory;
            }
            // Later mappings return the same ring without preparing it again, so its samples and
            // client state survive.
            if (!output) {
                output = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, kAudioSMSize);
                if (output) {
                    const DriverSM& b = *service->driverBlock();
                    initRing(*outputRing(), b.mCurrentSettings.iOutChannels, b.mCurrentSettings.iFrequency);
                }
            }
            md = output;
        }
        if (!md) return kIOReturnNoMemory;
        // The caller receives a reference of its own, in addition to the one the service or client
        // keeps.
        md->retain();
        *memory = md;
        *options = 0;
        return kIOReturnSuccess;
    }

    IOReturn clientClose() override {
        {
            std::lock_guard<std::mutex> g(fakeState().lock);
            auto& c = fakeState().clients;
            // The stream thread walks this list under the same lock, so once the entry is gone it
            // no longer touches this client's ring.
            c.erase(std::remove(c.begin(), c.end(), this), c.end());
        }
        OSSafeReleaseNULL(service);
        terminate();
        return kIOReturnSuccess;
    }

  protected:
    void free() override {
        {
            std::lock_guard<std::mutex> g(fakeState().lock);
            auto& c = fakeState().clients;
            // Covers a client that is released without clientClose, for example after a failed
            // start; if it is already gone from the list this changes nothing.
            c.erase(std::remove(c.begin(), c.end(), this), c.end());
        }
        OSSafeReleaseNULL(service);
        OSSafeReleaseNULL(output);
        super::free();
    }
};
OSDefineMetaClassAndStructors(FakeUserClient, IOUserClient)

    IOReturn KVKernelDeviceTEMBRAORVEX::newUserClient(task_t owningTask, void* securityID, UInt32 type,
                                                      OSDictionary*, IOUserClient** handler) {
    // Only connections of type 3 are accepted.
    if (type != 3) return kIOReturnBadArgument;
    FakeUserClient* client = new FakeUserClient;
    // The steps run in order and stop at the first failure. Then the client is detached and
    // released, and the handler is not written.
    if (!client->initWithTask(owningTask, securityID, type) || !client->attach(this) ||
        !client->start(this)) {
        client->detach(this);
        client->release();
        return kIOReturnBadArgument;
    }
    *handler = client;
    return kIOReturnSuccess;
}

namespace {

// Set by plug() and cleared by unplug(); a null nub means that no device is plugged in.
FakeOrvexNub* gNub = nullptr;
IOService* gHub = nullptr;

// The service is the nub's client once matching has attached it. Before that, or with no device,
// the result is null, and the public functions below pass that on.
KVKernelDeviceTEMBRAORVEX* theService() {
    return gNub ? OSDynamicCast(KVKernelDeviceTEMBRAORVEX, gNub->getClient()) : nullptr;
}

// Word n lies at byte 4 * n of the payload; Request::word reads the same layout.
void putWord(OSXDispatch& b, size_t n, uint32_t v) {
    std::memcpy(b.payload + 4 * n, &v, 4);
}

// Changes the block in place, and callDriver copies it back to the caller. The state is copied
// first and the lock released, because some answers call on to functions such as startStreaming. A
// request number without a case succeeds and leaves the block as it was.
uint32_t answerRequest(FakeUserClient& client, OSXDispatch& b) {
    fake::Script script;
    fake::Device device;
    {
        std::lock_guard<std::mutex> g(fakeState().lock);
        script = fakeState().script;
        device = fakeState().device;
    }
    KVKernelDeviceTEMBRAORVEX& service = *client.service;
    DriverSM& block = *service.driverBlock();
    switch (b.iReq) {
        case 1:
            // The status is 0 either way. A scripted failure shows only in bIsConfigured staying
            // as it was.
            if (script.configureSucceeds) {
                __atomic_store_n(&block.cDriverConfigData.bIsConfigured, 1u, __ATOMIC_RELEASE);
                initRing(*service.inputRing(), block.mCurrentSettings.iInChannels,
                         block.mCurrentSettings.iFrequency);
                service.publishSettings(block.mCurrentSettings);
                if (script.streamOnConfigure)
                    fake::startStreaming(fake::Stream{block.mCurrentSettings.iFrequency});
            }
            return 0;
        case 4: {
            uint32_t chunk;
            std::memcpy(&chunk, b.payload, 4);
            if (int(chunk) == script.failChunk) return kIOReturnErrorCode;
            const uint32_t offset = chunk * kChunk;
            // The division rounds up: 600 bytes would make (600 + 255) / 256 = 3 pieces, numbered
            // 0 to 2, the last with 600 - 512 = 88 bytes. A higher number is refused with a length
            // of 0.
            if (chunk >= (sizeof(APIDeviceInfo) + kChunk - 1) / kChunk) {
                b.iReq = 0;
                return kBadArgument;
            }
            const uint32_t n = int(chunk) == script.emptyChunk
                                   ? 0
                                   : std::min<uint32_t>(kChunk, uint32_t(sizeof(APIDeviceInfo)) - offset);
            std::memcpy(b.payload, reinterpret_cast<const uint8_t*>(&device.info) + offset, n);
            // The byte count goes back in the field that held the request number, so the number
            // must be recorded before the answer is made.
            b.iReq = int32_t(n);
            return 0;
        }
        case 6:
            // Replaces the settings without touching the rings. The input ring follows at the next
            // successful configuration, an output ring at its client's next start.
            std::memcpy(&block.mCurrentSettings, b.payload, sizeof(QsChannelSettings));
            // A running stream takes the new rate on its next tick; a rate of 0 is ignored, so the
            // stream keeps the last one.
            if (block.mCurrentSettings.iFrequency) fakeState().rate = block.mCurrentSettings.iFrequency;
            service.publishSettings(block.mCurrentSettings);
            return 0;
        case 27: {
            // The same number clientID() gives the tests, so a test can name this connection as
            // the issuer in sendStateChange.
            const uint64_t id = fake::clientID(client.index);
            std::memcpy(b.payload, &id, sizeof id);
            return 0;
        }
        case 35: {
            uint32_t sub;
            std::memcpy(&sub, b.payload, 4);
            // Only sub-request 15 is known; it answers 0 in the second word and leaves the first
            // as sent.
            if (sub == 15) {
                putWord(b, 1, 0);
                return 0;
            }
            return kBadArgument;
        }
        case 41: {
            // The result goes into the shared driver block, not into the payload, so the caller
            // finds it through its mapping.
            const TimeStampsBuffer& h = service.inputRing()->mTimeStamps;
            std::memcpy(&block.mTimeStamps, &h, sizeof(QS_TimeStampsBufferData));
            return 0;
        }
        case 42:
            putWord(b, 0, fakeState().streamRun ? 1 : 0);
            return 0;
        default:
            return 0;
    }
}

}  // namespace

IOReturn FakeUserClient::callDriver(OSObject* target, void*, IOExternalMethodArguments* a) {
    auto* self = OSDynamicCast(FakeUserClient, target);
    if (!self || !self->service) return kIOReturnNotAttached;
    OSXDispatch block;
    // The table admits only input of exactly this size, so the whole block can be read.
    std::memcpy(&block, a->structureInput, sizeof block);
    std::function<uint32_t(OSXDispatch&)> answer;
    {
        std::lock_guard<std::mutex> g(fakeState().lock);
        // Recorded before any answer, so tests see the block as it was sent, including requests
        // that the script takes over.
        fakeState().requests.push_back({self->index, block.iReq, block, mach_absolute_time()});
        // A copy of the script's function is called after the lock is released, so it may itself
        // use functions here that take the lock.
        answer = fakeState().script.answer;
    }
    uint32_t status = 0;
    bool answered = false;
    if (answer) {
        // The script may take the request over (a status with the top bit)
        // or leave it to the defaults (0x7FFFFFFF).
        status = answer(block);
        answered = status != 0x7FFFFFFFu;
    }
    // A connection closed while the script answered has no service left.
    if (!answered) status = self->service ? answerRequest(*self, block) : uint32_t(kIOReturnNotAttached);
    // Copied whatever the status is, since an answer may change the block and still report an
    // error.
    std::memcpy(a->structureOutput, &block, sizeof block);
    return IOReturn(status);
}

namespace fake {

uint32_t Request::word(size_t n) const {
    uint32_t v;
    std::memcpy(&v, block.payload + 4 * n, 4);
    return v;
}

APIDeviceInfo orvexInfo() {
    APIDeviceInfoBuilder b(0x6B39, 0x0026, 0x0112);
    b.configuration().duplex(16, 2, {44100, 48000}).duplex(24, 2, {44100, 48000});
    return b.info();
}

void install() {
    OSDictionary* p = OSDictionary::withCapacity(4);
    // setObject retains the value, so the reference made by withCString is dropped at once. The
    // class names must match those of the classes defined above, as the catalogue finds them by
    // name.
    auto set = [&](const char* k, OSObject* v) {
        p->setObject(k, v);
        v->release();
    };
    set("IOClass", OSString::withCString("KVKernelDeviceTEMBRAORVEX"));
    set("IOProviderClass", OSString::withCString("FakeOrvexNub"));
    set("CFBundleIdentifier", OSString::withCString("com.tembra.orvex.usb"));
    sim::KextCatalogue::addPersonality(p);
    p->release();
}

void uninstall() {
    sim::KextCatalogue::reset();
}

void plug(const Device& device) {
    {
        // The service reads the device while it starts, so it has to be in place before the nub is
        // registered. Requests and methods of an earlier device stay recorded until
        // clearRecords().
        std::lock_guard<std::mutex> g(fakeState().lock);
        fakeState().device = device;
        fakeState().opened = 0;
        fakeState().clients.clear();
    }
    // The hub gives the nub a parent in the USB plane. The service plane is attached separately,
    // and registering comes last because it sets off the matching.
    gHub = new IOService;
    gHub->init();
    gHub->setName("hub");
    gHub->attachToParent(IOService::getServiceRoot(), IORegistryEntry::makePlane(kIOUSBPlane));
    gNub = new FakeOrvexNub;
    gNub->init();
    gNub->setName("Orvex");
    gNub->attachToParent(gHub, IORegistryEntry::makePlane(kIOUSBPlane));
    gNub->attach(IOService::getServiceRoot());
    gNub->registerService();
}

void unplug() {
    // The stream thread reaches the input ring through the nub, so it must have ended before the
    // nub is taken down.
    stopStreaming();
    if (!gNub) return;
    gNub->terminate();
    gNub->detachAll(IORegistryEntry::makePlane(kIOUSBPlane));
    gNub->release();
    gNub = nullptr;
    gHub->detachAll(IORegistryEntry::makePlane(kIOUSBPlane));
    gHub->release();
    gHub = nullptr;
}

void sendStateChange(uint32_t type, int32_t param1, uint64_t issuer, int32_t param2) {
    KVKernelDeviceTEMBRAORVEX* s = theService();
    if (!s) return;
    // Empty braces zero the fields that are not set below.
    QS_StateChange record{};
    record.size = sizeof record;
    record.type = type;
    record.param1 = param1;
    record.issuer = issuer;
    record.param2 = param2;
    s->messageClients(kIOMessageServicePropertyChange, &record, sizeof record);
}

uint64_t clientID(int connection) {
    return 0xC11E0000ull + uint64_t(connection);
}

// Gives out the live script, not a copy. The handlers read it afresh on each call, so a change
// applies from the next one.
Script& script() {
    return fakeState().script;
}

std::vector<Request> requests() {
    std::lock_guard<std::mutex> g(fakeState().lock);
    return fakeState().requests;
}

int count(int32_t number) {
    std::lock_guard<std::mutex> g(fakeState().lock);
    return int(std::count_if(fakeState().requests.begin(), fakeState().requests.end(),
                             [number](const Request& r) { return r.number == number; }));
}

std::vector<std::string> methods() {
    std::lock_guard<std::mutex> g(fakeState().lock);
    return fakeState().methods;
}

void clearRecords() {
    std::lock_guard<std::mutex> g(fakeState().lock);
    fakeState().requests.clear();
    fakeState().methods.clear();
}

DriverSM* driverBlock() {
    KVKernelDeviceTEMBRAORVEX* s = theService();
    return s ? s->driverBlock() : nullptr;
}

AudioSM* inputRing() {
    KVKernelDeviceTEMBRAORVEX* s = theService();
    return s ? s->inputRing() : nullptr;
}

// Null if the connection has closed, never existed or has not mapped its output ring.
AudioSM* outputRing(int connection) {
    std::lock_guard<std::mutex> g(fakeState().lock);
    for (FakeUserClient* c : fakeState().clients)
        if (c->index == connection) return c->outputRing();
    return nullptr;
}

void setClientState(int connection, uint32_t value) {
    if (AudioSM* ring = outputRing(connection))
        __atomic_store_n(&ring->mClientState, value, __ATOMIC_RELEASE);
}

void addTimeStamp(uint64_t hostTime, uint32_t position) {
    AudioSM* ring = inputRing();
    if (!ring) return;
    TimeStampsBuffer& h = ring->mTimeStamps;
    // The count keeps growing and its remainder picks the slot, so the entry after the last slot
    // overwrites slot 0.
    const uint32_t i = h.mCount % kTimeStampsCount;
    h.mHostTime[i] = hostTime;
    h.mFramePos[i] = position;
    // Published after the entry is written: a reader that sees the new count also sees the time
    // and position belonging to it.
    __atomic_store_n(&h.mCount, h.mCount + 1, __ATOMIC_RELEASE);
}

void writeInput(const int32_t* frames, uint32_t count, uint64_t hostTime) {
    AudioSM* ring = inputRing();
    if (!ring) return;
    ring->writeFrames(shapeOf(*ring), frames, count, 0, audioInt32CopySet);
    // The position is read after the frames are written, and the history and the ring's own time
    // stamp get the same host time.
    addTimeStamp(hostTime, ring->getFramePos());
    ring->writeTimestamp(hostTime);
}

namespace {

// One millisecond of the device: attach, play, record.
void streamThread(void*, int) {
    State& s = fakeState();
    // Taken once, so the loopback settings hold for the thread's life; the rate alone is read
    // again on each tick.
    const Stream stream = s.stream;
    std::deque<int32_t> line;  // the loopback's delay line, interleaved
    std::vector<int32_t> frames;
    double due = 0;
    while (s.streamRun) {
        IOSleep(1);
        AudioSM* input = inputRing();
        if (!input) continue;
        const AudioSMShape shape = shapeOf(*input);
        // The fraction is carried over: at 44100 Hz each tick adds 44.1, so most ticks move 44
        // frames and about every tenth moves 45.
        due += s.rate / 1000.0;
        const uint32_t n = uint32_t(due);
        due -= n;
        const uint32_t channels = shape.channels;
        frames.assign(size_t(n) * channels, 0);
        // Read before writeInput below moves it on, because output is played at the same position
        // as input is recorded in this tick.
        const uint32_t position = input->getFramePos();
        {
            // Held for the whole walk, so no client can leave the list while its ring is in use.
            std::lock_guard<std::mutex> g(s.lock);
            bool first = true;
            for (FakeUserClient* c : s.clients) {
                AudioSM* ring = c->outputRing();
                if (!ring) continue;
                uint32_t clientState = __atomic_load_n(&ring->mClientState, __ATOMIC_ACQUIRE);
                // The client joins at the device's present position. All three positions are set
                // before the state becomes running, so whoever sees that state finds them valid.
                if (clientState == kAudioSMClientAttachPendingAS) {
                    ring->mClientFramePos = position;
                    ring->setFramePos(position);
                    ring->mOutputPosition = position;
                    __atomic_store_n(&ring->mClientState, kAudioSMClientRunning, __ATOMIC_RELEASE);
                    clientState = kAudioSMClientRunning;
                }
                // Only the first running client, in order of opening, is played; later ones are
                // still attached above.
                if (clientState != kAudioSMClientRunning || !first) continue;
                first = false;
                // The device plays the ring at its output position: the
                // input's own position.
                const AudioSMShape out = shapeOf(*ring);
                // Where the channel counts differ, only the shared channels are copied; further
                // input channels keep the zeros from assign.
                const uint32_t common = std::min(out.channels, channels);
                for (uint32_t f = 0; f < n && out.valid(); ++f) {
                    // The mask wraps the position for a frame count that is a power of two: with
                    // 1024 frames, position 1030 reads frame 6.
                    const int32_t* frame =
                        &ring->mSamples[size_t((position + f) & (out.frames - 1)) * out.channels];
                    for (uint32_t ch = 0; ch < common; ++ch) {
                        // Multiplying by 256 moves a 24-bit sample to the top of 32 bits, in 64
                        // bits so that it cannot overflow. 0x7FFFFF becomes 0x7FFFFF00, the upper
                        // limit, and a louder 0x800000 is clamped to that same value.
                        const int64_t v = int64_t(frame[ch]) * 256;
                        frames[size_t(f) * channels + ch] =
                            int32_t(std::clamp<int64_t>(v, INT32_MIN, int64_t(0x7FFFFF00)));
                    }
                }
                ring->mOutputPosition = position + n;
                s.played += n;
            }
        }
        // Without loopback the input records silence, though the output was still counted as
        // played.
        if (!stream.loopback) std::fill(frames.begin(), frames.end(), 0);
        // The delay line: what was played loopbackFrames earlier comes back.
        if (line.empty() && channels) line.assign(size_t(stream.loopbackFrames) * channels, 0);
        // As many samples leave the front as join the end, so the delay stays constant. With
        // loopbackFrames at 100 and ticks of 44, two ticks are silent and the third has 12 silent
        // frames before the sound; with 0 the sound returns in the same tick.
        line.insert(line.end(), frames.begin(), frames.end());
        std::vector<int32_t> heard(line.begin(), line.begin() + long(frames.size()));
        line.erase(line.begin(), line.begin() + long(frames.size()));
        writeInput(heard.data(), n, mach_absolute_time());
    }
    // Must stay the last use of shared state, as stopStreaming returns once it sees this.
    s.streamDone = true;
}

}  // namespace

void startStreaming(const Stream& stream) {
    State& s = fakeState();
    // If a stream is already running the call does nothing, and that stream keeps its own
    // settings.
    if (s.streamRun.exchange(true)) return;
    s.stream = stream;
    s.rate = stream.rate;
    // Cleared before the thread exists; otherwise a quick stopStreaming could see the old true and
    // return while the thread still runs.
    s.streamDone = false;
    thread_t t = nullptr;
    kernel_thread_start(streamThread, nullptr, &t);
    // Gives up only the creator's reference; the thread runs on.
    thread_deallocate(t);
}

void stopStreaming() {
    State& s = fakeState();
    // Returns at once if nothing was streaming. Otherwise it waits for the current tick to end,
    // and that tick needs the state's lock, so the caller must not hold it.
    if (!s.streamRun.exchange(false)) return;
    while (!s.streamDone) IOSleep(1);
}

bool streaming() {
    return fakeState().streamRun;
}

uint64_t framesPlayed() {
    return fakeState().played;
}

}  // namespace fake
